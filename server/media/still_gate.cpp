#include "server/media/still_decode.h"

#include "common/member_turns.h"

#include <QMutex>
#include <QWaitCondition>

#include <deque>

namespace {
constexpr int kStillCapacity = 2;

// The worker's slots, shared out by member as the thumbnail pool's threads are: the next slot
// goes to the member served longest ago, and while another member asks one member holds at
// most his share; a member alone may take both.
struct StillGate {
    QMutex mutex;
    QWaitCondition changed;
    MemberTurns turns{kStillCapacity};
    quint64 arrivals = 0;
    QHash<QString, std::deque<quint64>> waiting; // each member's callers, first come first

    bool mayTake(const QString& member, quint64 arrival) const
    {
        const std::deque<quint64>& own = waiting.value(member);
        if (turns.inUse() >= kStillCapacity || own.empty() || own.front() != arrival)
            return false;
        QString chosen;
        return turns.next([](const QString&) { return qint64(1); }, &chosen) && chosen == member;
    }
};

StillGate& gate()
{
    static StillGate instance;
    return instance;
}
} // namespace

void acquireStillSlot(const QString& member)
{
    StillGate& g = gate();
    QMutexLocker lock(&g.mutex);
    const quint64 arrival = ++g.arrivals;
    g.waiting[member].push_back(arrival);
    g.turns.arrive(member);
    while (!g.mayTake(member, arrival))
        g.changed.wait(&g.mutex);
    std::deque<quint64>& own = g.waiting[member];
    own.pop_front();
    if (own.empty())
        g.waiting.remove(member);
    g.turns.serve(member, 1);
    g.changed.wakeAll();
}

void releaseStillSlot(const QString& member)
{
    StillGate& g = gate();
    QMutexLocker lock(&g.mutex);
    g.turns.end(member, 1);
    g.changed.wakeAll();
}

int activeStillDecodesForTests()
{
    StillGate& g = gate();
    QMutexLocker lock(&g.mutex);
    return int(g.turns.inUse());
}
