#include "server/storage/decode_budget.h"

#include "common/member_turns.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QWaitCondition>

#include <algorithm>
#include <deque>

namespace {
struct Budget {
    QMutex mutex;
    QWaitCondition changed;
    MemberTurns turns{DecodeMemoryShare::kBudgetBytes, MemberTurns::KeepRoomForNewcomer};
    // Each member's requests waiting, first come first: their arrival and their bytes.
    QHash<QString, std::deque<std::pair<quint64, qint64>>> waiting;
    quint64 arrivals = 0;

    // Under the mutex: whether `arrival` (of `member`) is the request whose turn it is and fits.
    // The request whose turn it is waits for room rather than let a later turn pass it.
    bool mayTake(const QString& member, quint64 arrival) const
    {
        const auto own = waiting.constFind(member);
        if (own == waiting.cend() || own->front().first != arrival)
            return false;
        QString chosen;
        const auto bytesOf = [this](const QString& who) { return waiting.value(who).front().second; };
        return turns.next(bytesOf, &chosen) && chosen == member
               && turns.inUse() + own->front().second <= DecodeMemoryShare::kBudgetBytes;
    }

    void log(const char* what, const QString& member, qint64 bytes)
    {
        const QString logPath = qEnvironmentVariable("KOVA_DECODE_BUDGET_LOG");
        if (logPath.isEmpty())
            return;
        QFile file(logPath);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append))
            file.write(QStringLiteral("%1 %2 %3 %4\n")
                           .arg(QLatin1String(what), member.isEmpty() ? QStringLiteral("-") : member)
                           .arg(bytes)
                           .arg(turns.inUse())
                           .toUtf8());
    }
};

Budget& budget()
{
    static Budget instance;
    return instance;
}

thread_local QString decodingMember;
} // namespace

DecodeMemoryShare::DecodeMemoryShare(qint64 bytes)
    : member_(DecodingFor::current()), bytes_(std::clamp<qint64>(bytes, 0, kBudgetBytes))
{
    Budget& b = budget();
    QMutexLocker lock(&b.mutex);
    const quint64 arrival = ++b.arrivals;
    b.waiting[member_].push_back({arrival, bytes_});
    b.turns.arrive(member_);
    b.log("wait", member_, bytes_);
    while (!b.mayTake(member_, arrival))
        b.changed.wait(&b.mutex);
    auto own = b.waiting.find(member_);
    own->pop_front();
    if (own->empty())
        b.waiting.erase(own);
    b.turns.serve(member_, bytes_);
    b.log("take", member_, bytes_);
    b.changed.wakeAll();
}

DecodeMemoryShare::~DecodeMemoryShare()
{
    Budget& b = budget();
    QMutexLocker lock(&b.mutex);
    b.turns.end(member_, bytes_);
    b.log("give", member_, bytes_);
    b.changed.wakeAll();
}

DecodingFor::DecodingFor(const QString& member) : previous_(decodingMember) { decodingMember = member; }

DecodingFor::~DecodingFor() { decodingMember = previous_; }

QString DecodingFor::current() { return decodingMember; }
