/*
 * Measures how fast handed bytes leave the queue: handed() opens a window when bytes stay queued,
 * and behind() judges it once it has lasted long enough.
 */
#include "server/http/reader_pace.h"

#include <QtGlobal>

namespace {
constexpr qint64 kWindowMs = 10000;
constexpr qint64 kMinBytesPerSecond = 4096;

qint64 windowMs()
{
    static const qint64 window = [] {
        const qint64 shortened = qEnvironmentVariableIntValue("KOVA_READER_PACE_MS");
        return shortened > 0 ? shortened : kWindowMs;
    }();
    return window;
}
} // namespace

void ReaderPace::handed(qint64 bytes, qint64 queued, qint64 nowMs)
{
    handed_ += bytes;
    if (queued > 0 && sinceMs_ < 0) {
        sinceMs_ = nowMs;
        takenAtWindowStart_ = handed_ - queued;
    }
}

bool ReaderPace::behind(qint64 queued, qint64 nowMs)
{
    if (sinceMs_ < 0 || queued <= 0)
        return false;
    const qint64 elapsed = nowMs - sinceMs_;
    if (elapsed < windowMs())
        return false;
    const qint64 taken = handed_ - queued;
    // Over 10000 ms the reader must take 40960 bytes: 40960 * 1000 equals 4096 * 10000, and one
    // byte fewer is behind.
    if ((taken - takenAtWindowStart_) * 1000 < kMinBytesPerSecond * elapsed)
        return true;
    sinceMs_ = nowMs;
    takenAtWindowStart_ = taken;
    return false;
}
