/*
 * Runs the watchdog as a Windows service: the dispatcher calls the service main, which registers
 * the control handler, builds a Qt application and a WatchdogHost, then stays in the event loop
 * until a stop or shutdown control queues quit. The handler can run on another thread than the
 * service main, so the status, its handle and the application pointer sit in one state guarded by
 * a mutex. The reported status goes from start pending to running, to stop pending on a control,
 * and to stopped once the loop has ended.
 */
#include "tools/repair/watchdog_service.h"

#include "platform/service_dispatcher.h"
#include "platform/win_error.h"
#include "common/logger.h"
#include "common/paths.h"
#include "tools/repair/repair_actions.h"
#include "tools/repair/watchdog_host.h"

#include <QCoreApplication>
#include <QDir>

#include <memory>
#include <mutex>

namespace {

using namespace platform;

constexpr unsigned kPendingWaitHintMs = 4000;
constexpr unsigned kAcceptedControls = kServiceAcceptStop | kServiceAcceptShutdown;

struct ServiceState {
    std::mutex mutex;
    ServiceStatusHandle handle = nullptr;
    ServiceStatus status;
    QCoreApplication* app = nullptr;
};

ServiceState& state()
{
    static ServiceState instance;
    return instance;
}

// Locks the state's mutex itself, and std::mutex is not recursive, so a caller must release the
// lock before calling this.
void report(unsigned currentState, unsigned accepted, unsigned checkPoint, unsigned waitHint)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().status.currentState = currentState;
    state().status.controlsAccepted = accepted;
    state().status.win32ExitCode = 0;
    state().status.serviceSpecificExitCode = 0;
    state().status.checkPoint = checkPoint;
    state().status.waitHint = waitHint;
    setServiceStatus(state().handle, state().status);
}

} // namespace

int runWatchdogService()
{
    const unsigned error = startServiceCtrlDispatcher({{repair::kWatchdogServiceName, &watchdogServiceMain}});
    return error == 0 ? 0 : 1;
}

unsigned watchdogCtrlHandler(unsigned control, unsigned, void*, void*)
{
    switch (control) {
    case kServiceControlStop:
    case kServiceControlShutdown: {
        std::lock_guard<std::mutex> lock(state().mutex);
        // Running is reported with checkpoint 0, so the first stop control sends 1 and a repeated
        // one 2, which tells the service manager that the stop is progressing.
        ++state().status.checkPoint;
        state().status.currentState = kServiceStopPending;
        state().status.controlsAccepted = kAcceptedControls;
        state().status.waitHint = kPendingWaitHintMs;
        setServiceStatus(state().handle, state().status);
        // The pointer is null before the application exists and after its loop ends. Holding the
        // mutex here keeps the service main from clearing it and destroying the application in
        // between; the queued call makes quit run on the application's own thread.
        if (QCoreApplication* app = state().app)
            QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
        return 0;
    }
    case kServiceControlInterrogate: {
        std::lock_guard<std::mutex> lock(state().mutex);
        setServiceStatus(state().handle, state().status);
        return 0;
    }
    default:
        return kErrorCallNotImplemented;
    }
}

void watchdogServiceMain(int, char**)
{
    ServiceStatusHandle handle = registerServiceCtrlHandler(repair::kWatchdogServiceName, &watchdogCtrlHandler, nullptr);
    if (!handle)
        return;
    {
        // The handle must be stored before the first report, which reads it from the state.
        std::lock_guard<std::mutex> lock(state().mutex);
        state().handle = handle;
    }
    report(kServiceStartPending, 0, 1, kPendingWaitHintMs);

    int argc = 1;
    // QCoreApplication keeps referring to argc and argv, so these locals have to outlive it.
    char programName[] = "kova-repair";
    char* argv[] = {programName, nullptr};
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kova-repair"));
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().app = app.get();
    }
    Logger::instance().setLogFile(QDir(defaultDataDir()).filePath(QStringLiteral("logs/lumo-watchdog.log")));
    auto host = std::make_unique<WatchdogHost>();
    report(kServiceRunning, kAcceptedControls, 0, 0);
    logInfo(QStringLiteral("LUMO watchdog running"));
    app->exec();
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().app = nullptr;
    }
    report(kServiceStopped, kAcceptedControls, 0, 0);
    // The host is a QObject, so it goes while the application still exists.
    host.reset();
    app.reset();
}
