#pragma once
#include <QtGlobal>

#include <ctime>

// Milliseconds from the kernel's coarse monotonic clock, a few milliseconds fine: connection
// times feed limits of seconds, and this clock is cheaper than the precise one on every request.
// Monotonic, because a wall clock set forward (a time sync after boot) would make every open
// connection look idle at once, and one set back would keep idle ones forever.
inline qint64 coarseNowMs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
