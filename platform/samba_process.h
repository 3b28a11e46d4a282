#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace samba {

// Starting, waiting for and ending the Samba programs.

constexpr int kStopWaitMs = 5000;
constexpr int kPollStepMs = 50;

bool executable(const std::string& path);
// A Samba program: /usr/sbin, /usr/bin, /sbin, then /bin. KOVA_SMBD, KOVA_SMBSTATUS and
// KOVA_PDBEDIT replace smbd, smbstatus and pdbedit (tests).
std::string sambaProgram(const std::string& name);
std::string nssWrapperLibrary();
bool processGone(int pid);
// Ends a process that is not our child (so it cannot be waited for).
void terminateForeign(int pid);

// argv and envp built before fork, so the child only calls async-signal-safe functions.
struct ExecImage {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::vector<char*> argv;
    std::vector<char*> envp;

    ExecImage(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& extra);
};

// `dieWith`: the process whose end must end the child too (0: none).
[[noreturn]] void execChild(const ExecImage& image, int in, int out, pid_t dieWith = 0);
// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, not the process. smbd
// is also started again from pool threads (the health tick), which come and go, so every fork
// of it happens on one thread that lives as long as the process.
pid_t forkOnKeeperThread(const std::function<pid_t()>& forkChild);
bool waitChild(int pid, int timeoutMs, int* status);

} // namespace samba
} // namespace platform
