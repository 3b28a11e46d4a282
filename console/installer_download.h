#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <functional>

class QWidget;
class UpgradeDialog;

// The outcome of one HTTPS transfer.
struct HttpResult {
    bool ok = false;
    int status = 0;
    QByteArray body;
    QString error;
};

using DownloadProgress = std::function<void(qint64 received, qint64 total)>;

// The HTTPS client the download runs on, called on the worker thread: it writes the body
// to `targetPath`, refuses plain "http://" ("更新地址需要 https"), and reports
// "已取消下载" when `cancel` becomes true. Replaceable for tests.
using InstallerFetch = std::function<HttpResult(const QString& url, const QString& targetPath,
                                                const QString& userAgent, int timeoutMs,
                                                std::atomic<bool>* cancel, const DownloadProgress& progress)>;
void setInstallerFetch(InstallerFetch fetch); // empty: the built-in client
HttpResult fetchInstaller(const QString& url, const QString& targetPath, const QString& userAgent, int timeoutMs,
                          std::atomic<bool>* cancel, const DownloadProgress& progress);

void bringToFront(QWidget* widget);
QString versionLabel();
QString formatByteSize(qint64 bytes);
QString updatesDirectory();
QString installerFileName(const QString& filename, const QString& url);
bool downloadInstaller(const QJsonObject& asset, const QString& path, UpgradeDialog* dialog, QString* messageOut);
bool verifyInstallerSha256(const QString& path, const QString& expected, QString* messageOut);
bool countdownBeforeInstall(UpgradeDialog* dialog);
bool launchInstallerElevated(const QString& path, QString* messageOut);
