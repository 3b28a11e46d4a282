/*
 * Starts a fresh countdown at each call; an unset, non-numeric, zero or negative environment value
 * gives the default.
 */
#include "server/storage/decode_deadline.h"

#include <QtGlobal>

namespace {
constexpr int kDecodeWorkMs = 10000;
}

QDeadlineTimer decodeDeadline()
{
    bool ok = false;
    const int fromEnvironment = qEnvironmentVariableIntValue("KOVA_DECODE_DEADLINE_MS", &ok);
    return QDeadlineTimer(ok && fromEnvironment > 0 ? fromEnvironment : kDecodeWorkMs);
}
