/*
 * Ties the tray icon, the update applier and the service client together for a running console.
 * start() creates the tray and updater and wires their signals, then leaves the service check and
 * update polling to the event loop. Before start() both pointers are null, which is why slots test
 * them. Both ways of starting the service ask the user first and end in runServiceRepair(). Two
 * flags carry state between events: one for an open login dialog, one for an update balloon
 * awaiting a click.
 */
#include "console/server_shell.h"

#include "console/login_dialog.h"
#include "console/message_boxes.h"
#include "console/service_client.h"
#include "console/service_control.h"
#include "console/single_instance.h"
#include "console/tray_controller.h"
#include "console/update_applier.h"
#include "console/upgrade_dialog.h"
#include "common/logger.h"
#include "common/version.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

namespace {

constexpr int kStartProbeMs = 2000;
constexpr int kRefreshDelayMs = 600;

} // namespace

void raiseToForeground(QWidget* widget)
{
    if (!widget)
        return;
    widget->show();
    widget->raise();
    widget->activateWindow();
}

ServerShell::ServerShell(ServiceClient* client, SingleInstance* instance, QObject* parent)
    : QObject(parent)
    , client_(client)
    , instance_(instance)
{
    if (instance_)
        connect(instance_, &SingleInstance::anotherInstanceMessage, this, &ServerShell::onActivateRequest);
}

bool ServerShell::start()
{
    // A missing tray is logged and start-up goes on.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        Logger::log(Logger::Warn, QStringLiteral("System tray unavailable"));
    tray_ = new TrayController(client_, this);
    updater_ = new UpdateApplier(client_, this);
    tray_->setUpdateApplier(updater_);

    connect(updater_, &UpdateApplier::checkFinished, this, &ServerShell::onCheckFinished);
    connect(updater_, &UpdateApplier::webApplyRequested, updater_, [this] { updater_->showWindow(true); });
    connect(tray_, &TrayController::requestCheckUpdates, this, &ServerShell::checkUpdatesFromTray);
    connect(tray_, &TrayController::requestQuit, this, &ServerShell::quitConsole);
    connect(tray_, &TrayController::requestStartWindowsService, this, &ServerShell::startWindowsService);
    // The flag tells whether the click belongs to an update notice or to another balloon; clearing
    // it lets one notice open the window once.
    connect(tray_, &TrayController::balloonClicked, this, [this] {
        if (!updateBalloonPending_)
            return;
        updateBalloonPending_ = false;
        updater_->showWindow(false);
    });

    // The zero timer runs this once the event loop is turning. ensureNasService() can block for
    // about two seconds and open modal boxes, which would otherwise hold up start().
    QTimer::singleShot(0, this, [this] {
        if (tray_)
            tray_->ensureVisible();
        ensureNasService();
        if (updater_)
            updater_->startPolling();
        if (tray_)
            tray_->ensureVisible();
    });
    return true;
}

void ServerShell::runServiceRepair(const QString& argument)
{
    QString error;
    if (runRepairTool({argument}, nullptr, &error)) {
        // The repaired service may have a new address, so runtime.json is read again; the refresh
        // waits 600 ms to give the service time to come up.
        client_->reloadRuntime(QString());
        QTimer::singleShot(kRefreshDelayMs, client_, [this] { client_->refresh(JsonReplyCallback()); });
        return;
    }
    showWarning(nullptr, QStringLiteral("启动系统服务失败"),
                error.isEmpty() ? QStringLiteral("修复工具未能启动 KOVA") : error);
}

void ServerShell::ensureNasService()
{
    // The running check is reached only if the probe fails, so a service that runs but does not
    // answer within 2000 ms brings up no prompt.
    if (client_->probeHealthBlocking(kStartProbeMs) || isServiceRunning())
        return;
    const bool installed = isServiceInstalled();
    const QString text = installed
                             ? QStringLiteral("KOVA 系统服务当前未运行。是否用修复工具立即启动？")
                             : QStringLiteral("未注册 KOVA 系统服务。是否用修复工具注册并启动？（可能需要管理员授权）");
    if (!confirmServiceStart(nullptr, text))
        return;
    runServiceRepair(serviceStartArgument());
}

void ServerShell::startWindowsService()
{
    const bool installed = isServiceInstalled();
    const QString text = installed
                             ? QStringLiteral("是否用修复工具重新启动 KOVA 系统服务？")
                             : QStringLiteral("未注册 KOVA 系统服务。是否用修复工具注册并启动？（可能需要管理员授权）");
    if (!confirmServiceStart(nullptr, text))
        return;
    // A restart needs a service that is installed and registered for this data directory. One
    // installed for another directory gets --repair, as does a missing one.
    runServiceRepair(installed && isServiceRegisteredForDataDir() ? QStringLiteral("--restart")
                                                                  : QStringLiteral("--repair"));
}

void ServerShell::checkUpdates()
{
    if (updater_)
        updater_->showWindow(false);
}

void ServerShell::checkUpdatesFromTray() { checkUpdates(); }

void ServerShell::onCheckFinished(QJsonObject status)
{
    // An open upgrade window suppresses balloons, and the pending flag then stays as it was.
    if (!tray_ || !updater_ || updater_->isUpgradeWindowVisible())
        return;
    const QString error = status.value(QStringLiteral("error")).toString();
    const bool available = status.value(QStringLiteral("available")).toBool(false);
    const QString latest = status.value(QStringLiteral("latest")).toString();
    const QString title = QStringLiteral("检查更新");
    // Cleared first, so that a click on an error balloon, or on a stale one after a check that
    // found nothing, does not open the upgrade window.
    updateBalloonPending_ = false;
    if (!error.isEmpty()) {
        QString text = QStringLiteral("检查更新失败：%1").arg(updateErrorText(error));
        const QString detail = status.value(QStringLiteral("errorDetail")).toString().trimmed();
        if (!detail.isEmpty())
            text += QLatin1Char('\n') + detail;
        tray_->showBalloon(title, text, 6000);
    } else if (available) {
        QString text = QStringLiteral("发现新版本 %1（当前 %2）。可在托盘菜单中打开升级窗口。")
                           .arg(latest, QLatin1String(buildinfo::kVersion));
        const QString notes = status.value(QStringLiteral("notes")).toString().trimmed();
        if (!notes.isEmpty())
            text += QLatin1Char('\n') + notes;
        updateBalloonPending_ = true;
        tray_->showBalloon(title, text, 8000);
    }
}

void ServerShell::onActivateRequest(QString)
{
    // While the login dialog is open, a second start brings the modal window forward instead of
    // opening the web page.
    if (loginDialogOpen_) {
        if (QWidget* modal = QApplication::activeModalWidget())
            raiseToForeground(modal);
        return;
    }
    if (tray_) {
        tray_->ensureVisible();
        tray_->openWebUi();
    }
}

void ServerShell::openWeb()
{
    if (tray_)
        tray_->openWebUi();
}

void ServerShell::quitConsole()
{
    client_->logout(JsonReplyCallback());
    QCoreApplication::quit();
}

bool ServerShell::showLogin()
{
    if (!client_->token().isEmpty())
        return true;
    // exec() below runs its own event loop, so this can be called again while the dialog is open.
    // The inner call returns at once with the token state instead of opening a second dialog.
    if (loginDialogOpen_) {
        if (QWidget* modal = QApplication::activeModalWidget())
            raiseToForeground(modal);
        return !client_->token().isEmpty();
    }
    loginDialogOpen_ = true;
    bool accepted = false;
    {
        LoginDialog dialog(client_);
        accepted = dialog.exec() == QDialog::Accepted;
    }
    loginDialogOpen_ = false;
    // Acceptance alone is not enough: a token must be there too.
    if (accepted && !client_->token().isEmpty()) {
        if (tray_)
            tray_->refreshMenu();
        return true;
    }
    Logger::log(Logger::Info, QStringLiteral("Login cancelled; remaining in tray"));
    if (tray_)
        tray_->refreshMenu();
    return false;
}
