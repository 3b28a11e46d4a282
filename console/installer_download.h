#pragma once
#include "server/net/https_client.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>


class QWidget;
class UpgradeDialog;

// The download runs on the system's own HTTPS client (httpsGet): it writes the body to the
// target file, refuses plain "http://" ("更新地址需要 https") and reports "已取消下载" when the
// cancel flag is set.

void bringToFront(QWidget* widget);
QString versionLabel();
QString formatByteSize(qint64 bytes);
QString updatesDirectory();
QString installerFileName(const QString& filename, const QString& url);
bool downloadInstaller(const QJsonObject& asset, const QString& path, UpgradeDialog* dialog, QString* messageOut);
bool verifyInstallerSha256(const QString& path, const QString& expected, QString* messageOut);
bool countdownBeforeInstall(UpgradeDialog* dialog);
bool launchInstallerElevated(const QString& path, QString* messageOut);
