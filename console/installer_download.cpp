/*
 * Takes an installer from its manifest entry to a running setup: choose a file name, download to
 * it, compare the SHA-256, count down in the dialog, launch with elevation. The functions share no
 * state beyond the path and the dialog, so the caller sets the order. Download and countdown run a
 * local event loop, which keeps the dialog responsive and lets its rejection cancel them.
 * Download, check and launch return false with a text for the user, and messageOut may be null.
 */
#include "console/installer_download.h"

#include "console/upgrade_dialog.h"
#include "platform/elevated_launch.h"
#include "platform/machine_state.h"
#include "common/logger.h"
#include "common/version.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <system_error>
#include <thread>

namespace {

const char kUserAgent[] = "LUMO-Console";
constexpr int kDownloadTimeoutMs = 60000;
constexpr int kCountdownSeconds = 3;
constexpr int kMinimumInstallerName = 8;
const char kFallbackInstallerName[] = "KOVA-Server-Setup.exe";

void setMessage(QString* messageOut, const QString& text)
{
    if (messageOut)
        *messageOut = text;
}

} // namespace

void bringToFront(QWidget* widget)
{
    if (!widget)
        return;
    // show() alone would leave a minimized window minimized, so that state is undone with
    // showNormal().
    if (widget->isMinimized())
        widget->showNormal();
    else
        widget->show();
    widget->raise();
    widget->activateWindow();
}

QString versionLabel()
{
    return QStringLiteral("Ver:%1(%2)").arg(QLatin1String(buildinfo::kVersion), QLatin1String(buildinfo::kGitHash));
}

QString formatByteSize(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes >= 1048576)
        return QStringLiteral("%1 MB").arg(static_cast<double>(bytes) / 1048576.0, 0, 'f', 1);
    return QStringLiteral("%1 KB").arg(static_cast<double>(bytes) / 1024.0, 0, 'f', 1);
}

QString updatesDirectory()
{
    const QString dir = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                            .filePath(QStringLiteral("LUMO/updates"));
    QDir().mkpath(dir);
    return dir;
}

QString installerFileName(const QString& filename, const QString& url)
{
    QString name = filename.trimmed();
    if (name.isEmpty()) {
        // Taking only the path drops a query, so a path of /files/Setup.exe followed by ?id=1
        // still yields "Setup.exe".
        const QString path = QUrl(url, QUrl::TolerantMode).path(QUrl::FullyDecoded);
        name = path.section(QLatin1Char('/'), -1);
    }
    // Slashes and backslashes are replaced too, so the result is a single name that cannot lead
    // into another directory. "Setup v2" becomes "Setup_v2.exe" once the ending is added.
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
    if (!name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        name += QLatin1String(".exe");
    // The length includes ".exe", so at least four characters must precede it: "abcd.exe" has 8
    // and is kept, while "abc.exe" has 7 and gives way to the fallback.
    if (name.size() < kMinimumInstallerName)
        return QLatin1String(kFallbackInstallerName);
    return name;
}

bool downloadInstaller(const QJsonObject& asset, const QString& path, UpgradeDialog* dialog, QString* messageOut)
{
    QString url = asset.value(QStringLiteral("url")).toString().trimmed();
    if (url.isEmpty()) {
        setMessage(messageOut, QStringLiteral("清单未提供下载地址"));
        return false;
    }
    // An address without a scheme gets https. One that says http is passed on as it is, for
    // httpsGet to refuse.
    if (!url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) &&
        !url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        url.prepend(QLatin1String("https://"));

    QFile::remove(path);
    HttpResult result;
    std::atomic<bool> cancel{false};
    QEventLoop loop;
    // Every connection and queued call of this download hangs on `guard`, so none
    // outlives the call, whatever the dialog does later.
    QObject guard;
    QObject::connect(dialog, &QDialog::rejected, &guard, [&cancel] { cancel = true; });

    // httpsGet runs on the worker thread, and widgets may be touched only on the GUI thread. The
    // call is therefore queued to the thread that owns `guard`.
    const auto progress = [&guard, dialog](qint64 received, qint64 total) {
        QMetaObject::invokeMethod(&guard, [dialog, received, total] { dialog->setDownloadProgress(received, total); },
                                  Qt::QueuedConnection);
    };
    std::thread worker;
    // A non-zero injected failure takes the same path as a thread that the system cannot create.
    bool started = platform::MachineState::injectedFailure("CreateThread") == 0;
    if (started) {
        try {
            worker = std::thread([&] {
                result = httpsGet(QUrl(url), path, QLatin1String(kUserAgent), kDownloadTimeoutMs, &cancel, progress);
                // Queued, because a fast download can finish before loop.exec() begins. The event
                // then waits and ends the loop once it runs, where a direct quit would be lost.
                QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
            });
        } catch (const std::system_error&) {
            started = false;
        }
    }
    if (!started) {
        QFile::remove(path);
        setMessage(messageOut, QStringLiteral("下载失败"));
        return false;
    }
    // Rejecting the dialog only sets `cancel`; the loop goes on until httpsGet returns. The join
    // must come before `result` is read and before the locals that the worker holds by reference
    // go away.
    loop.exec();
    worker.join();

    if (!result.ok) {
        QFile::remove(path);
        if (!result.error.isEmpty())
            setMessage(messageOut, result.error);
        else
            setMessage(messageOut, cancel ? QStringLiteral("已取消下载") : QStringLiteral("下载失败"));
        return false;
    }
    // JSON numbers are doubles, hence the cast. A missing size reads as 0, which skips the
    // comparison.
    const qint64 expected = static_cast<qint64>(asset.value(QStringLiteral("size")).toDouble());
    if (expected > 0 && QFileInfo(path).size() != expected) {
        QFile::remove(path);
        setMessage(messageOut, QStringLiteral("下载大小与清单不符"));
        return false;
    }
    return true;
}

bool verifyInstallerSha256(const QString& path, const QString& expected, QString* messageOut)
{
    // toHex() below writes lowercase, so the expected text is lowered to match. An empty checksum
    // counts as a failure, not as permission to skip the check.
    const QString want = expected.trimmed().toLower();
    if (want.isEmpty()) {
        setMessage(messageOut, QStringLiteral("清单缺少 SHA256"));
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setMessage(messageOut, QStringLiteral("无法读取安装包"));
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) {
        setMessage(messageOut, QStringLiteral("无法计算校验和"));
        return false;
    }
    const QString got = QString::fromLatin1(hash.result().toHex());
    if (got != want) {
        setMessage(messageOut, QStringLiteral("安装包校验失败"));
        Logger::log(Logger::Warn, QStringLiteral("Installer sha256 mismatch got=%1 want=%2").arg(got, want));
        return false;
    }
    return true;
}

// Returns true when the countdown runs out and false when the dialog is rejected meanwhile. With 3
// seconds, "3" shows at once, "2" and "1" follow on the first two ticks, and the third tick ends
// the loop.
bool countdownBeforeInstall(UpgradeDialog* dialog)
{
    dialog->setProgressFull();
    QEventLoop loop;
    bool cancelled = false;
    QObject guard; // the connections end with the call
    QObject::connect(dialog, &QDialog::rejected, &guard, [&] {
        cancelled = true;
        loop.quit();
    });
    int seconds = kCountdownSeconds;
    const auto text = [](int n) { return QStringLiteral("下载完成，%1 秒后开始安装。").arg(n); };
    dialog->setProgressText(text(seconds));
    QTimer timer;
    timer.setInterval(1000);
    QObject::connect(&timer, &QTimer::timeout, &guard, [&] {
        --seconds;
        if (seconds < 1)
            loop.quit();
        else
            dialog->setProgressText(text(seconds));
    });
    timer.start();
    loop.exec();
    return !cancelled;
}

bool launchInstallerElevated(const QString& path, QString* messageOut)
{
    int pid = 0;
    const unsigned code = platform::shellExecuteElevated(QDir::toNativeSeparators(path).toStdString(), "/AUTO",
                                                         platform::kSwShowNormal, &pid);
    // Zero means the installer was started. A declined elevation prompt gets its own text, and
    // other codes are shown as numbers.
    if (code == 0)
        return true;
    setMessage(messageOut, code == platform::kErrorCancelled ? QStringLiteral("已取消管理员授权")
                                                             : QStringLiteral("无法启动安装程序（Win32 %1）").arg(code));
    return false;
}
