/*
 * Counts connections against the descriptor limit, which is read afresh on each check, so a
 * changed limit takes effect at the next take. Each successful take needs one give. A spare
 * descriptor on /dev/null is held back for the moment when accepting finds none left.
 */
#include "server/http/descriptor_budget.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Log files, the index, inotify, thumbnails, ffmpeg's and smbd's pipes, a wakeup pipe per thread.
constexpr qint64 kKeptForTheService = 256;
constexpr int kFewestConnections = 16;

std::atomic<int> tHeld{0};
int tSpare = -1; // touched on the listeners' thread only

qint64 softLimit()
{
    rlimit limit{};
    // An unknown or unlimited limit is treated as 1048576, which keeps the arithmetic below
    // finite.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1 << 20;
    return qint64(limit.rlim_cur);
}

void keepSpare()
{
    if (tSpare < 0)
        tSpare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}
} // namespace

namespace descriptorbudget {

qint64 raiseSoftLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    keepSpare();
    return softLimit();
}

int connectionsAllowed()
{
    // With a limit of 1024 this gives (1024 - 256) / 2 = 384 connections, and one listener gets at
    // most 192; a limit of 256 would give 0 and is lifted to 16.
    const qint64 allowed = (softLimit() - kKeptForTheService) / 2;
    return int(std::clamp<qint64>(allowed, kFewestConnections, 1 << 24));
}

int listenerCap(int places) { return std::min(places, std::max(1, connectionsAllowed() / 2)); }

bool take()
{
    keepSpare();
    if (tHeld.load() >= connectionsAllowed())
        return false;
    ++tHeld;
    return true;
}

void give() { --tHeld; }

int held() { return tHeld.load(); }

bool refuseWaitingWithSpare(int listenFd)
{
    if (tSpare < 0)
        return false;
    ::close(tSpare);
    // Marked as gone so that keepSpare opens a new one after the accepted connection has been
    // closed.
    tSpare = -1;
    const int refused = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (refused >= 0)
        ::close(refused);
    keepSpare();
    return refused >= 0;
}

} // namespace descriptorbudget
