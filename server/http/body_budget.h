#pragma once
#include <QHash>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Bytes of request bodies buffered in memory across every connection, under one ceiling. Bodies
// may be held for someone (an account, a client address): each such holder keeps to a share of
// the bytes and of the bodies under way, so one of them cannot take what the others need.
class BodyBudget {
public:
    // A share of 0 leaves holders unbounded but for the ceiling. With `claimCountsAtMost`, one
    // claim counts at most that much against its holders' shares (the ceiling counts it whole),
    // so a single answer larger than a share still goes out while the ceiling has room.
    explicit BodyBudget(qint64 limit, qint64 holderBytes = 0, int holderBodies = 0, qint64 claimCountsAtMost = 0)
        : limit_(limit), holderBytes_(holderBytes), holderBodies_(holderBodies), claimCountsAtMost_(claimCountsAtMost) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    qint64 used() const { return used_; }
    // Whether `more` bytes would fit within the share of each of `holders` (the ceiling aside).
    bool sharesHaveRoom(const QStringList& holders, qint64 more) const;
    // The most that was in use since the last call; starts over from what is in use now.
    qint64 takePeak();

private:
    friend class BodyClaim;
    struct Holding {
        qint64 bytes = 0;
        int bodies = 0;
    };
    bool roomFor(const QStringList& holders, qint64 more, qint64 moreForHolders) const;
    // What a claim of `bytes` counts against its holders' shares.
    qint64 countedForHolders(qint64 bytes) const;
    void add(const QStringList& holders, qint64 bytes, qint64 holderBytes, int bodies);

    qint64 limit_;
    qint64 holderBytes_;
    int holderBodies_;
    qint64 claimCountsAtMost_;
    qint64 used_ = 0;
    qint64 peak_ = 0;
    QHash<QString, Holding> holdings_;
};

// One request's share of the budget, given back when released or destroyed.
class BodyClaim {
public:
    BodyClaim() = default;
    ~BodyClaim() { release(); }
    BodyClaim(const BodyClaim&) = delete;
    BodyClaim& operator=(const BodyClaim&) = delete;

    bool held() const { return budget_ != nullptr; }
    // Takes the whole body at once; takes nothing and answers false when the bytes would pass
    // the ceiling.
    bool take(BodyBudget& budget, qint64 bytes);
    // Opens a claim of no bytes yet for `holders` (empty names are nobody); takes nothing and
    // answers false when one of them holds its share of bodies already.
    bool open(BodyBudget& budget, const QStringList& holders);
    // Grows an open claim to the `bytes` that have arrived; answers false, and stays as it was,
    // when they would pass the ceiling or a holder's share.
    bool growTo(qint64 bytes);
    void release();

private:
    BodyBudget* budget_ = nullptr;
    qint64 bytes_ = 0;
    QStringList holders_;
};
