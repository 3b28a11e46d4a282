#pragma once
#include <QtGlobal>

// Bytes of request bodies buffered in memory across every connection, under one ceiling.
class BodyBudget {
public:
    explicit BodyBudget(qint64 limit) : limit_(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    qint64 used() const { return used_; }
    // The most that was in use since the last call; starts over from what is in use now.
    qint64 takePeak();

private:
    friend class BodyClaim;
    qint64 limit_;
    qint64 used_ = 0;
    qint64 peak_ = 0;
};

// One request's share of the budget, given back when released or destroyed.
class BodyClaim {
public:
    BodyClaim() = default;
    ~BodyClaim() { release(); }
    BodyClaim(const BodyClaim&) = delete;
    BodyClaim& operator=(const BodyClaim&) = delete;

    bool held() const { return budget_ != nullptr; }
    // Takes nothing and answers false when the bytes would pass the ceiling.
    bool take(BodyBudget& budget, qint64 bytes);
    void release();

private:
    BodyBudget* budget_ = nullptr;
    qint64 bytes_ = 0;
};
