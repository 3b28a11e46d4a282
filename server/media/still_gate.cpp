#include "server/media/still_decode.h"

#include <QHash>
#include <QMutex>
#include <QVector>
#include <QWaitCondition>

#include <algorithm>

namespace {
constexpr int kStillCapacity = 2;
// As the thumbnail pool shares its threads: one member runs on at most half of the slots.
constexpr int kSlotsPerMember = std::max(1, kStillCapacity / 2);

struct Waiter {
    QString member;
    quint64 arrival = 0;
};

struct StillGate {
    QMutex mutex;
    QWaitCondition changed;
    int active = 0;
    quint64 arrivals = 0;
    quint64 turns = 0;
    QVector<Waiter> waiting;
    QHash<QString, int> held;
    QHash<QString, quint64> lastServed; // the turn a member was last given a slot at

    // The waiter whose turn is next: of the members under their share, the one served longest
    // ago, first come first within a member. 0 when nobody may take a slot now.
    quint64 nextArrival() const
    {
        if (active >= kStillCapacity)
            return 0;
        const Waiter* chosen = nullptr;
        for (const Waiter& waiter : waiting) {
            if (held.value(waiter.member) >= kSlotsPerMember)
                continue;
            if (!chosen || lastServed.value(waiter.member) < lastServed.value(chosen->member)
                || (waiter.member != chosen->member
                    && lastServed.value(waiter.member) == lastServed.value(chosen->member)
                    && waiter.arrival < chosen->arrival))
                chosen = &waiter;
        }
        return chosen ? chosen->arrival : 0;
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
    g.waiting.append({member, arrival});
    while (g.nextArrival() != arrival)
        g.changed.wait(&g.mutex);
    g.waiting.erase(std::find_if(g.waiting.begin(), g.waiting.end(),
                                 [arrival](const Waiter& waiter) { return waiter.arrival == arrival; }));
    ++g.active;
    ++g.held[member];
    g.lastServed.insert(member, ++g.turns);
    g.changed.wakeAll();
}

void releaseStillSlot(const QString& member)
{
    StillGate& g = gate();
    QMutexLocker lock(&g.mutex);
    --g.active;
    if (--g.held[member] <= 0)
        g.held.remove(member);
    g.changed.wakeAll();
}

int activeStillDecodesForTests()
{
    StillGate& g = gate();
    QMutexLocker lock(&g.mutex);
    return g.active;
}
