#include "server/storage/decode_budget.h"

#include "common/member_turns.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QWaitCondition>

#include <algorithm>
#include <deque>

namespace {
struct Request {
    quint64 arrival;
    qint64 bytes;
};

struct Budget {
    QMutex mutex;
    QWaitCondition changed;
    MemberTurns turns{DecodeMemoryShare::kBudgetBytes, MemberTurns::KeepRoomForNewcomer};
    // Each member's requests waiting, first come first.
    QHash<QString, std::deque<Request>> waiting;
    quint64 arrivals = 0;
    // The request whose turn it is while it waits for more than is free, and the bytes held by
    // the requests that went past it meanwhile.
    quint64 blockedTurn = 0;
    qint64 heldPastTurn = 0;

    bool fits(qint64 bytes) const { return turns.inUse() + bytes <= DecodeMemoryShare::kBudgetBytes; }
    const Request& firstOf(const QString& member) const { return waiting.find(member)->front(); }

    // Under the mutex: the request that may take its share now, 0 when none. The request whose
    // turn it is goes when it fits. While it waits for more than is free, a later request that
    // fits goes past it, in turns by member, until all the turn's request still waits for is
    // held by those that went past it: from then on nobody passes, so its wait ends once they
    // give back.
    quint64 grantable()
    {
        const auto bytesOf = [this](const QString& who) { return firstOf(who).bytes; };
        QString turn;
        if (!turns.next(bytesOf, &turn))
            return 0;
        const Request& first = firstOf(turn);
        if (fits(first.bytes))
            return first.arrival;
        if (blockedTurn != first.arrival) {
            blockedTurn = first.arrival;
            heldPastTurn = 0;
        }
        if (turns.inUse() - heldPastTurn + first.bytes <= DecodeMemoryShare::kBudgetBytes)
            return 0;
        QString past;
        const auto fitsNow = [this, &turn](const QString& who) { return who != turn && fits(firstOf(who).bytes); };
        return turns.next(bytesOf, &past, fitsNow) ? firstOf(past).arrival : 0;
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
    while (b.grantable() != arrival)
        b.changed.wait(&b.mutex);
    auto own = b.waiting.find(member_);
    own->pop_front();
    if (own->empty())
        b.waiting.erase(own);
    if (arrival == b.blockedTurn) {
        b.blockedTurn = 0;
        b.heldPastTurn = 0;
    } else if (b.blockedTurn != 0) {
        passed_ = b.blockedTurn;
        b.heldPastTurn += bytes_;
    }
    b.turns.serve(member_, bytes_);
    b.log("take", member_, bytes_);
    b.changed.wakeAll();
}

DecodeMemoryShare::~DecodeMemoryShare()
{
    Budget& b = budget();
    QMutexLocker lock(&b.mutex);
    b.turns.end(member_, bytes_);
    if (passed_ != 0 && passed_ == b.blockedTurn)
        b.heldPastTurn = std::max<qint64>(0, b.heldPastTurn - bytes_);
    b.log("give", member_, bytes_);
    b.changed.wakeAll();
}

DecodingFor::DecodingFor(const QString& member) : previous_(decodingMember) { decodingMember = member; }

DecodingFor::~DecodingFor() { decodingMember = previous_; }

QString DecodingFor::current() { return decodingMember; }
