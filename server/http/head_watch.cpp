#include "server/http/head_watch.h"

#include <QElapsedTimer>
#include <QList>

#include <algorithm>

namespace {
constexpr qint64 kFirstBytesMs = 20000;
constexpr qint64 kMostMs = 40000;
constexpr qint64 kMinBytesPerSecond = 500;
constexpr qint64 kLongestCheckMs = 1000;
constexpr qint64 kShortestCheckMs = 20;
constexpr int kReadsBeforeClosing = 4; // bounds what one newcomer may cost

qint64 monotonicMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock.elapsed() + 1; // never 0
}

// Test hook: "<first>,<most>" in milliseconds shortens both windows.
void readTestWindows(qint64* firstMs, qint64* mostMs)
{
    const QList<QByteArray> parts = qgetenv("KOVA_HEAD_PACE_MS").split(',');
    if (parts.size() != 2)
        return;
    bool firstOk = false;
    bool mostOk = false;
    const qint64 first = parts[0].trimmed().toLongLong(&firstOk);
    const qint64 most = parts[1].trimmed().toLongLong(&mostOk);
    if (firstOk && mostOk && first > 0 && most >= first) {
        *firstMs = first;
        *mostMs = most;
    }
}
} // namespace

HeadWatch::HeadWatch(Close close, QObject* parent)
    : QObject(parent), close_(std::move(close)), firstMs_(kFirstBytesMs), mostMs_(kMostMs)
{
    readTestWindows(&firstMs_, &mostMs_);
    // Checked often enough that a deadline is kept to within a twentieth of the first window.
    timer_.setInterval(int(std::clamp(firstMs_ / 20, kShortestCheckMs, kLongestCheckMs)));
    connect(&timer_, &QTimer::timeout, this, &HeadWatch::closeOverdue);
}

void HeadWatch::await(QTcpSocket* socket)
{
    Wait& wait = waits_[socket];
    wait.sinceMs = monotonicMs();
    wait.bytes = 0;
    arm();
}

void HeadWatch::progress(QTcpSocket* socket, qint64 headBytes)
{
    auto it = waits_.find(socket);
    if (it == waits_.end()) {
        it = waits_.insert(socket, Wait{monotonicMs(), 0});
        arm();
    }
    it->bytes = headBytes;
}

void HeadWatch::arm()
{
    if (!timer_.isActive())
        timer_.start();
}

bool HeadWatch::overdue(const Wait& wait, qint64 now) const
{
    // Every 500 bytes buy one more second, but never beyond the longest window.
    const qint64 allowed = std::min(mostMs_, firstMs_ + wait.bytes * 1000 / kMinBytesPerSecond * firstMs_ / kFirstBytesMs);
    return now - wait.sinceMs >= allowed;
}

QTcpSocket* HeadWatch::longestWaiting() const
{
    // A connection that has sent nothing yet is most likely a client whose request is still on
    // its way: heads already trickling in go first.
    QTcpSocket* longest = nullptr;
    bool longestStarted = false;
    qint64 since = 0;
    for (auto it = waits_.constBegin(); it != waits_.constEnd(); ++it) {
        const bool started = it->bytes > 0;
        if (!longest || (started && !longestStarted) || (started == longestStarted && it->sinceMs < since)) {
            longest = it.key();
            longestStarted = started;
            since = it->sinceMs;
        }
    }
    return longest;
}

QTcpSocket* HeadWatch::chooseToClose(const std::function<void(QTcpSocket*)>& readNow)
{
    for (int tries = 0; tries < kReadsBeforeClosing; ++tries) {
        QTcpSocket* candidate = longestWaiting();
        if (!candidate || waits_.value(candidate).bytes > 0)
            return candidate;
        readNow(candidate); // may answer it, close it, or show its first bytes
        const auto it = waits_.constFind(candidate);
        if (it != waits_.constEnd() && it->bytes == 0)
            return candidate; // silent indeed
    }
    return longestWaiting();
}

void HeadWatch::closeOverdue()
{
    const qint64 now = monotonicMs();
    QList<QTcpSocket*> late;
    for (auto it = waits_.constBegin(); it != waits_.constEnd(); ++it) {
        if (overdue(*it, now))
            late << it.key();
    }
    for (QTcpSocket* socket : late) {
        waits_.remove(socket);
        close_(socket);
    }
    if (waits_.isEmpty())
        timer_.stop();
}
