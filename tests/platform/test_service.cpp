// A small service program for the Service Control Manager's tests.
//   test_service <mode> <evidence file>
// Modes: "normal" (runs until STOP), "exit" (dies during start without reporting),
// "hang-stop" (reports STOP_PENDING on STOP and never stops).
// It writes what it saw (service main arguments, marker, working folder, whether its
// standard output is /dev/null) to the evidence file as key=value lines.
#include "platform/service_dispatcher.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string mode;
std::string evidencePath;
platform::ServiceStatusHandle statusHandle = nullptr;
std::mutex mutex;
std::condition_variable stopEvent;
bool stopRequested = false;

void note(const std::string& line)
{
    std::ofstream(evidencePath, std::ios::app) << line << "\n";
}

void report(unsigned state, unsigned accepted, unsigned exitCode = 0, unsigned checkPoint = 0)
{
    platform::ServiceStatus status;
    status.currentState = state;
    status.controlsAccepted = accepted;
    status.win32ExitCode = exitCode;
    status.checkPoint = checkPoint;
    platform::setServiceStatus(statusHandle, status);
}

bool stdoutIsDevNull()
{
    struct stat out {};
    struct stat null {};
    return ::fstat(1, &out) == 0 && ::stat("/dev/null", &null) == 0 && out.st_rdev == null.st_rdev &&
           S_ISCHR(out.st_mode);
}

unsigned handler(unsigned control, unsigned, void*, void*)
{
    note("control=" + std::to_string(control));
    if (control != platform::kServiceControlStop)
        return 120;
    report(platform::kServiceStopPending, platform::kServiceAcceptStop, 0, 1);
    if (mode != "hang-stop") {
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = true;
        stopEvent.notify_all();
    }
    return 0;
}

void serviceMain(int argc, char** argv)
{
    char cwd[4096] = {};
    note("argc=" + std::to_string(argc));
    note("argv0=" + std::string(argc > 0 ? argv[0] : ""));
    note("marker=" + std::string(std::getenv("KOVA_SCM_SERVICE") ? std::getenv("KOVA_SCM_SERVICE") : ""));
    note("cwd=" + std::string(::getcwd(cwd, sizeof cwd) ? cwd : ""));
    note(std::string("devnull=") + (stdoutIsDevNull() ? "yes" : "no"));
    statusHandle = platform::registerServiceCtrlHandler(argv[0], handler, nullptr);
    report(platform::kServiceStartPending, 0, 0, 1);
    if (mode == "exit")
        std::_Exit(3);
    report(platform::kServiceRunning, platform::kServiceAcceptStop);
    note("running");
    std::unique_lock<std::mutex> lock(mutex);
    stopEvent.wait(lock, [] { return stopRequested; });
    report(platform::kServiceStopped, 0, 0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    mode = argv[1];
    evidencePath = argv[2];
    const unsigned error = platform::startServiceCtrlDispatcher({{"TestSvc", serviceMain}});
    note("dispatcher=" + std::to_string(error));
    return error == 0 ? 0 : 1;
}
