/*
 * Keeps two atomic flags: the process stop can only be set, the session stop is handed out by
 * reference.
 */
#include "relay/tunnel/stop_flags.h"

namespace portix {
namespace {
std::atomic<bool> processStop{false};
std::atomic<bool> sessionStopFlag{false};
} // namespace

bool stopRequested() { return processStop.load(); }
void markStopRequested() { processStop.store(true); }
std::atomic<bool>& sessionStop() { return sessionStopFlag; }

} // namespace portix
