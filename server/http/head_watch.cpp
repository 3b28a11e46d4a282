#include "server/http/head_watch.h"
#include "server/http/env_pair.h"
#include "server/http/tls_socket.h"

#include <QElapsedTimer>
#include <QList>

#include <algorithm>
#include <sys/ioctl.h>

namespace {
constexpr qint64 kFirstBytesMs = 20000;
constexpr qint64 kMostMs = 40000;
constexpr qint64 kMinBytesPerSecond = 500;
constexpr qint64 kLongestCheckMs = 1000;
constexpr qint64 kShortestCheckMs = 20;
constexpr int kReadsBeforeClosing = 4; // bounds what one newcomer may cost
constexpr qint64 kBodyGraceMs = 20000;
constexpr qint64 kBodyWindowMs = 10000;
constexpr qint64 kMinBodyBytesPerSecond = 256;

qint64 monotonicMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock.elapsed() + 1; // never 0
}

// Test hook: "<first>,<most>" in milliseconds, read from `variable`, shortens both windows.
void readTestWindows(const char* variable, qint64* firstMs, qint64* mostMs)
{
    readPositivePair(variable, firstMs, mostMs);
}
} // namespace

HeadWatch::HeadWatch(Close close, QObject* parent)
    : QObject(parent), close_(std::move(close)), firstMs_(kFirstBytesMs), mostMs_(kMostMs), graceMs_(kBodyGraceMs),
      windowMs_(kBodyWindowMs)
{
    readTestWindows("KOVA_HEAD_PACE_MS", &firstMs_, &mostMs_);
    mostMs_ = std::max(mostMs_, firstMs_);
    readTestWindows("KOVA_BODY_PACE_MS", &graceMs_, &windowMs_);
    // Checked often enough that a deadline is kept to within a twentieth of the shortest window.
    timer_.setInterval(int(std::clamp(std::min(firstMs_, windowMs_) / 20, kShortestCheckMs, kLongestCheckMs)));
    connect(&timer_, &QTimer::timeout, this, &HeadWatch::closeOverdue);
}

bool unreadBytesWait(QTcpSocket* socket)
{
    if (socket->bytesAvailable() > 0)
        return true;
    const auto* tls = qobject_cast<TlsSocket*>(socket);
    const int fd = tls ? tls->descriptor() : int(socket->socketDescriptor());
    int waiting = 0;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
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

void HeadWatch::headDone(QTcpSocket* socket)
{
    const auto it = waits_.constFind(socket);
    if (it != waits_.constEnd() && !it->body)
        waits_.erase(it);
}

void HeadWatch::bodyProgress(QTcpSocket* socket, qint64 bodyBytes)
{
    auto it = waits_.find(socket);
    if (it == waits_.end() || !it->body) {
        const qint64 now = monotonicMs();
        it = waits_.insert(socket, Wait{now, 0, true, now, 0});
        arm();
    }
    it->bytes = bodyBytes;
}

void HeadWatch::arm()
{
    if (!timer_.isActive())
        timer_.start();
}

bool HeadWatch::overdue(Wait& wait, qint64 now) const
{
    if (wait.body) {
        // The grace is the first window; each later one must bring its share on its own.
        const qint64 window = wait.windowSinceMs == wait.sinceMs ? graceMs_ : windowMs_;
        const qint64 elapsed = now - wait.windowSinceMs;
        if (elapsed < window)
            return false;
        if ((wait.bytes - wait.windowBytes) * 1000 < kMinBodyBytesPerSecond * elapsed)
            return true;
        wait.windowSinceMs = now;
        wait.windowBytes = wait.bytes;
        return false;
    }
    // Every 500 bytes buy one more second, but never beyond the longest window.
    const qint64 allowed = std::min(mostMs_, firstMs_ + wait.bytes * 1000 / kMinBytesPerSecond * firstMs_ / kFirstBytesMs);
    return now - wait.sinceMs >= allowed;
}

// A body that has, since it began, brought less than the pace asks of it. Within its grace it
// is measured as if the whole grace had passed: bytes that waited in the kernel until the
// connection was taken arrive in one burst and would otherwise make a trickle look on pace for
// a while, and at a cap full of such young trickles no newcomer would ever find room. A real
// upload brings more than that in its first round trips.
bool HeadWatch::behind(const Wait& wait, qint64 now) const
{
    return wait.bytes * 1000 < kMinBodyBytesPerSecond * std::max(now - wait.sinceMs, graceMs_);
}

// Part of the request has come and it is slow: a head under way, or a body fallen behind.
// A body with nothing yet counts as a head with nothing yet.
bool HeadWatch::started(const Wait& wait, qint64 now) const
{
    return wait.body ? wait.bytes > 0 && behind(wait, now) : wait.bytes > 0;
}

QTcpSocket* HeadWatch::longestWaiting(const Eligible& eligible) const
{
    // A connection that has sent nothing yet is most likely a client whose request is still on
    // its way: heads already trickling in go first, and bodies that fell behind with them. A
    // body on pace is an upload under way and never makes room.
    const qint64 now = monotonicMs();
    QTcpSocket* longest = nullptr;
    bool longestStarted = false;
    qint64 since = 0;
    for (auto it = waits_.constBegin(); it != waits_.constEnd(); ++it) {
        if ((it->body && it->bytes > 0 && !behind(*it, now)) || (eligible && !eligible(it.key())))
            continue;
        const bool isStarted = started(*it, now);
        if (!longest || (isStarted && !longestStarted) || (isStarted == longestStarted && it->sinceMs < since)) {
            longest = it.key();
            longestStarted = isStarted;
            since = it->sinceMs;
        }
    }
    return longest;
}

QTcpSocket* HeadWatch::longestStarted(const Eligible& eligible) const
{
    QTcpSocket* candidate = longestWaiting(eligible); // started ones come first
    return candidate && started(waits_.value(candidate), monotonicMs()) ? candidate : nullptr;
}

QTcpSocket* HeadWatch::chooseToClose(const std::function<void(QTcpSocket*)>& readNow, const Eligible& eligible)
{
    for (int tries = 0; tries < kReadsBeforeClosing; ++tries) {
        QTcpSocket* candidate = longestWaiting(eligible);
        if (!candidate || started(waits_.value(candidate), monotonicMs()))
            return candidate;
        readNow(candidate); // may answer it, close it, or show its first bytes
        const auto it = waits_.constFind(candidate);
        if (it != waits_.constEnd() && it->bytes == 0)
            return candidate; // silent indeed
    }
    return longestWaiting(eligible);
}

void HeadWatch::closeOverdue()
{
    const qint64 now = monotonicMs();
    QList<QPair<QTcpSocket*, bool>> late; // and whether a body is late
    for (auto it = waits_.begin(); it != waits_.end(); ++it) {
        // A head whose bytes wait unread came in time: the server, busy with others, has not
        // read it yet. It is judged again once read.
        if (overdue(*it, now) && (it->body || !unreadBytesWait(it.key())))
            late << qMakePair(it.key(), it->body);
    }
    for (const auto& entry : late) {
        waits_.remove(entry.first);
        if (entry.second && lateBody_)
            lateBody_(entry.first);
        else
            close_(entry.first);
    }
    if (waits_.isEmpty())
        timer_.stop();
}
