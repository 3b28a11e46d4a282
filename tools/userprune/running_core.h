#pragma once
#include <string>

// The accounts userprune removes are the ones a running core serves SMB and the API with: it is
// for removing KOVA, so it refuses while a core runs on this machine.

// Empty when no core runs; else the line that says which one and that nothing was deleted. A core
// is known by the lock on its data directory (KOVA_DATA_ROOT, else the default rule) or by the
// service KOVA in any state but stopped.
std::string runningCoreRefusal();
