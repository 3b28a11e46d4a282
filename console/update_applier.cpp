/*
 * Drives an update from the service's status replies to a launched installer. Replies enter
 * onCheckReply(), which fetches again while a check runs, and end in applyStatus(), which emits
 * the signals and picks the next poll interval. A check started by showWindow() also emits
 * checkFinished, which fills the window; downloadAndInstall() then runs on a click or at once.
 * repollCount_ is -1 outside a check sequence, and busy_ is true from download to launch; both
 * hold back polling.
 */
#include "console/update_applier.h"

#include "console/installer_download.h"
#include "console/service_client.h"
#include "console/upgrade_dialog.h"
#include "common/logger.h"
#include "common/version.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTimer>

namespace {

constexpr int kSlowPollMs = 15000;
constexpr int kFastPollMs = 2000;
constexpr int kFirstCheckMs = 5000;
// 150 repolls at 200 ms limit a check sequence to about 30 seconds, plus the time the replies
// take.
constexpr int kRepollMs = 200;
constexpr int kMaxRepolls = 150;

// A missing key or a value of another type reads as an empty string here and as false in flag(),
// so the JSON string "true" does not count as set.
QString str(const QJsonObject& object, const char* key) { return object.value(QLatin1String(key)).toString(); }
bool flag(const QJsonObject& object, const char* key) { return object.value(QLatin1String(key)).toBool(); }

} // namespace

// A code outside the table comes back unchanged, which lets free error text from a failed request
// reach the window as it is.
QString updateErrorText(const QString& code)
{
    static const QHash<QString, QString> texts = {
        {QStringLiteral("manifest_url_empty"), QStringLiteral("无法确定更新清单地址。")},
        {QStringLiteral("manifest_fetch_failed"), QStringLiteral("无法下载更新清单，请检查网络或清单地址。")},
        {QStringLiteral("manifest_invalid"), QStringLiteral("更新清单格式无效。")},
        {QStringLiteral("check_failed"), QStringLiteral("检查更新失败。")},
        {QStringLiteral("asset_url_empty"), QStringLiteral("清单未提供下载地址。")},
        {QStringLiteral("asset_sha256_missing"), QStringLiteral("清单缺少 SHA256，无法校验安装包。")},
    };
    return texts.value(code, code);
}

UpdateApplier::UpdateApplier(ServiceClient* client, QObject* parent)
    : QObject(parent)
    , client_(client)
{
    pollTimer_ = new QTimer(this);
    pollTimer_->setInterval(kSlowPollMs);
    connect(pollTimer_, &QTimer::timeout, this, &UpdateApplier::pollTick);
    // Sender and receiver are the same object, so the slot runs inside the emit in applyStatus():
    // after lastStatus_ is stored, before notifications and web requests are handled.
    connect(this, &UpdateApplier::checkFinished, this, &UpdateApplier::onWindowCheckFinished);
}

// The first call waits 5 seconds, requests a check and only then starts the timer. Once the timer
// runs, a call fetches the status at once, unless an installation or a check sequence is under
// way.
void UpdateApplier::startPolling()
{
    const auto reply = [this](bool ok, const QJsonObject& status, const QString& error) {
        onCheckReply(ok, status, error);
    };
    if (pollTimer_->isActive()) {
        if (!busy_ && repollCount_ < 0)
            client_->fetchUpdateStatus(reply);
        return;
    }
    QTimer::singleShot(kFirstCheckMs, this, [this, reply] {
        if (!busy_ && repollCount_ < 0) {
            repollCount_ = 0;
            userCheckPending_ = false;
            client_->requestUpdateCheck(reply);
        }
        if (!pollTimer_->isActive())
            pollTimer_->start();
    });
}

void UpdateApplier::pollTick()
{
    // A poll reply landing inside a check sequence would end it early or start a second chain of
    // repolls.
    if (busy_ || repollCount_ >= 0)
        return;
    client_->fetchUpdateStatus(
        [this](bool ok, const QJsonObject& status, const QString& error) { onCheckReply(ok, status, error); });
}

// Within a sequence, replies that still say checking raise the count from 0 to 150; the next such
// reply falls through to applyStatus() and is reported as a timeout. At -1 a reply goes straight
// through.
void UpdateApplier::onCheckReply(bool ok, const QJsonObject& status, const QString& error)
{
    if (ok && repollCount_ >= 0 && flag(status, "checking") && repollCount_ < kMaxRepolls) {
        ++repollCount_;
        QTimer::singleShot(kRepollMs, this, [this] {
            client_->fetchUpdateStatus(
                [this](bool ok2, const QJsonObject& status2, const QString& error2) { onCheckReply(ok2, status2, error2); });
        });
        return;
    }
    applyStatus(ok, status, error);
}

void UpdateApplier::applyStatus(bool ok, const QJsonObject& reply, const QString& error)
{
    // Read and reset before any signal is emitted, so that a slot calling showWindow() does not
    // have its new check state wiped afterwards.
    const bool endsUserCheck = userCheckPending_;
    userCheckPending_ = false;
    repollCount_ = -1;
    QJsonObject status = reply;
    if (!ok) {
        // The reply's own error wins, then the request's error, then the generic code. lastStatus_
        // is left alone, so a passing failure does not lose the asset needed for installing.
        if (str(status, "error").isEmpty())
            status.insert(QStringLiteral("error"), error.isEmpty() ? QStringLiteral("check_failed") : error);
        if (str(status, "checkedAt").isEmpty())
            status.insert(QStringLiteral("checkedAt"), QStringLiteral("failed"));
    } else if (flag(status, "checking")) {
        status.insert(QStringLiteral("error"), QStringLiteral("check_failed"));
        status.insert(QStringLiteral("errorDetail"), QStringLiteral("检查更新超时"));
    } else {
        lastStatus_ = reply;
    }
    emit statusChanged(status);
    if (endsUserCheck)
        emit checkFinished(status);

    // An available update is polled every 2 seconds with the same version in the reply;
    // remembering that version announces it once.
    const QString latest = str(status, "latest");
    if (flag(status, "available") && !latest.isEmpty() && latest != lastNotifiedLatest_) {
        lastNotifiedLatest_ = latest;
        emit notifyAvailable(latest, str(status, "notes"));
    }
    if (flag(status, "applyRequested") && flag(status, "available"))
        takeWebApplyRequest();
    else
        webApplyHandled_ = false;
    pollTimer_->setInterval(flag(status, "available") || flag(status, "applyRequested") ? kFastPollMs : kSlowPollMs);
}

void UpdateApplier::takeWebApplyRequest()
{
    // The request can show up in several polls before the service clears it. This flag makes it
    // act once and is released by a status that no longer carries it.
    if (webApplyHandled_)
        return;
    webApplyHandled_ = true;
    client_->setUpdateApplyRequested(false, [this](bool ok, const QJsonObject& status, const QString&) {
        onApplyAck(ok, status);
    });
    // A visible window takes the request over: a running installation is just raised, an idle
    // window starts the download, and one still waiting for its check installs when the result
    // arrives.
    if (window_ && window_->isVisible()) {
        if (busy_)
            bringToFront(window_);
        else if (!awaitingCheck_)
            QTimer::singleShot(0, this, &UpdateApplier::onWindowDownloadClicked);
        else
            autoApply_ = true;
        return;
    }
    // showWindow() overwrites this with its argument, so a handler of the signal has to pass true
    // to install without a click.
    autoApply_ = true;
    emit webApplyRequested();
}

void UpdateApplier::onApplyAck(bool ok, const QJsonObject& status)
{
    if (!ok)
        return;
    lastStatus_ = status;
    if (!flag(status, "applyRequested"))
        webApplyHandled_ = false;
    emit statusChanged(status);
}

void UpdateApplier::showWindow(bool autoApply)
{
    autoApply_ = autoApply;
    // No check starts during an installation, because its result page would replace the download
    // page.
    if (busy_) {
        autoApply_ = false;
        ensureWindow();
        bringToFront(window_);
        return;
    }
    ensureWindow();
    awaitingCheck_ = true;
    window_->showChecking();
    bringToFront(window_);
    repollCount_ = 0;
    userCheckPending_ = true;
    client_->requestUpdateCheck(
        [this](bool ok, const QJsonObject& status, const QString& error) { onCheckReply(ok, status, error); });
}

bool UpdateApplier::isUpgradeWindowVisible() const { return window_ && window_->isVisible(); }

void UpdateApplier::ensureWindow()
{
    if (window_)
        return;
    window_ = new UpgradeDialog;
    // Closing this window must not count as closing the last one and end the application. It is
    // also kept after closing, so the next showWindow() reuses it.
    window_->setAttribute(Qt::WA_QuitOnClose, false);
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    connect(window_->primaryButton(), &QPushButton::clicked, this, &UpdateApplier::onWindowDownloadClicked);
    connect(window_, &QDialog::finished, this, [this] {
        awaitingCheck_ = false;
        if (!busy_)
            client_->setUpdateApplyRequested(false, [this](bool ok, const QJsonObject& status, const QString&) {
                onApplyAck(ok, status);
            });
    });
    connect(window_, &QObject::destroyed, this, [this] { awaitingCheck_ = false; });
}

void UpdateApplier::onWindowCheckFinished(QJsonObject status)
{
    if (!awaitingCheck_ || !window_)
        return;
    awaitingCheck_ = false;
    const bool install = autoApply_;
    autoApply_ = false;
    const QString error = str(status, "error");
    if (!error.isEmpty()) {
        QString text = QStringLiteral("检查更新失败：%1").arg(updateErrorText(error));
        const QString detail = str(status, "errorDetail").trimmed();
        if (!detail.isEmpty())
            text += QLatin1Char('\n') + detail;
        window_->showCheckFailed(text);
        bringToFront(window_);
    } else if (flag(status, "available")) {
        if (install) {
            bringToFront(window_);
            // Queued, because applyStatus() is still on the stack and should finish before the
            // download starts.
            QTimer::singleShot(0, this, &UpdateApplier::onWindowDownloadClicked);
        } else {
            window_->showAvailable(str(status, "latest"), QLatin1String(buildinfo::kVersion),
                                   str(status, "notes").trimmed());
            bringToFront(window_);
        }
    } else {
        window_->showUpToDate(versionLabel());
        bringToFront(window_);
    }
}

void UpdateApplier::showOfferAgain()
{
    window_->showAvailable(str(lastStatus_, "latest"), QLatin1String(buildinfo::kVersion),
                           str(lastStatus_, "notes").trimmed());
}

void UpdateApplier::onWindowDownloadClicked()
{
    if (!window_)
        return;
    // downloadAndInstall() processes events, during which the window can be closed or destroyed;
    // the QPointer then turns null.
    QPointer<UpgradeDialog> window = window_;
    QString message;
    if (downloadAndInstall(window, &message)) {
        if (window)
            window->accept();
        return;
    }
    if (!window || !window->isVisible())
        return;
    // Cancellation is recognised by this word in the message, so the default text set in
    // downloadAndInstall() must keep it for the offer to return.
    if (message.contains(QStringLiteral("取消")))
        showOfferAgain();
    else
        window->showFailed(message.isEmpty() ? QStringLiteral("无法启动升级") : message);
}

bool UpdateApplier::downloadAndInstall(UpgradeDialog* window, QString* messageOut)
{
    if (busy_) {
        *messageOut = QStringLiteral("升级正在进行");
        return false;
    }
    // A separate copy: replies handled during the steps below may replace lastStatus_ without
    // changing the asset being installed.
    const QJsonObject asset = lastStatus_.value(QStringLiteral("asset")).toObject();
    const QString url = str(asset, "url").trimmed();
    if (url.isEmpty()) {
        *messageOut = QStringLiteral("清单未提供下载地址，请手动运行安装包");
        return false;
    }
    const QString path = QDir(updatesDirectory()).filePath(installerFileName(str(asset, "filename"), url));
    busy_ = true;
    window->showDownloading();
    bringToFront(window);

    bool ok = downloadInstaller(asset, path, window, messageOut);
    if (ok) {
        window->setProgressText(QStringLiteral("正在校验安装包。"));
        QCoreApplication::processEvents();
        ok = verifyInstallerSha256(path, str(asset, "sha256"), messageOut);
    }
    if (ok)
        ok = countdownBeforeInstall(window);
    // Failure or cancellation in download, hash check or countdown deletes the file. A step that
    // leaves no message is treated as cancelled.
    if (!ok) {
        QFile::remove(path);
        busy_ = false;
        if (messageOut->isEmpty())
            *messageOut = QStringLiteral("已取消下载");
        return false;
    }
    client_->setUpdateApplyRequested(false, [this](bool ok2, const QJsonObject& status, const QString&) {
        onApplyAck(ok2, status);
    });
    const bool launched = launchInstallerElevated(path, messageOut);
    busy_ = false;
    if (launched)
        Logger::log(Logger::Info, QStringLiteral("Launched installer %1 /AUTO").arg(path));
    return launched;
}
