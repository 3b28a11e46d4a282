/*
 * Carries out the service work behind the command line's actions and answers the watchdog's
 * questions about the core's state. Actions open the service manager, then the service, and poll
 * where a state change has to be seen before they report success. Failures set the caller's text
 * and the shared recordedError together, and exitCodeForLastError later turns that code into the
 * exit code. Starting, stopping and repairing the core also check who holds the data directory, so
 * that a core outside the manager is neither doubled nor reported as stopped. Restart is a stop
 * followed by a start, and repair ends in a start.
 */
#include "tools/repair/repair_actions.h"

#include "common/data_dir_lock.h"
#include "common/paths.h"

#include "platform/win_error.h"

#include <QDir>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <unistd.h>
#include <sys/stat.h>

namespace repair {

const char kCoreServiceName[] = "KOVA";
const char kWatchdogServiceName[] = "KOVAWatchdog";

namespace {

using namespace platform;

// 150 polls 100 ms apart give a start or a stop about 15 seconds.
constexpr int kStatePolls = 150;
// About 5 seconds for the watchdog to stop before its deletion goes ahead anyway.
constexpr int kUninstallPolls = 50;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// Polls 0, 1 and 2 may still show STOPPED; from poll 3, about 300 ms in, it means that the start
// failed.
constexpr int kStoppedTakenAsNotStartedPolls = 3;
constexpr unsigned kElevationRequired = 740;
constexpr size_t kMaxPath = 260;

const char kCoreDisplayName[] = "KOVA NAS Service";
const char kCoreDescription[] = "KOVA home NAS core (HTTP, SMB, WebDAV, Sync, Media).";
const char kWatchdogDisplayName[] = "KOVA Watchdog";
const char kWatchdogDescription[] = "Restarts KOVA after crashes or HTTP hangs. Does not restart a clean stop.";
// Access list in SDDL form. Interactive users (IU) hold RP and WP, the rights to start and stop
// the service, so they can do both without being administrators. Only administrators (BA) also
// hold DC, SD, WD and WO: change the configuration, delete, and rewrite the access list or the
// owner. Service accounts (SU) can query but not start or stop.
const char kCoreSddl[] = "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
                         "(A;;CCLCSWRPWPDTLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";

const char kTextCoreMissing[] = "未找到 kova-service";
const char kTextToolMissing[] = "未找到 kova-repair";
const char kTextNotInstalled[] = "服务未安装，请运行 kova-repair --repair";
const char kTextNothingToStop[] = "服务未安装";
const char kTextFellBack[] = "服务启动失败（已回到停止状态）";
const char kTextTimedOut[] = "服务未在时限内进入目标状态";

// Shared by the whole process and not cleared by success: an action may return true with a code
// still here. The result of the action therefore has to be looked at before this value.
std::atomic<unsigned> recordedError{0};

void setText(std::string* error, const std::string& text)
{
    // Callers that want no text may pass null.
    if (error)
        *error = text;
}

// A failed service call: its code decides the exit code, its message is the text.
bool failWithCode(unsigned code, std::string* error)
{
    // Stored first, because lastErrorText() builds its message from recordedError.
    recordedError = code;
    setText(error, lastErrorText());
    return false;
}

// A failure with a fixed text: no service call was refused, so the exit code is 1
// whatever an earlier step recorded.
bool failWithText(const std::string& text, std::string* error)
{
    recordedError = 0;
    setText(error, text);
    return false;
}

bool fileExists(const std::string& path)
{
    struct stat info {};
    // An empty path, which is what toolPath() gives on failure, counts as missing.
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

// Keeps a path with spaces in one piece within a registered command line: /srv/my nas becomes
// "/srv/my nas".
std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// Registered services run on the data directory this tool was pointed at, never on the
// default beside the program by accident.
std::string dataRootArguments() { return " --data-root " + quoted(defaultDataDir().toStdString()); }

// A stop of the service does not reach a core started outside the manager: saying "stopped"
// would have the household copy or change a box that still runs.
QString coreOutsideManagerText(const QString& dataDir, const DataDirHolder& holder)
{
    return QStringLiteral("A KOVA core (%1) runs outside the service manager on the data directory %2; the service "
                          "KOVA is not running, so nothing was stopped: stop that core where it runs (Ctrl+C)")
        .arg(dataDirHolderText(holder), QDir::toNativeSeparators(dataDir));
}

// A core outside the manager (a console core) runs on this data directory: a second one would
// only fail and a stop would miss it, so say who runs there instead.
bool refusedBesideOtherCore(std::string* error,
                            QString (*line)(const QString&, const DataDirHolder&) = &coreAlreadyRunsText)
{
    // True means refused: the text is set and the recorded code cleared, which makes the exit code
    // 1. False leaves both as they were, so a caller can go on to report its own error.
    DataDirHolder holder;
    if (!dataDirHeld(defaultDataDir(), &holder))
        return false;
    failWithText(line(defaultDataDir(), holder).toStdString(), error);
    return true;
}

bool refusedStopBesideOtherCore(std::string* error) { return refusedBesideOtherCore(error, &coreOutsideManagerText); }

// The core service is registered but not running, or not registered at all: a core holding
// the data directory then is not the service.
bool coreServiceIdle(const ScHandle& manager)
{
    ScHandle service;
    // Any failure to open counts as idle, not only a missing service. The caller refuses only if
    // the data directory is held as well.
    if (openService(manager, kCoreServiceName, kServiceQueryStatus, &service) != 0)
        return true;
    ServiceStatus status;
    // A status that cannot be read, or one between stopped and running, is not idle: the holder of
    // the directory may then be the service itself.
    return queryServiceStatus(service, &status) == 0 && status.currentState == kServiceStopped;
}

} // namespace

unsigned lastError() { return recordedError; }
void resetLastError() { recordedError = 0; }

int exitCodeForLastError(bool ok)
{
    if (ok)
        return 0;
    // Read once, so that both comparisons see the same value even if another thread records an
    // error in between.
    const unsigned code = recordedError;
    return code == kErrorAccessDenied || code == kElevationRequired ? 2 : 1;
}

std::string lastErrorText()
{
    // No thread-wide last error exists here: with nothing recorded the code is 0.
    return win32ErrorMessage(recordedError);
}

std::string toolPath()
{
    char buffer[PATH_MAX] = {};
    // readlink adds no terminator and cuts a long path without an error, so the length it returns
    // is used below. A path cut at the buffer's end is far beyond kMaxPath and is turned away with
    // the other long ones.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0 || static_cast<size_t>(length) >= kMaxPath)
        return std::string();
    return std::string(buffer, static_cast<size_t>(length));
}

// Swaps the tool's own file name for the core's: /opt/kova/kova-repair gives
// /opt/kova/kova-service.
std::string coreExePath()
{
    const std::string tool = toolPath();
    const size_t slash = tool.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : tool.substr(0, slash);
    return dir + "/kova-service";
}

// Looks before it sleeps, so a state already reached returns at once. A failed query ends the wait
// with its code, while a timeout or a start that fell back to STOPPED ends it with a fixed text
// and exit code 1.
bool waitServiceState(const ScHandle& service, unsigned targetState, int polls, std::string* error)
{
    for (int poll = 0; poll < polls; ++poll) {
        ServiceStatus status;
        if (const unsigned code = queryServiceStatus(service, &status))
            return failWithCode(code, error);
        if (status.currentState == targetState)
            return true;
        // A STOPPED in the first polls is a start that has not begun yet.
        if (targetState == kServiceRunning && status.currentState == kServiceStopped &&
            poll >= kStoppedTakenAsNotStartedPolls)
            return failWithText(kTextFellBack, error);
        std::this_thread::sleep_for(kPollInterval);
    }
    return failWithText(kTextTimedOut, error);
}

// A service that already runs is a success and is left alone. Otherwise success means that RUNNING
// was seen, not merely that the start request was accepted.
bool startCoreService(std::string* error)
{
    ScHandle manager;
    if (const unsigned code = openScManager(kScManagerConnect, &manager))
        return failWithCode(code, error);
    ScHandle service;
    if (const unsigned code = openService(manager, kCoreServiceName, kServiceQueryStatus | kServiceStart, &service)) {
        // Recorded before the check for another core, which clears it again when it refuses; if it
        // does not, lastErrorText() below still finds the code.
        recordedError = code;
        if (code == kErrorServiceDoesNotExist && refusedBesideOtherCore(error))
            return false;
        setText(error, code == kErrorServiceDoesNotExist ? std::string(kTextNotInstalled) : lastErrorText());
        return false;
    }
    ServiceStatus status;
    const bool queried = queryServiceStatus(service, &status) == 0;
    if (queried && status.currentState == kServiceRunning)
        return true;
    // Asked only in the STOPPED state: while the service is starting or stopping, the holder of
    // the directory may be the service itself.
    if (queried && status.currentState == kServiceStopped && refusedBesideOtherCore(error))
        return false;
    const unsigned started = startService(service);
    // The service may have been started between the query and this call; that is no failure, and
    // the wait below confirms it.
    if (started != 0 && started != kErrorServiceAlreadyRunning)
        return failWithCode(started, error);
    return waitServiceState(service, kServiceRunning, kStatePolls, error);
}

// Succeeds only when the service is seen STOPPED and, if it was so from the outset, no other core
// holds the data directory.
bool stopCoreService(std::string* error)
{
    ScHandle manager;
    if (const unsigned code = openScManager(kScManagerConnect, &manager))
        return failWithCode(code, error);
    ScHandle service;
    if (const unsigned code = openService(manager, kCoreServiceName, kServiceQueryStatus | kServiceStop, &service)) {
        recordedError = code;
        // Stopping a service that is not there stopped nothing: saying "stopped" would have the
        // household copy or change a box that may still run.
        if (code == kErrorServiceDoesNotExist)
            return refusedStopBesideOtherCore(error) ? false : failWithText(kTextNothingToStop, error);
        setText(error, lastErrorText());
        return false;
    }
    ServiceStatus status;
    if (queryServiceStatus(service, &status) == 0 && status.currentState == kServiceStopped)
        return !refusedStopBesideOtherCore(error);
    const unsigned stopped = controlService(service, kServiceControlStop, &status);
    // Not active means that the service ended between the query and the request, so the loop below
    // will find it stopped.
    if (stopped != 0 && stopped != kErrorServiceNotActive)
        return failWithCode(stopped, error);
    // The control call only asks for the stop. Waiting for STOPPED lets restartCoreService() start
    // the service again straight afterwards.
    for (int poll = 0; poll < kStatePolls; ++poll) {
        if (const unsigned code = queryServiceStatus(service, &status))
            return failWithCode(code, error);
        if (status.currentState == kServiceStopped)
            return true;
        std::this_thread::sleep_for(kPollInterval);
    }
    return failWithText(kTextTimedOut, error);
}

bool restartCoreService(std::string* error)
{
    // A service that is not running goes directly to the start. A failed stop ends the restart and
    // leaves its own text in error.
    if (isCoreServiceRunning() && !stopCoreService(error))
        return false;
    return startCoreService(error);
}

// Three successive failures are answered with a restart after 3, 10 and 30 seconds, and the
// failure count is forgotten after 60 seconds without one. The flag extends this to a service that
// stops by itself with an error code. Both calls are best effort: their results are dropped, so
// the registration stands without them.
void setFailureActions(const ScHandle& service)
{
    FailureActions actions;
    actions.resetPeriodSeconds = 60;
    for (unsigned delay : {3000u, 10000u, 30000u})
        actions.actions.push_back({FailureActionType::Restart, delay});
    (void)setServiceFailureActions(service, actions);
    (void)setServiceFailureActionsFlag(service, true);
}

bool repairCoreService(std::string* error)
{
    const std::string core = coreExePath();
    // Checked before the manager is opened, so a missing program leaves an existing registration
    // untouched.
    if (!fileExists(core))
        return failWithText(kTextCoreMissing, error);
    ScHandle manager;
    if (const unsigned code = openScManager(kScManagerCreateService, &manager))
        return failWithCode(code, error);
    // Its start would be refused, and a refused repair registers nothing.
    if (coreServiceIdle(manager) && refusedBesideOtherCore(error))
        return false;
    const std::string commandLine = quoted(core) + dataRootArguments();
    ScHandle service;
    // Creation is tried first, and the answer tells a new registration from an existing one
    // without a separate query.
    const unsigned created =
        createService(manager, kCoreServiceName, kCoreDisplayName, kServiceAllAccess, kServiceWin32OwnProcess,
                      kServiceAutoStart, kServiceErrorNormal, commandLine, "", {}, "", &service);
    if (created != 0) {
        recordedError = created;
        // An existing registration is the one refusal that can be worked with: it is opened and
        // rewritten, so that it takes on this program's path and data directory.
        if (created != kErrorServiceExists)
            return failWithCode(created, error);
        if (const unsigned code = openService(manager, kCoreServiceName, kServiceAllAccess, &service))
            return failWithCode(code, error);
        const std::string displayName = kCoreDisplayName;
        if (const unsigned code = changeServiceConfig(service, kServiceWin32OwnProcess, kServiceAutoStart,
                                                      kServiceErrorNormal, &commandLine, nullptr, nullptr, nullptr,
                                                      &displayName))
            return failWithCode(code, error);
    }
    (void)setServiceDescription(service, kCoreDescription);
    setFailureActions(service);
    // A refused access list does not end the repair: the text is noted and the start below decides
    // the result.
    if (const unsigned code = setServiceSecurity(service, kCoreSddl)) {
        recordedError = code;
        setText(error, lastErrorText());
    }
    return startCoreService(error);
}

// Registers this same program under the watchdog's name, with --watchdog in its command line. An
// existing registration is rewritten, so installing twice is allowed and also moves the watchdog
// to the current path and data directory.
bool installWatchdog(std::string* error)
{
    const std::string tool = toolPath();
    if (!fileExists(tool))
        return failWithText(kTextToolMissing, error);
    const std::string commandLine = quoted(tool) + " --watchdog" + dataRootArguments();
    ScHandle manager;
    if (const unsigned code = openScManager(kScManagerCreateService, &manager))
        return failWithCode(code, error);
    ScHandle service;
    const unsigned created =
        createService(manager, kWatchdogServiceName, kWatchdogDisplayName, kServiceAllAccess, kServiceWin32OwnProcess,
                      kServiceAutoStart, kServiceErrorNormal, commandLine, "", {}, "", &service);
    if (created != 0) {
        if (created != kErrorServiceExists)
            return failWithCode(created, error);
        if (const unsigned code = openService(manager, kWatchdogServiceName, kServiceAllAccess, &service))
            return failWithCode(code, error);
        const std::string displayName = kWatchdogDisplayName;
        if (const unsigned code = changeServiceConfig(service, kServiceWin32OwnProcess, kServiceAutoStart,
                                                      kServiceErrorNormal, &commandLine, nullptr, nullptr, nullptr,
                                                      &displayName))
            return failWithCode(code, error);
    }
    (void)setServiceDescription(service, kWatchdogDescription);
    setFailureActions(service);
    (void)setServiceDelayedAutoStart(service, true);
    // Also reached when an installed watchdog already runs. The code is kept but the result stays
    // true, so the exit code is 0.
    if (const unsigned code = startService(service))
        recordedError = code; // the manager keeps the failure; the installation stands
    return true;
}

// The goal is that no watchdog is registered, so one that was not there to begin with counts as
// success.
bool uninstallWatchdog(std::string* error)
{
    ScHandle manager;
    if (const unsigned code = openScManager(kScManagerConnect, &manager))
        return failWithCode(code, error);
    ScHandle service;
    if (const unsigned code = openService(manager, kWatchdogServiceName,
                                          kServiceDelete | kServiceStop | kServiceQueryStatus, &service)) {
        recordedError = code;
        if (code == kErrorServiceDoesNotExist)
            return true;
        setText(error, lastErrorText());
        return false;
    }
    ServiceStatus status;
    (void)controlService(service, kServiceControlStop, &status);
    // Best effort: a failed query or the end of the polls leads on to the deletion just as STOPPED
    // does.
    for (int poll = 0; poll < kUninstallPolls; ++poll) {
        if (queryServiceStatus(service, &status) != 0 || status.currentState == kServiceStopped)
            break;
        std::this_thread::sleep_for(kPollInterval);
    }
    const unsigned deleted = deleteService(service);
    // Marked for deletion means that an earlier removal was already accepted, so nothing is left
    // to do.
    if (deleted != 0 && deleted != kErrorServiceMarkedForDelete)
        return failWithCode(deleted, error);
    return true;
}

// False covers more than a stopped service: one that is missing, cannot be opened or is still
// starting gives false too.
bool isCoreServiceRunning()
{
    ScHandle manager;
    ScHandle service;
    ServiceStatus status;
    return openScManager(kScManagerConnect, &manager) == 0 &&
           openService(manager, kCoreServiceName, kServiceQueryStatus, &service) == 0 &&
           queryServiceStatus(service, &status) == 0 && status.currentState == kServiceRunning;
}

// A clean stop leaves both exit codes at 0 and gives false, which is how the watchdog tells a stop
// someone asked for from a failure. Either code being non-zero is enough.
bool coreStoppedWithError()
{
    ScHandle manager;
    ScHandle service;
    ServiceStatus status;
    return openScManager(kScManagerConnect, &manager) == 0 &&
           openService(manager, kCoreServiceName, kServiceQueryStatus, &service) == 0 &&
           queryServiceStatus(service, &status) == 0 && status.currentState == kServiceStopped &&
           (status.win32ExitCode != 0 || status.serviceSpecificExitCode != 0);
}

} // namespace repair
