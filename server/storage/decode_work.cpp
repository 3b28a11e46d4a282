/*
 * Bounds a decode by comparing the thread's CPU clock with the reading taken at construction. The
 * clock belongs to the calling thread, so spent() must be called on the thread that built the
 * object.
 */
#include "server/storage/decode_work.h"

#include <ctime>

namespace {
constexpr qint64 kDecodeWorkMs = 10000;
constexpr qint64 kNsPerMs = 1000000;

qint64 allowedWorkNs()
{
    bool ok = false;
    const int fromEnvironment = qEnvironmentVariableIntValue("KOVA_DECODE_CPU_MS", &ok);
    return (ok && fromEnvironment > 0 ? qint64(fromEnvironment) : kDecodeWorkMs) * kNsPerMs;
}
} // namespace

qint64 threadCpuNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

DecodeWorkBound::DecodeWorkBound() : startNs_(threadCpuNs()), allowedNs_(allowedWorkNs()) {}

bool DecodeWorkBound::spent() const { return threadCpuNs() - startNs_ > allowedNs_; }
