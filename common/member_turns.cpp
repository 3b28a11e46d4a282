/*
 * Shares a resource's capacity among members by counting the requests each has waiting and the
 * units each holds. The owner calls arrive, asks next for a member, then calls serve, and end with
 * the same units when the work is done. next changes no state, so a chosen member holds nothing
 * until serve. One rising serial dates both arrivals and servings, and the lowest goes first.
 */
#include "common/member_turns.h"

#include <algorithm>
#include <utility>

void MemberTurns::arrive(const QString& member)
{
    if (++waiting_[member] == 1)
        waitingSince_.insert(member, ++serial_);
}

void MemberTurns::leave(const QString& member)
{
    if (--waiting_[member] <= 0) {
        waiting_.remove(member);
        waitingSince_.remove(member);
    }
}

int MemberTurns::membersAsking() const
{
    int count = waiting_.size();
    for (auto it = held_.cbegin(); it != held_.cend(); ++it) {
        if (!waiting_.contains(it.key()))
            ++count;
    }
    return count;
}

bool MemberTurns::withinShare(const QString& member, qint64 units) const
{
    // No member: the service's own work, which asks for little and seldom.
    if (member.isEmpty() || requestsHeld_.value(member) == 0)
        return true;
    // With capacity 8 and two members asking, the share is 4; with room kept for a newcomer it is
    // 8 / 3 = 2.
    const qint64 share = std::max<qint64>(1, capacity_ / (std::max(1, membersAsking()) + (room_ == KeepRoomForNewcomer ? 1 : 0)));
    return held_.value(member) + units <= share;
}

bool MemberTurns::next(const std::function<qint64(const QString&)>& unitsOf, QString* member,
                       const std::function<bool(const QString&)>& mayGo) const
{
    bool found = false;
    std::pair<quint64, quint64> chosen;
    for (auto it = waiting_.cbegin(); it != waiting_.cend(); ++it) {
        // A member never served has 0 here and sorts before every served one, as serials start at
        // 1.
        const std::pair<quint64, quint64> order{lastServed_.value(it.key()), waitingSince_.value(it.key())};
        if (found && order >= chosen)
            continue;
        if (!withinShare(it.key(), unitsOf(it.key())) || (mayGo && !mayGo(it.key())))
            continue;
        *member = it.key();
        chosen = order;
        found = true;
    }
    return found;
}

void MemberTurns::serve(const QString& member, qint64 units)
{
    leave(member);
    held_[member] += units;
    ++requestsHeld_[member];
    inUse_ += units;
    lastServed_.insert(member, ++serial_);
}

void MemberTurns::end(const QString& member, qint64 units)
{
    inUse_ -= units;
    held_[member] -= units;
    if (--requestsHeld_[member] <= 0) {
        requestsHeld_.remove(member);
        held_.remove(member);
    }
}
