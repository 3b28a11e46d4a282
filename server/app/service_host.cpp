/*
 * Runs the core under the service manager or in the foreground, and turns stop requests from other
 * threads into a stop on the Qt thread. The dispatcher leads to serviceMain(), which builds the
 * core and reports its state; runConsole() hands over to runNasCore(). Both ways publish the core
 * through setCurrentCore(), where requestCoreStop() finds it, and withdraw it before it is
 * destroyed. One mutex guards the published core and another the reported status; no code here
 * holds both at once.
 */
#include "common/machine_roots.h"
#include "server/app/service_host.h"

#include "platform/console.h"
#include "platform/service_dispatcher.h"
#include "platform/win_error.h"
#include "server/app/application.h"
#include "common/logger.h"
#include "common/version.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdio>
#include <mutex>

namespace entry {
namespace {

using namespace platform;

const char kServiceName[] = "KOVA";
const char kProgramName[] = "kova-service";
const char kOrganisation[] = "LUMO";
const char kNotUnderManager[] =
    "KOVA is a Windows service. Use --console to run in the foreground, or --install to register with SCM.\n";

constexpr unsigned kStartWaitHintMs = 8000;
constexpr unsigned kStopWaitHintMs = 30000;
constexpr unsigned kAcceptedControls = kServiceAcceptStop | kServiceAcceptShutdown;

// serviceMain() ignores its arguments, so the roots wait here. They have no lock and must be set
// before the dispatcher starts.
struct CommandLineRoots {
    QString dataRoot;
    QString webRoot;
};

CommandLineRoots& roots()
{
    static CommandLineRoots instance;
    return instance;
}

// The running core, reachable from the threads that ask it to stop.
struct CurrentCore {
    std::mutex mutex;
    // Both pointers are set and cleared together. They refer to objects on the stack of
    // serviceMain() or runNasCore() and own nothing.
    QCoreApplication* app = nullptr;
    Application* application = nullptr;
    // Nothing resets this flag: once set, it also stops a core published later in the same
    // process.
    bool stopRequested = false;
};

CurrentCore& current()
{
    static CurrentCore instance;
    return instance;
}

void postStopRequest(QCoreApplication* app)
{
    QMetaObject::invokeMethod(app, &serviceStopRequest, Qt::QueuedConnection);
}

// From any thread: the stop runs on the Qt thread between events. A request that comes
// before the core exists is kept for it.
void requestCoreStop()
{
    CurrentCore& core = current();
    std::lock_guard<std::mutex> lock(core.mutex);
    core.stopRequested = true;
    // Posting under the lock keeps app alive meanwhile: its owner needs the same mutex to withdraw
    // it before destroying it.
    if (core.app)
        postStopRequest(core.app);
}

void setCurrentCore(QCoreApplication* app, Application* application)
{
    CurrentCore& core = current();
    std::lock_guard<std::mutex> lock(core.mutex);
    core.app = app;
    core.application = application;
    // Storing the pointer and testing the flag under one lock leaves no gap: an earlier request is
    // found here, a later one finds app.
    if (app && core.stopRequested)
        postStopRequest(app);
}

void setApplicationIdentity()
{
    QCoreApplication::setApplicationName(QLatin1String(kProgramName));
    QCoreApplication::setApplicationVersion(QLatin1String(buildinfo::kVersion));
    QCoreApplication::setOrganizationName(QLatin1String(kOrganisation));
}

// The status reported to the manager; the control handler and the service main both
// report through it.
struct StatusReport {
    std::mutex mutex;
    ServiceStatusHandle handle = nullptr;
    ServiceStatus status;
};

StatusReport& report()
{
    static StatusReport instance;
    return instance;
}

// Sending inside the lock keeps the reports of different threads in the order in which they were
// stored. The mutex is not recursive, so a caller must not hold it already.
void reportStatus(unsigned state, unsigned accepted, unsigned win32ExitCode, unsigned checkPoint, unsigned waitHint)
{
    StatusReport& r = report();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.status.currentState = state;
    r.status.controlsAccepted = accepted;
    r.status.win32ExitCode = win32ExitCode;
    r.status.serviceSpecificExitCode = 0;
    r.status.checkPoint = checkPoint;
    r.status.waitHint = waitHint;
    setServiceStatus(r.handle, r.status);
}

bool onConsoleEvent(unsigned /*event*/)
{
    requestCoreStop();
    return true;
}

} // namespace

void setCommandLineRoots(const QString& dataRoot, const QString& webRoot)
{
    roots().dataRoot = dataRoot;
    roots().webRoot = webRoot;
}

void serviceStopRequest()
{
    Application* application = nullptr;
    QCoreApplication* app = nullptr;
    {
        // The pointers are copied so that stop() runs without the mutex and other threads can
        // still post requests. They stay valid because this runs on the thread that later destroys
        // both objects.
        CurrentCore& core = current();
        std::lock_guard<std::mutex> lock(core.mutex);
        application = core.application;
        app = core.app;
    }
    // serviceMain() or runNasCore() calls stop() again once exec() returns, so it has to accept a
    // second call.
    if (application)
        application->stop();
    if (app)
        app->quit();
}

int runServiceDispatcher()
{
    const unsigned error = startServiceCtrlDispatcher({{kServiceName, &serviceMain}});
    if (error == kErrorSuccess)
        return 0;
    if (error == kErrorFailedServiceControllerConnect) {
        std::fputs(kNotUnderManager, stderr);
        std::fflush(stderr);
    }
    return 1;
}

void serviceMain(int, char**)
{
    ServiceStatusHandle handle = registerServiceCtrlHandler(kServiceName, &serviceControlHandler, nullptr);
    if (!handle)
        return;
    {
        std::lock_guard<std::mutex> lock(report().mutex);
        report().handle = handle;
    }
    reportStatus(kServiceStartPending, 0, 0, 1, kStartWaitHintMs);
    installQtMessageHandler();

    bool started = false;
    {
        // The manager's arguments are not the program's: the core sees only its name.
        int qtArgc = 1;
        // QCoreApplication keeps using argc and argv, so these locals must outlive app. The array
        // gives it a writable name, as char** requires.
        char programName[] = "kova-service";
        char* qtArgv[] = {programName, nullptr};
        QCoreApplication app(qtArgc, qtArgv);
        setApplicationIdentity();
        addMachineRootsToDefaultCaList();
        {
            Application application;
            // Published before initialize(), so a stop that arrives during the start is queued and
            // ends the loop once exec() runs.
            setCurrentCore(&app, &application);
            started = application.initialize(roots().dataRoot, roots().webRoot) && application.start();
            if (started) {
                reportStatus(kServiceRunning, kAcceptedControls, 0, 0, 0);
                app.exec();
                application.stop();
            } else if (!application.refusedDataDirectory()) {
                logError(QStringLiteral("Service failed to start NAS core"));
            }
            setCurrentCore(nullptr, nullptr);
        }
    }
    // Only now is everything the core owned gone: the manager may start a new instance.
    reportStatus(kServiceStopped, kAcceptedControls, started ? 0u : unsigned(kErrorServiceSpecificError), 0, 0);
}

unsigned serviceControlHandler(unsigned control, unsigned, void*, void*)
{
    switch (control) {
    case kServiceControlStop:
    case kServiceControlShutdown: {
        // Each stop request moves the count on: from the 0 reported with Running it becomes 1, and
        // a second request makes it 2. The lock ends before reportStatus(), which takes it again.
        unsigned checkPoint = 0;
        {
            std::lock_guard<std::mutex> lock(report().mutex);
            checkPoint = report().status.checkPoint + 1;
        }
        reportStatus(kServiceStopPending, kAcceptedControls, 0, checkPoint, kStopWaitHintMs);
        requestCoreStop();
        return kErrorSuccess;
    }
    case kServiceControlInterrogate: {
        StatusReport& r = report();
        // Repeats the last status unchanged, and sends it directly because reportStatus() would
        // lock the mutex held here.
        std::lock_guard<std::mutex> lock(r.mutex);
        setServiceStatus(r.handle, r.status);
        return kErrorSuccess;
    }
    default:
        return kErrorCallNotImplemented;
    }
}

int runConsole(int& argc, char** argv, const QString& dataRoot, const QString& webRoot)
{
    platform::attachParentConsole();
    installQtMessageHandler();
    QCoreApplication app(argc, argv);
    setApplicationIdentity();
    addMachineRootsToDefaultCaList();
    setCommandLineRoots(dataRoot, webRoot);
    platform::setConsoleCtrlHandler(&onConsoleEvent);
    logInfo(QStringLiteral("Running in --console mode"));
    return runNasCore(app, dataRoot, webRoot);
}

int runNasCore(QCoreApplication& app, const QString& dataRoot, const QString& webRoot)
{
    int result = 0;
    {
        Application application;
        setCurrentCore(&app, &application);
        // start() is tried only after initialize() succeeded. Either failure gives 2 without
        // entering the loop or calling stop().
        if (!application.initialize(dataRoot, webRoot)) {
            result = 2;
        } else if (!application.start()) {
            // The certificate's failure was logged as it is; only a listener's is the port's.
            if (!Application::refusesPlainHttp())
                logError(QStringLiteral("HTTP start failed (port in use?)"));
            result = 2;
        } else {
            result = app.exec();
            application.stop();
        }
        setCurrentCore(nullptr, nullptr);
    }
    return result;
}

} // namespace entry
