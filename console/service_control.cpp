/*
 * Controls the core service for the console by two routes. The plain route opens the service
 * through openCore, asks it to start or stop, and polls queryState until the wanted state is
 * reached. The other runs kova-repair as an ordinary child process and turns to
 * runRepairToolElevated when that cannot start or exits with code 2. Failures come back as false
 * with a user-facing text in the optional error string. Both routes block their caller, but the
 * tool loops pump Qt events while they wait.
 */
#include "console/service_control.h"

#include "console/message_boxes.h"

#include "platform/elevated_launch.h"
#include "platform/service_control.h"
#include "platform/win_error.h"
#include "common/paths.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProgressDialog>

#include <chrono>
#include <thread>

namespace {

using namespace platform;

const char kServiceName[] = "KOVA";
// 80 polls of 100 ms each: a start or stop gets about 8 seconds before it counts as failed.
constexpr int kStatePolls = 80;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr int kToolStartMs = 5000;
constexpr int kToolSliceMs = 120;
constexpr qint64 kToolLimitMs = 120000;

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Opens KOVA with the given rights; the error code of the first failing call, else 0.
unsigned openCore(unsigned rights, ScHandle* service)
{
    ScHandle manager;
    if (const unsigned code = openScManager(kScManagerConnect, &manager))
        return code;
    return openService(manager, kServiceName, rights, service);
}

// Writes state even when the query fails, so callers must check the returned code before they read
// it.
unsigned queryState(const ScHandle& service, unsigned* state)
{
    ServiceStatus status;
    const unsigned code = queryServiceStatus(service, &status);
    *state = status.currentState;
    return code;
}

QString repairToolPath() { return QDir(consoleProgramDir()).filePath(QStringLiteral("kova-repair")); }

} // namespace

QString consoleProgramDir() { return programDir(); }

QString consoleDataDir() { return defaultDataDir(); }

bool isServiceRegisteredForDataDir()
{
    ScHandle service;
    ServiceConfig config;
    if (openCore(kServiceQueryConfig, &service) != 0 || queryServiceConfig(service, &config) != 0)
        return false;
    // The registered command line must end in exactly this text: with the data directory C:/Kova
    // it has to end in --data-root "C:/Kova". Different case, other separators or a further
    // argument count as not registered, and serviceStartArgument then picks --repair.
    const QString expected = QStringLiteral("--data-root \"%1\"").arg(consoleDataDir());
    return QString::fromStdString(config.binaryPathName).endsWith(expected);
}

QString serviceStartArgument()
{
    return isServiceRegisteredForDataDir() ? QStringLiteral("--start") : QStringLiteral("--repair");
}

bool confirmServiceStart(QWidget* parent, const QString& text)
{
    MessageBoxRequest request;
    request.parent = parent;
    request.icon = QMessageBox::Question;
    request.title = QStringLiteral("启动系统服务");
    request.text = text;
    request.informativeText = QStringLiteral("数据目录：%1").arg(QDir::toNativeSeparators(consoleDataDir()));
    request.yesNo = true;
    return showMessageBox(request) == QMessageBox::Yes;
}

QString win32ErrorText(unsigned code)
{
    if (!hasWin32ErrorMessage(code))
        return QStringLiteral("Win32 error %1").arg(code);
    return QString::fromStdString(win32ErrorMessage(code)).trimmed();
}

// Failing to open the service for whatever reason counts as not installed, a refused query right
// included.
bool isServiceInstalled()
{
    ScHandle service;
    return openCore(kServiceQueryStatus, &service) == 0;
}

bool isServiceRunning()
{
    ScHandle service;
    unsigned state = 0;
    return openCore(kServiceQueryStatus, &service) == 0 && queryState(service, &state) == 0 &&
           state == kServiceRunning;
}

bool startCoreService(QString* error)
{
    ScHandle service;
    if (const unsigned code = openCore(kServiceQueryStatus | kServiceStart, &service)) {
        setError(error, win32ErrorText(code));
        return false;
    }
    unsigned state = 0;
    if (queryState(service, &state) == 0 && state == kServiceRunning)
        return true;
    // The service may have been started from elsewhere since the query above, so "already running"
    // is no error here and the polling goes on as after an accepted start.
    const unsigned started = startService(service);
    if (started != 0 && started != kErrorServiceAlreadyRunning) {
        setError(error, win32ErrorText(started));
        return false;
    }
    for (int poll = 0; poll < kStatePolls; ++poll) {
        if (queryState(service, &state) != 0)
            break;
        if (state == kServiceRunning)
            return true;
        // Stopped after an accepted start means that the service has ended again, so waiting out
        // the remaining polls would gain nothing.
        if (state == kServiceStopped)
            break;
        std::this_thread::sleep_for(kPollInterval);
    }
    setError(error, QStringLiteral("服务未在时限内进入运行状态"));
    return false;
}

bool stopCoreService(QString* error)
{
    ScHandle service;
    if (const unsigned code = openCore(kServiceQueryStatus | kServiceStop, &service)) {
        setError(error, win32ErrorText(code));
        return false;
    }
    unsigned state = 0;
    if (queryState(service, &state) == 0 && state == kServiceStopped)
        return true;
    ServiceStatus status;
    // Success here only means that the stop request was taken; the service may still be shutting
    // down, hence the polling below.
    const unsigned stopped = controlService(service, kServiceControlStop, &status);
    if (stopped != 0 && stopped != kErrorServiceNotActive) {
        setError(error, win32ErrorText(stopped));
        return false;
    }
    for (int poll = 0; poll < kStatePolls; ++poll) {
        if (queryState(service, &state) != 0)
            break;
        if (state == kServiceStopped)
            return true;
        std::this_thread::sleep_for(kPollInterval);
    }
    setError(error, QStringLiteral("服务未在时限内停止"));
    return false;
}

// Needed because runRepairToolElevated passes one command-line string rather than a list: a b
// becomes "a b", and a"b becomes "a\"b".
QString quoteArgument(const QString& argument)
{
    if (!argument.contains(QLatin1Char(' ')) && !argument.contains(QLatin1Char('"')))
        return argument;
    QString escaped = argument;
    escaped.replace(QLatin1String("\""), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

bool runRepairToolElevated(const QString& exePath, const QStringList& arguments, QString* error)
{
    QStringList quoted;
    for (const QString& argument : arguments)
        quoted << quoteArgument(argument);
    int pid = 0;
    const unsigned code = shellExecuteElevated(QDir::toNativeSeparators(exePath).toStdString(),
                                               quoted.join(QLatin1Char(' ')).toStdString(), kSwHide, &pid);
    if (code != 0) {
        setError(error, code == kErrorCancelled ? QStringLiteral("已取消管理员授权")
                                                : QStringLiteral("无法提升权限启动修复工具（Win32 %1）").arg(code));
        return false;
    }
    // Without a process id there is nothing to poll for an exit code, so this reports failure
    // although the tool was launched.
    if (pid == 0) {
        setError(error, QStringLiteral("修复工具已启动但无法等待完成"));
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    // Starts as a failure, so an exit code that was never filled in cannot pass for success.
    int exitCode = 1;
    while (!elevatedProcessEnded(pid, &exitCode)) {
        if (clock.elapsed() > kToolLimitMs) {
            terminateElevatedProcess(pid);
            setError(error, QStringLiteral("修复工具超时"));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kToolSliceMs));
        QCoreApplication::processEvents();
    }
    if (exitCode == 0)
        return true;
    setError(error, QStringLiteral("修复工具失败（退出码 %1）").arg(exitCode));
    return false;
}

bool runRepairTool(const QStringList& arguments, QWidget* parent, QString* error)
{
    const QString exe = repairToolPath();
    if (!QFileInfo::exists(exe)) {
        setError(error, QStringLiteral("未找到 kova-repair"));
        return false;
    }
    // The null cancel text leaves out the button, and the range 0 to 0 shows a busy bar without a
    // percentage.
    QProgressDialog progress(QStringLiteral("正在通过修复工具处理系统服务…"), QString(), 0, 0, parent);
    progress.setWindowModality(Qt::ApplicationModal);
    progress.setMinimumDuration(0);
    progress.show();
    // Lets the dialog paint before waitForStarted blocks for up to 5 seconds.
    QCoreApplication::processEvents();

    QProcess process;
    process.setWorkingDirectory(consoleProgramDir());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(exe, arguments);
    if (!process.waitForStarted(kToolStartMs))
        return runRepairToolElevated(exe, arguments, error);
    QElapsedTimer clock;
    clock.start();
    // waitForFinished also returns false when the process has already ended, so the state test
    // below keeps the loop from running on to the time limit.
    while (!process.waitForFinished(kToolSliceMs)) {
        QCoreApplication::processEvents();
        if (process.state() == QProcess::NotRunning)
            break;
        if (clock.elapsed() > kToolLimitMs) {
            process.kill();
            process.waitForFinished(kToolStartMs);
            setError(error, QStringLiteral("修复工具超时"));
            return false;
        }
    }
    const QString out = QString::fromLocal8Bit(process.readAll()).trimmed();
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    // Exit code 2 leads to a second run with administrator rights. exitCode means something only
    // after a normal exit, so a crash falls through to the error text.
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 2)
        return runRepairToolElevated(exe, arguments, error);
    setError(error, out.isEmpty() ? QStringLiteral("启动系统服务失败") : out);
    return false;
}
