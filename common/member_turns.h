#pragma once
#include <QHash>
#include <QString>

#include <functional>

// Who goes next when members ask for a resource shared out among them (the thumbnail pool's
// threads, the still worker's slots, the decode memory budget): the member served longest ago,
// and while other members ask, none holds more than his share of the capacity (the capacity
// over the members asking), though each may always hold one request. With `KeepRoomForNewcomer`
// a share is counted as if one more member asked, so a member alone holds at most half and a
// member who comes later finds room at once; without, a member alone may take it all. Requests of one member go in the order their owner keeps. A plain class: its owner
// keeps it under its own lock. Units are whatever the resource counts (threads, slots, bytes).
class MemberTurns {
public:
    enum Room { TakeAll, KeepRoomForNewcomer };
    explicit MemberTurns(qint64 capacity = 1, Room room = TakeAll) : capacity_(capacity), room_(room) {}

    void setCapacity(qint64 capacity) { capacity_ = capacity; }

    // A request of `member` begins to wait; `leave` if it is given up before it is served.
    void arrive(const QString& member);
    void leave(const QString& member);

    // The member whose request goes next, given what each member's next request costs: of the
    // members waiting whose share allows it, the one served longest ago (of those never served,
    // the one waiting longest). False when none may go.
    // Whether the chosen request fits what is free is the owner's to weigh: it waits for room
    // rather than let a later member pass it. With `mayGo`, only members it accepts are weighed.
    bool next(const std::function<qint64(const QString&)>& unitsOf, QString* member,
              const std::function<bool(const QString&)>& mayGo = nullptr) const;

    // The waiting request of `member` takes `units`; `end` gives them back.
    void serve(const QString& member, qint64 units);
    void end(const QString& member, qint64 units);

    qint64 inUse() const { return inUse_; }
    qint64 heldBy(const QString& member) const { return held_.value(member); }
    bool waiting() const { return !waiting_.isEmpty(); }
    // The members with a request waiting or served.
    int membersAsking() const;
    // Whether one more request of `units` keeps `member` within his share.
    bool withinShare(const QString& member, qint64 units) const;

private:
    qint64 capacity_;
    Room room_;
    qint64 inUse_ = 0;
    quint64 serial_ = 0;
    QHash<QString, int> waiting_;
    QHash<QString, qint64> held_;
    QHash<QString, int> requestsHeld_;
    QHash<QString, quint64> lastServed_; // the serial of each member's last request served
    QHash<QString, quint64> waitingSince_; // the serial at which each member began to wait
};
