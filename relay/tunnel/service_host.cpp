/*
 * Runs the relay client as a service or in the foreground, and installs, removes, starts and stops
 * that service. portixMain picks one action from the switches; with none of them it gives
 * serviceMain to the service dispatcher. serviceMain starts the worker thread and sleeps until
 * serviceCtrlHandler signals a stop, and both report through the one status record in
 * ServiceRuntime, guarded by its mutex. Console mode runs the same worker on the calling thread,
 * with a watcher thread turning signals into the same stop request. In both modes stream threads
 * get a limited time to end after the worker.
 */
#include "relay/tunnel/service_host.h"

#include "relay/tunnel/client_log.h"
#include "relay/tunnel/stop_flags.h"
#include "relay/tunnel/stream.h"

#include "platform/service_control.h"
#include "platform/service_dispatcher.h"
#include "platform/win_error.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace portix {

const char kServiceName[] = "KOVARelay";

namespace {

using namespace platform;

const char kDisplayName[] = "KOVA Relay Client";
const char kDescription[] = "Registers this KOVA with the public portix server so phones can reach it remotely.";
const char kCoreServiceName[] = "KOVA";
const char kServiceSddl[] = "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
                            "(A;;CCLCSWRPWPDTLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";
// 80 polls 100 ms apart give a state change about 8 s, as long as the wait hint reported while
// pending.
constexpr int kStatePolls = 80;
constexpr int kPollIntervalMs = 100;
constexpr unsigned kPendingWaitHintMs = 8000;
constexpr unsigned kFailureResetSeconds = 60;
constexpr unsigned kRestartDelaysMs[] = {3000, 10000, 30000};
// Stream threads notice a stop within about a second.
constexpr int kStreamDrainMs = 3000;

// --- command line --------------------------------------------------------------------

bool sameSwitch(const char* argument, const char* name)
{
    // Whole words, upper or lower case: --INSTALL matches --install, but --install=1 does not.
    const size_t length = std::strlen(name);
    if (std::strlen(argument) != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        // The casts matter: tolower is undefined for a negative char, which a non-ASCII argument
        // can hold.
        if (std::tolower(static_cast<unsigned char>(argument[i])) != std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

bool hasSwitch(int argc, char** argv, const char* name)
{
    for (int i = 1; i < argc; ++i) {
        if (sameSwitch(argv[i], name))
            return true;
    }
    return false;
}

int printResult(unsigned code, const char* message)
{
    if (code == kErrorSuccess) {
        std::printf("%s\n", message);
        std::fflush(stdout);
        return 0;
    }
    std::fprintf(stderr, "%s\n", win32ErrorMessage(code).c_str());
    return 1;
}

// --- service control ------------------------------------------------------------------

bool pollServiceState(const ScHandle& service, unsigned state, int polls, unsigned* error)
{
    // Asks before it sleeps, so a state already reached costs no wait. On success *error keeps the
    // caller's value; otherwise it holds the failed query's code or the timeout.
    for (int i = 0; i < polls; ++i) {
        ServiceStatus status;
        const unsigned code = queryServiceStatus(service, &status);
        if (code != kErrorSuccess) {
            *error = code;
            return false;
        }
        if (status.currentState == state)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs));
    }
    *error = kErrorServiceRequestTimeout;
    return false;
}

// The service already exists here, so these settings are extras and their results are not checked.
// The restart actions are in order of failure: 3 s, then 10 s, then 30 s.
void describeService(const ScHandle& service)
{
    FailureActions failure;
    failure.resetPeriodSeconds = kFailureResetSeconds;
    for (const unsigned delay : kRestartDelaysMs)
        failure.actions.push_back(FailureAction{FailureActionType::Restart, delay});
    setServiceDescription(service, kDescription);
    setServiceFailureActions(service, failure);
    setServiceFailureActionsFlag(service, true);
    setServiceSecurity(service, kServiceSddl);
}

// --- service main ---------------------------------------------------------------------

struct ServiceRuntime {
    std::mutex mutex;
    std::condition_variable stopEvent;
    bool stopSignalled = false;
    ServiceStatus status;
    ServiceStatusHandle handle = nullptr;
};

ServiceRuntime& runtime()
{
    static ServiceRuntime instance;
    return instance;
}

// Do not call with the runtime mutex held, because it locks that mutex itself. The record is
// copied out and sent after the unlock.
void reportStatus(unsigned state, unsigned accepted, unsigned checkPoint, unsigned waitHint)
{
    ServiceRuntime& r = runtime();
    ServiceStatus status;
    ServiceStatusHandle handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.status.serviceType = kServiceWin32OwnProcess;
        r.status.currentState = state;
        r.status.controlsAccepted = accepted;
        r.status.win32ExitCode = 0;
        r.status.serviceSpecificExitCode = 0;
        r.status.checkPoint = checkPoint;
        r.status.waitHint = waitHint;
        status = r.status;
        handle = r.handle;
    }
    setServiceStatus(handle, status);
}

unsigned serviceCtrlHandler(unsigned control, unsigned, void*, void*)
{
    ServiceRuntime& r = runtime();
    switch (control) {
    case kServiceControlStop:
    case kServiceControlShutdown: {
        unsigned checkPoint = 0;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            // One more than the last report: a stop while running goes from 0 to 1, a second stop
            // to 2. The block ends before reportStatus, which takes the same mutex.
            checkPoint = r.status.checkPoint + 1;
        }
        reportStatus(kServiceStopPending, kServiceAcceptStop | kServiceAcceptShutdown, checkPoint, kPendingWaitHintMs);
        requestStop();
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            // Set under the mutex: otherwise serviceMain could test the flag, miss the notify and
            // then wait with no time limit.
            r.stopSignalled = true;
        }
        r.stopEvent.notify_all();
        return kErrorSuccess;
    }
    case kServiceControlInterrogate: {
        ServiceStatus status;
        ServiceStatusHandle handle = nullptr;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            status = r.status;
            handle = r.handle;
        }
        setServiceStatus(handle, status);
        return kErrorSuccess;
    }
    default: return kErrorCallNotImplemented;
    }
}

// The service takes its settings from the default configuration alone; console mode also applies
// the command line.
void serviceLoader(PortixClientCfg& cfg) { loadDefaultConfig(cfg); }

void serviceMain(int, char**)
{
    ServiceRuntime& r = runtime();
    unsigned error = 0;
    ServiceStatusHandle handle = registerServiceCtrlHandler(kServiceName, serviceCtrlHandler, nullptr, &error);
    if (!handle)
        return;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.handle = handle;
    }
    // No controls are accepted while starting; the 8 s hint covers the preparation below.
    reportStatus(kServiceStartPending, 0, 1, kPendingWaitHintMs);
    ensureConfigFiles();
    openLogFile();
    ensureFirewallRule();
    // Reported before the worker starts, so a slow or unreachable relay does not hold up the
    // service start.
    reportStatus(kServiceRunning, kServiceAcceptStop | kServiceAcceptShutdown, 0, 0);
    std::thread worker([] { serviceWorker(serviceLoader); });
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        r.stopEvent.wait(lock, [&r] { return r.stopSignalled; });
    }
    requestStop();
    // Stopped is reported last, since the process may end once it is out: first the worker
    // finishes, then stream threads get up to 3 s.
    worker.join();
    waitForStreamThreads(kStreamDrainMs);
    reportStatus(kServiceStopped, kServiceAcceptStop | kServiceAcceptShutdown, 0, 0);
}

// --- console mode ---------------------------------------------------------------------

// Ctrl+C, a terminal hang-up or SIGTERM stop the console run like the service's STOP.
void watchConsoleSignals(sigset_t signals)
{
    for (;;) {
        int received = 0;
        // sigwait takes a blocked signal in an ordinary thread, so requestStop runs without the
        // limits of a signal handler. An error just leads to another try.
        if (::sigwait(&signals, &received) == 0) {
            requestStop();
            return;
        }
    }
}

int runConsole(int argc, char** argv)
{
    // The mask is set before any thread starts here, because new threads inherit it; in a thread
    // without it, SIGINT would end the process instead of reaching sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread watcher(watchConsoleSignals, signals);

    ensureConfigFiles();
    openLogFile();
    ensureFirewallRule();
    // Runs on this thread until a stop. The command line is parsed after the defaults are loaded,
    // so its switches have the last word.
    serviceWorker([argc, argv](PortixClientCfg& cfg) {
        loadDefaultConfig(cfg);
        parseCommandLine(argc, argv, cfg);
    });
    // The worker ends only on a stop request, which the watcher makes; let it finish.
    watcher.join();
    waitForStreamThreads(kStreamDrainMs);
    return 0;
}

} // namespace

std::string usageText()
{
    return "usage: portix-client --server <host> --auth-sn <sn> --target <ip:port>\n"
           "                     [--ctl-port 6190] [--verbose 1] [--config <file.json>]\n"
           "                     [--install | --uninstall | --start | --stop | --console]\n"
           "                     [--version]\n"
           "  --server <host>       relay server IPv4 or hostname\n"
           "  --auth-sn <sn>        serial; this is the client identity\n"
           "  --target <ip:port>    local service to expose, default 127.0.0.1:7000\n"
           "  --ctl-port <port>     relay port, default 6190\n"
           "  --config <file.json>  JSON keys: server, authSn, target, ctlPort, verbose\n"
           "  --verbose [1|0]       DEBUG logs\n"
           "  --data-root <path>    data directory (default: $KOVA_DATA_ROOT, else the core's rule)\n"
           "  --console             run in the foreground (flags or data\\portix.json)\n"
           "  --install             register AUTO_START service KOVARelay (admin)\n"
           "  --uninstall           stop and remove KOVARelay (admin)\n"
           "  --start / --stop      start or stop KOVARelay\n"
           "  --version             print the version and exit\n";
}

// Also serves as an update: an existing service is rewritten in place, so installing twice is not
// an error.
unsigned installService()
{
    const std::string program = modulePath();
    if (program.empty())
        return kErrorFileNotFound;
    ScHandle manager;
    if (const unsigned code = openScManager(kScManagerConnect | kScManagerCreateService, &manager))
        return code;
    // The service runs on the data directory this installation uses, whatever its environment.
    const std::string commandLine = "\"" + program + "\" --data-root \"" + dataDir() + "\"";
    const std::vector<std::string> dependencies = {kCoreServiceName};
    ScHandle service;
    unsigned code = createService(manager, kServiceName, kDisplayName, kServiceAllAccess, kServiceWin32OwnProcess,
                                  kServiceAutoStart, kServiceErrorNormal, commandLine, "", dependencies, "", &service);
    if (code == kErrorServiceExists) {
        code = openService(manager, kServiceName, kServiceAllAccess, &service);
        if (code != kErrorSuccess)
            return code;
        const std::string displayName = kDisplayName;
        code = changeServiceConfig(service, kServiceWin32OwnProcess, kServiceAutoStart, kServiceErrorNormal,
                                   &commandLine, nullptr, &dependencies, nullptr, &displayName);
        if (code != kErrorSuccess)
            return code;
    } else if (code != kErrorSuccess) {
        // Second try without the dependency, for a manager that refuses it; if this fails as well,
        // its code is the one returned.
        code = createService(manager, kServiceName, kDisplayName, kServiceAllAccess, kServiceWin32OwnProcess,
                             kServiceAutoStart, kServiceErrorNormal, commandLine, "", {}, "", &service);
        if (code != kErrorSuccess)
            return code;
    }
    describeService(service);
    ensureConfigFiles();
    return kErrorSuccess;
}

// A service that does not exist, or is already marked for deletion, counts as removed, so
// repeating this does no harm.
unsigned removeService()
{
    ScHandle manager;
    if (const unsigned code = openScManager(kScManagerConnect, &manager))
        return code;
    ScHandle service;
    if (const unsigned code = openService(manager, kServiceName, kServiceDelete | kServiceStop | kServiceQueryStatus, &service))
        return code == kErrorServiceDoesNotExist ? kErrorSuccess : code;
    ServiceStatus status;
    // Neither this result nor that of the wait decides anything: the service may be stopped
    // already, and deletion is requested even if it still runs after 8 s.
    controlService(service, kServiceControlStop, &status);
    unsigned ignored = 0;
    pollServiceState(service, kServiceStopped, kStatePolls, &ignored);
    const unsigned code = deleteService(service);
    return code == kErrorServiceMarkedForDelete ? kErrorSuccess : code;
}

unsigned startRelayService()
{
    ScHandle manager;
    if (const unsigned code = openScManager(kScManagerConnect, &manager))
        return code;
    ScHandle service;
    if (const unsigned code = openService(manager, kServiceName, kServiceQueryStatus | kServiceStart, &service))
        return code;
    ServiceStatus status;
    // A failed query is no reason to give up; the start below gives the real answer.
    if (queryServiceStatus(service, &status) == kErrorSuccess && status.currentState == kServiceRunning)
        return kErrorSuccess;
    const unsigned code = startService(service);
    // Another caller may have started it since the query; the poll then confirms that it reaches
    // running.
    if (code != kErrorSuccess && code != kErrorServiceAlreadyRunning)
        return code;
    unsigned error = kErrorSuccess;
    return pollServiceState(service, kServiceRunning, kStatePolls, &error) ? kErrorSuccess : error;
}

// A missing service counts as stopped here, whereas startRelayService returns the error.
unsigned stopRelayService()
{
    ScHandle manager;
    if (const unsigned code = openScManager(kScManagerConnect, &manager))
        return code;
    ScHandle service;
    if (const unsigned code = openService(manager, kServiceName, kServiceQueryStatus | kServiceStop, &service))
        return code == kErrorServiceDoesNotExist ? kErrorSuccess : code;
    ServiceStatus status;
    if (queryServiceStatus(service, &status) == kErrorSuccess && status.currentState == kServiceStopped)
        return kErrorSuccess;
    const unsigned code = controlService(service, kServiceControlStop, &status);
    if (code != kErrorSuccess && code != kErrorServiceNotActive)
        return code;
    unsigned error = kErrorSuccess;
    return pollServiceState(service, kServiceStopped, kStatePolls, &error) ? kErrorSuccess : error;
}

int portixMain(int argc, char** argv)
{
    // Comes first so that the data directory is settled before installService writes it into the
    // command line.
    adoptDataRoot(argc, argv);
    if (hasSwitch(argc, argv, "--version")) {
        std::printf("%s\n", kClientBanner);
        std::fflush(stdout);
        return 0;
    }
    if (hasSwitch(argc, argv, "--help") || hasSwitch(argc, argv, "-h")) {
        std::fputs(usageText().c_str(), stderr);
        return 0;
    }
    // The switches are tried in this order and the first found wins: --install --start installs
    // but does not start.
    if (hasSwitch(argc, argv, "--install"))
        return printResult(installService(), "Installed service KOVARelay");
    if (hasSwitch(argc, argv, "--uninstall"))
        return printResult(removeService(), "Removed service KOVARelay");
    if (hasSwitch(argc, argv, "--start"))
        return printResult(startRelayService(), "Started service KOVARelay");
    if (hasSwitch(argc, argv, "--stop"))
        return printResult(stopRelayService(), "Stopped service KOVARelay");
    if (hasSwitch(argc, argv, "--console"))
        return runConsole(argc, argv);
    const unsigned code = startServiceCtrlDispatcher({ServiceTableEntry{kServiceName, serviceMain}});
    // This code is what a start from a shell gives, where no service controller is waiting, so the
    // user gets the usage text.
    if (code == kErrorFailedServiceControllerConnect) {
        std::fputs(usageText().c_str(), stderr);
        std::fputs("This is a Windows service. Use --console or --install.\n", stderr);
    }
    return code == kErrorSuccess ? 0 : 1;
}

} // namespace portix
