#pragma once
#include <QtGlobal>

#include <ctime>

// Wall-clock milliseconds from the kernel's coarse clock, a few milliseconds fine: connection
// times feed limits of seconds, and this clock is cheaper than the precise one on every request.
inline qint64 coarseNowMs()
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
