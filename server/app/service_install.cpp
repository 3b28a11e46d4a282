/*
 * Registers the KOVA service with the manager, and starts, stops or removes it on behalf of
 * main(). Each operation opens the service with the rights it asks for and acts on it; start and
 * stop then poll until the wanted state is reached. Failures come back as false with a text in
 * *error, which printCommandResult() prints and turns into the exit code. The command line stored
 * at install is the one the manager later runs.
 */
#include "server/app/service_install.h"

#include "platform/console.h"
#include "platform/win_error.h"
#include "common/logger.h"
#include "common/paths.h"

#include <QDir>
#include <QFileInfo>

#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>

namespace entry {
namespace {

using namespace platform;

const char kServiceName[] = "KOVA";
const char kDisplayName[] = "KOVA NAS Service";
const char kDescription[] = "KOVA home NAS core (HTTP, SMB, WebDAV, Sync, Media).";
// LocalSystem and interactive users may query, start, stop, pause and interrogate;
// Administrators have full control; service-logon users may only query and interrogate.
const char kServiceSddl[] = "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
                            "(A;;CCLCSWRPWPDTLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";

const char kNotInstalledForStart[] = "服务未安装，请先运行 kova-service --install";
const char kNotInstalled[] = "服务未安装";
const char kStateTimeout[] = "服务未在时限内进入目标状态";
const char kFellBackToStopped[] = "服务启动失败（已回到停止状态）";

// A poll takes about 100 ms: 80 polls give start and stop 8 seconds, 50 waits give uninstall 5
// seconds, and 3 tolerated polls let a starting service read as stopped for about 300 ms.
constexpr int kStatePolls = 80;
constexpr int kUninstallStopWaits = 50;
constexpr int kStoppedToleratedPolls = 3;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Returns false so that a caller can report and leave in one statement; error may be null.
bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

bool failWith(QString* error, unsigned code) { return fail(error, win32ErrorText(code)); }

void sleepBetweenPolls() { std::this_thread::sleep_for(kPollInterval); }

// Opens the manager to connect and KOVA with `rights`; false with the Windows error.
bool openKova(unsigned rights, ScHandle* service, unsigned* openError)
{
    ScHandle manager;
    *openError = openScManager(kScManagerConnect, &manager);
    if (*openError == kErrorSuccess)
        *openError = openService(manager, kServiceName, rights, service);
    return *openError == kErrorSuccess;
}

// Opens the installed KOVA with `rights`; false with `notInstalled` when there is no such
// service, else with the Windows error.
bool openInstalledKova(unsigned rights, const char* notInstalled, ScHandle* service, QString* error)
{
    unsigned code = kErrorSuccess;
    if (openKova(rights, service, &code))
        return true;
    return code == kErrorServiceDoesNotExist ? fail(error, QString::fromUtf8(notInstalled)) : failWith(error, code);
}

bool queryState(const ScHandle& service, unsigned* state)
{
    ServiceStatus status;
    if (queryServiceStatus(service, &status) != kErrorSuccess)
        return false;
    *state = status.currentState;
    return true;
}

} // namespace

QString win32ErrorText(unsigned code) { return QString::fromStdString(win32ErrorMessage(code)).trimmed(); }

QString serviceBinaryPath()
{
    const QString path = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    // PATH_MAX limits bytes, not characters, so the length is taken in the local encoding: 1400
    // characters of three bytes each make 4200, over the 4096 of Linux. An empty result makes the
    // install fail.
    if (path.isEmpty() || path.toLocal8Bit().size() >= PATH_MAX)
        return QString();
    return QStringLiteral("\"%1\"").arg(path);
}

int printCommandResult(bool ok, const QString& successText, const QString& errorText)
{
    platform::attachParentConsole();
    if (ok) {
        std::fprintf(stdout, "%s\n", successText.toLocal8Bit().constData());
        std::fflush(stdout);
        return 0;
    }
    const QString text = errorText.isEmpty() ? QStringLiteral("failed") : errorText;
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
    return 1;
}

QString serviceCommandLine(const QString& dataRoot)
{
    const QString path = serviceBinaryPath();
    if (path.isEmpty())
        return QString();
    // A relative root is resolved against the installer's working directory, since the service may
    // start in another: "data" given in /srv is stored as "/srv/data".
    const QString data = dataRoot.isEmpty() ? defaultDataDir() : QDir::cleanPath(QDir(dataRoot).absolutePath());
    // Both values go into one arg() call, so a "%2" inside the path is not taken for the second
    // placeholder.
    return QStringLiteral("%1 --data-root \"%2\"").arg(path, data);
}

bool installService(QString* error, const QString& dataRoot)
{
    const QString path = serviceCommandLine(dataRoot);
    if (path.isEmpty())
        return fail(error, QStringLiteral("cannot resolve executable path"));
    ScHandle manager;
    if (const unsigned code = openScManager(kScManagerCreateService, &manager))
        return failWith(error, code);

    const std::string command = path.toStdString();
    const std::string displayName = kDisplayName;
    ScHandle service;
    unsigned code = createService(manager, kServiceName, displayName, kServiceAllAccess, kServiceWin32OwnProcess,
                                  kServiceAutoStart, kServiceErrorNormal, command, std::string(), {}, std::string(),
                                  &service);
    // An existing entry is no error: it is opened and rewritten, and the outcome replaces code, so
    // the check below covers both ways.
    if (code == kErrorServiceExists) {
        // Re-registering updates the existing entry; group, dependencies and account stay.
        code = openService(manager, kServiceName, kServiceAllAccess, &service);
        if (code == kErrorSuccess)
            code = changeServiceConfig(service, kServiceWin32OwnProcess, kServiceAutoStart, kServiceErrorNormal,
                                       &command, nullptr, nullptr, nullptr, &displayName);
    }
    if (code != kErrorSuccess)
        return failWith(error, code);

    // The service is registered by now, so trouble with the settings that follow does not fail the
    // install; a refused access list is logged as a warning.
    setServiceDescription(service, kDescription);
    FailureActions actions;
    actions.resetPeriodSeconds = 60;
    // Delays in milliseconds: the first failure restarts the service after 3 seconds, the second
    // after 10, the third after 30. A failure-free period of 60 seconds resets the count.
    for (unsigned delay : {3000u, 10000u, 30000u})
        actions.actions.push_back({FailureActionType::Restart, delay});
    setServiceFailureActions(service, actions);
    // With this flag a stop reported with an error code counts as a failure too, such as the one
    // serviceMain() reports after a failed start.
    setServiceFailureActionsFlag(service, true);
    if (const unsigned aclError = setServiceSecurity(service, kServiceSddl))
        logWarn(QStringLiteral("Service ACL: %1").arg(win32ErrorText(aclError)));
    logInfo(QStringLiteral("Installed Windows service %1").arg(QLatin1String(kServiceName)));
    return true;
}

bool startService(QString* error)
{
    ScHandle service;
    if (!openInstalledKova(kServiceQueryStatus | kServiceStart, kNotInstalledForStart, &service, error))
        return false;
    unsigned state = 0;
    if (queryState(service, &state) && state == kServiceRunning)
        return true;
    // The prefix is needed: inside entry the plain name would find this function itself.
    const unsigned code = platform::startService(service);
    // The service may have been started by someone else since the query; that answer goes on to
    // the wait.
    if (code != kErrorSuccess && code != kErrorServiceAlreadyRunning)
        return failWith(error, code);
    return waitForServiceState(service, kServiceRunning, kStatePolls, error);
}

bool waitForServiceState(const ScHandle& service, unsigned targetState, int maxPolls, QString* error)
{
    for (int poll = 1; poll <= maxPolls; ++poll) {
        ServiceStatus status;
        if (const unsigned code = queryServiceStatus(service, &status))
            return failWith(error, code);
        if (status.currentState == targetState)
            return true;
        // A service just asked to start may still read as stopped. Polls 1 to 3 tolerate that;
        // from poll 4 it means the start failed, which is reported without waiting out the 8
        // seconds.
        if (targetState == kServiceRunning && status.currentState == kServiceStopped &&
            poll > kStoppedToleratedPolls)
            return fail(error, QString::fromUtf8(kFellBackToStopped));
        sleepBetweenPolls();
    }
    return fail(error, QString::fromUtf8(kStateTimeout));
}

bool stopService(QString* error)
{
    ScHandle service;
    if (!openInstalledKova(kServiceQueryStatus | kServiceStop, kNotInstalled, &service, error))
        return false;
    unsigned state = 0;
    if (queryState(service, &state) && state == kServiceStopped)
        return true;
    ServiceStatus status;
    const unsigned code = controlService(service, kServiceControlStop, &status);
    if (code != kErrorSuccess && code != kErrorServiceNotActive)
        return failWith(error, code);
    return waitForServiceState(service, kServiceStopped, kStatePolls, error);
}

bool uninstallService(QString* error)
{
    ScHandle manager;
    if (const unsigned code = openScManager(kScManagerConnect, &manager))
        return failWith(error, code);
    ScHandle service;
    const unsigned openError =
        openService(manager, kServiceName, kServiceDelete | kServiceStop | kServiceQueryStatus, &service);
    // Nothing to remove counts as success, so uninstalling twice is no error.
    if (openError == kErrorServiceDoesNotExist)
        return true;
    if (openError != kErrorSuccess)
        return failWith(error, openError);
    ServiceStatus status;
    // The result is not needed: a service that is already stopped refuses the control, and the
    // loop below sees its state.
    controlService(service, kServiceControlStop, &status);
    // Running out of waits is no error: deletion is requested anyway, and the manager drops the
    // entry once the service has stopped and its open handles are closed.
    for (int wait = 0; wait < kUninstallStopWaits; ++wait) {
        unsigned state = 0;
        if (!queryState(service, &state) || state == kServiceStopped)
            break;
        sleepBetweenPolls();
    }
    const unsigned code = deleteService(service);
    // An entry already marked for deletion counts as removed.
    if (code != kErrorSuccess && code != kErrorServiceMarkedForDelete)
        return failWith(error, code);
    return true;
}

} // namespace entry
