/*
 * Keeps the Windows file server service and the Samba instance running, and makes the machine
 * visible to network discovery. ensureLanmanServer checks the service first, starts it if needed
 * and then has the Samba backend confirm that it serves. restartLanmanServer stops and starts the
 * service and then calls enableSmbDiscovery, which also works on its own and only logs its
 * failures. The service functions open the control manager with just the rights they need, and the
 * waits are blocking polls with a time limit, so callers should expect to be held up.
 */
#include "server/sharing/smb_lanman.h"

#include "platform/machine_state.h"
#include "platform/net_shares.h"
#include "platform/samba_backend.h"
#include "platform/service_control.h"
#include "platform/win_error.h"
#include "common/firewall_rules.h"
#include "common/logger.h"
#include "server/sharing/smb_access.h"

#include <QElapsedTimer>
#include <QThread>

#include <cstdlib>

namespace {
const char kLanmanServer[] = "LanmanServer";
const char* const kDiscoveryServices[] = {"SSDPSRV", "upnphost", "fdPHost", "FDResPub"};
constexpr int kHealthIntervalMs = 20000;
// Upper limits for one wait. At a poll every 200 ms, 15000 ms allows about 75 status queries.
constexpr int kLanmanWaitMs = 15000;
constexpr int kDiscoveryWaitMs = 8000;
constexpr int kPollMs = 200;

QString tr8(const char* text) { return QString::fromUtf8(text); }

bool setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// An unset variable, text without a leading number, zero and negative numbers all give 0, which
// the callers read as "not set".
int positiveEnv(const char* name)
{
    const char* value = std::getenv(name);
    const int number = value ? std::atoi(value) : 0;
    return number > 0 ? number : 0;
}

// Polls the service every 200 ms until it reaches the state or the time is up.
bool awaitServiceState(const platform::ScHandle& service, unsigned state, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // The time is tested before each query, so a state reached during the last sleep, after the
    // limit has passed, still counts as a timeout. A failed query ends the wait at once.
    while (clock.elapsed() < timeoutMs) {
        platform::ServiceStatus status;
        if (platform::queryServiceStatus(service, &status) != platform::kErrorSuccess)
            return false;
        if (status.currentState == state)
            return true;
        QThread::msleep(kPollMs);
    }
    return false;
}
} // namespace

// Any positive value of the variable replaces the 20 seconds, a longer one included.
int smbHealthIntervalMs()
{
    const int shortened = positiveEnv("KOVA_TEST_SMB_HEALTH_MS");
    return shortened > 0 ? shortened : kHealthIntervalMs;
}

// Unlike the health interval, a wait can only be shortened: for 15000, a cap of 500 gives 500,
// while a cap of 60000 leaves 15000.
int smbServiceWaitMs(int fixedMs)
{
    const int cap = positiveEnv("KOVA_TEST_SMB_WAIT_MS");
    return cap > 0 && cap < fixedMs ? cap : fixedMs;
}

bool isProcessElevated() { return platform::MachineState::isElevated(); }

// The return value says whether the query worked, and running holds the answer, so a stopped
// service gives true with running=false. The pointer must not be null.
bool queryLanmanServerRunning(bool* running, QString* error)
{
    *running = false;
    platform::ScHandle manager;
    // Connecting and querying are the only rights requested here, so the check does not ask for
    // any right to change the service.
    unsigned code = platform::openScManager(platform::kScManagerConnect, &manager);
    if (code != platform::kErrorSuccess)
        return setError(error, tr8("无法打开服务控制管理器: %1").arg(winErrorText(code)));
    platform::ScHandle service;
    code = platform::openService(manager, kLanmanServer, platform::kServiceQueryStatus, &service);
    if (code == platform::kErrorAccessDenied)
        return setError(error, tr8("无法查询 LanmanServer（拒绝访问）。请右键以管理员身份运行 KOVA Server。"));
    if (code != platform::kErrorSuccess)
        return setError(error, tr8("无法打开 LanmanServer 服务: %1").arg(winErrorText(code)));
    platform::ServiceStatus status;
    code = platform::queryServiceStatus(service, &status);
    if (code != platform::kErrorSuccess)
        return setError(error, tr8("查询 LanmanServer 状态失败: %1").arg(winErrorText(code)));
    *running = status.currentState == platform::kServiceRunning;
    return true;
}

namespace {
// Declared ahead because ensureLanmanServer calls it before its definition further down. Both
// unnamed namespace blocks are the same namespace, so this is one function.
bool ensureLanmanServerService(QString* error);

// While SMB runs, the Samba instance is the file server that must be up: a dead or deaf smbd
// is started again, and configuration files changed behind its back are rewritten.
bool ensureSambaServing(QString* error)
{
    std::string sambaError;
    bool restarted = false;
    const bool serving = platform::SambaBackend::instance().ensureServing(&sambaError, &restarted);
    if (!serving)
        return setError(error, QString::fromStdString(sambaError));
    // A restart that succeeded is still a success for the caller; only the log shows that smbd had
    // been down.
    if (restarted)
        logWarn(QStringLiteral("SMB health: smbd was not serving; started it again"));
    return true;
}
} // namespace

bool ensureLanmanServer(QString* error)
{
    // The order matters for the error text: if the service fails, Samba is not checked and the
    // service's message stands.
    return ensureLanmanServerService(error) && ensureSambaServing(error);
}

namespace {
bool ensureLanmanServerService(QString* error)
{
    bool running = false;
    QString queryError;
    // The query with few rights comes first, so a process without elevation succeeds when the
    // service already runs. A failed query is only logged, and the attempt below settles the
    // matter.
    if (queryLanmanServerRunning(&running, &queryError)) {
        if (running)
            return true;
    } else if (!queryError.isEmpty()) {
        logWarn(queryError);
    }
    if (!isProcessElevated())
        return setError(error, tr8("LanmanServer 未运行，且当前进程无管理员权限。请确认 KOVA 系统服务以 LocalSystem 运行（安装包默认如此），"
                                   "开发调试时用管理员身份运行 kova-service --console。（发布共享也需要管理员权限）"));
    platform::ScHandle manager;
    unsigned code = platform::openScManager(platform::kScManagerAllAccess, &manager);
    if (code != platform::kErrorSuccess)
        return setError(error, tr8("无法打开服务控制管理器（需要管理员权限）: %1").arg(winErrorText(code)));
    platform::ScHandle service;
    code = platform::openService(manager, kLanmanServer,
                                 platform::kServiceQueryConfig | platform::kServiceChangeConfig |
                                     platform::kServiceQueryStatus | platform::kServiceStart,
                                 &service);
    if (code == platform::kErrorAccessDenied)
        return setError(error, tr8("无法打开 LanmanServer（拒绝访问）。请以管理员身份运行 KOVA Server。"));
    if (code != platform::kErrorSuccess)
        return setError(error, tr8("无法打开 LanmanServer 服务: %1").arg(winErrorText(code)));
    platform::ServiceConfig config;
    // Windows refuses to start a disabled service, so the start type has to change first. Other
    // start types, such as manual, are left alone. If the change fails, the start below reports
    // the real outcome.
    if (platform::queryServiceConfig(service, &config) == platform::kErrorSuccess &&
        config.startType == platform::kServiceDisabled) {
        code = platform::changeServiceConfig(service, platform::kServiceNoChange, platform::kServiceAutoStart,
                                             platform::kServiceNoChange, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (code != platform::kErrorSuccess)
            logWarn(QStringLiteral("Cannot set LanmanServer to Automatic: %1").arg(winErrorText(code)));
    }
    platform::ServiceStatus status;
    code = platform::queryServiceStatus(service, &status);
    if (code != platform::kErrorSuccess)
        return setError(error, tr8("查询 LanmanServer 状态失败: %1").arg(winErrorText(code)));
    // The service may have come up since the first query, in which case no start is needed.
    if (status.currentState == platform::kServiceRunning)
        return true;
    code = platform::startService(service);
    // "Already running" means that something else started it in the meantime, which serves just as
    // well.
    if (code != platform::kErrorSuccess && code != platform::kErrorServiceAlreadyRunning)
        return setError(error, tr8("启动 LanmanServer 失败: %1").arg(winErrorText(code)));
    // A successful start request only means that the start has begun, so the state is polled until
    // it is Running.
    if (awaitServiceState(service, platform::kServiceRunning, smbServiceWaitMs(kLanmanWaitMs)))
        return true;
    return setError(error, tr8("等待 LanmanServer 进入 Running 超时"));
}
} // namespace

// Stops the service, waits, starts it again and waits once more. The stop and its wait are not
// checked; the start and the last wait decide the result. By its own limits it can block for 2 x
// 15 s, plus 4 x 8 s for the discovery services, about 62 s in total.
bool restartLanmanServer(QString* error)
{
    platform::ScHandle manager;
    if (platform::openScManager(platform::kScManagerConnect, &manager) != platform::kErrorSuccess)
        return setError(error, tr8("重启 LanmanServer：无法打开 SCM"));
    platform::ScHandle service;
    if (platform::openService(manager, kLanmanServer,
                              platform::kServiceQueryStatus | platform::kServiceStart | platform::kServiceStop,
                              &service) != platform::kErrorSuccess)
        return setError(error, tr8("重启 LanmanServer：拒绝访问"));
    platform::ServiceStatus status;
    platform::controlService(service, platform::kServiceControlStop, &status);
    // A start request fails while the service is still stopping, so the stop has to finish first.
    awaitServiceState(service, platform::kServiceStopped, smbServiceWaitMs(kLanmanWaitMs));
    const unsigned code = platform::startService(service);
    if (code != platform::kErrorSuccess && code != platform::kErrorServiceAlreadyRunning)
        return setError(error, tr8("重启后启动 LanmanServer 失败: %1").arg(winErrorText(code)));
    const bool running = awaitServiceState(service, platform::kServiceRunning, smbServiceWaitMs(kLanmanWaitMs));
    // The timeout does not return here, so discovery is still enabled before false goes back to
    // the caller.
    if (!running)
        setError(error, tr8("重启 LanmanServer 后等待 Running 超时"));
    enableSmbDiscovery();
    return running;
}

// Makes one service run and returns whether it does. A service that is already running passes
// without a start request.
bool ensureDiscoveryService(const QString& name)
{
    platform::ScHandle manager;
    if (platform::openScManager(platform::kScManagerConnect, &manager) != platform::kErrorSuccess)
        return false;
    platform::ScHandle service;
    unsigned code = platform::openService(manager, name.toStdString(),
                                          platform::kServiceQueryConfig | platform::kServiceChangeConfig |
                                              platform::kServiceQueryStatus | platform::kServiceStart,
                                          &service);
    if (code != platform::kErrorSuccess) {
        logWarn(QStringLiteral("SMB discovery: cannot open %1: %2").arg(name, winErrorText(code)));
        return false;
    }
    platform::ServiceConfig config;
    if (platform::queryServiceConfig(service, &config) == platform::kErrorSuccess &&
        config.startType == platform::kServiceDisabled)
        platform::changeServiceConfig(service, platform::kServiceNoChange, platform::kServiceDemandStart,
                                      platform::kServiceNoChange, nullptr, nullptr, nullptr, nullptr, nullptr);
    platform::ServiceStatus status;
    // A failed status query is handled like a stopped service: the start is tried, and "already
    // running" is accepted.
    if (platform::queryServiceStatus(service, &status) != platform::kErrorSuccess ||
        status.currentState != platform::kServiceRunning) {
        code = platform::startService(service);
        if (code != platform::kErrorSuccess && code != platform::kErrorServiceAlreadyRunning) {
            logWarn(QStringLiteral("SMB discovery: start %1 failed: %2").arg(name, winErrorText(code)));
            return false;
        }
        if (!awaitServiceState(service, platform::kServiceRunning, smbServiceWaitMs(kDiscoveryWaitMs))) {
            logWarn(QStringLiteral("SMB discovery: %1 did not reach Running").arg(name));
            return false;
        }
    }
    return true;
}

// Three independent steps: make the server visible, start the discovery services, open the
// firewall groups. A failure in one does not hold back the next, and the caller gets no result.
void enableSmbDiscovery()
{
    const unsigned code = platform::setServerHidden(false);
    if (code != platform::kErrorSuccess)
        logWarn(QStringLiteral("SMB discovery: clear server hidden failed: %1").arg(winErrorText(code)));
    for (const char* name : kDiscoveryServices)
        ensureDiscoveryService(QLatin1String(name));
    QString error;
    // The firewall helper may fail without giving a reason, so a general text stands in for an
    // empty one.
    if (!enableDiscoveryRuleGroups(&error))
        logWarn(error.isEmpty() ? QStringLiteral("SMB discovery: firewall groups not enabled") : error);
}
