#pragma once
// The two stop flags of the relay client: the process flag, set once for good, and the
// flag of the running relay session, which every session thread polls.
#include <atomic>

namespace portix {

// Set by the process stop request; never cleared.
bool stopRequested();
void markStopRequested();

// The running session's stop flag.
std::atomic<bool>& sessionStop();

} // namespace portix
