#pragma once
#include <string>

namespace platform {

// ShellExecuteEx with the "runas" verb on the simulated machine. Every launch is recorded
// in the `elevatedLaunches` section of machine.json as {file, parameters, show}. A code
// injected under "ShellExecuteEx" fails it (1223: the user declined the prompt). A file
// ending in ".exe" (an installer built for the original platform) is only recorded; our
// own programs run with KOVA_ELEVATED=1 as children of the caller, which gets their pid.
constexpr unsigned kErrorCancelled = 1223;
constexpr int kSwHide = 0;
constexpr int kSwShowNormal = 1;

// `pid` receives 0 when no process was started.
unsigned shellExecuteElevated(const std::string& file, const std::string& parameters, int show, int* pid);

// Polls a process started above: true once it has ended, with its exit code (1 when it
// did not end normally). Never blocks.
bool elevatedProcessEnded(int pid, int* exitCode);
// TerminateProcess and reap it.
void terminateElevatedProcess(int pid);

} // namespace platform
