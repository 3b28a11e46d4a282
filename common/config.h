#pragma once
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// The whole configuration: built-in defaults overlaid with lumo.json, one object per process.
namespace Config {

// The process-wide object, loaded, changed and read on the Qt thread. Its state is
// published for current() by load and save, by every call of root() there, and once more
// when the Qt thread is back in its event loop.
QJsonObject& root();
// A copy of the process-wide object that is safe to take on any thread: on the Qt thread the
// object itself, elsewhere its state as last published. Pool jobs read through this.
QJsonObject current();
QJsonObject defaults();
QJsonObject builtinDefaults(); // the same object built in code
bool load(QJsonObject& config);
// On failure `error` gets saveFailureText (atomic_file.h) with the cause.
bool save(const QJsonObject& config, QString* error = nullptr);
QJsonObject snapshot(const QJsonObject& config);

QString serverName(const QJsonObject& config);
quint16 httpPort(const QJsonObject& config);
quint16 httpLanPort(const QJsonObject& config);
QString bindAddress(const QJsonObject& config);
QString storageRoot(const QJsonObject& config);
// The administrator made on a first start, and its published password.
QString defaultAdminUser(const QJsonObject& config);
QString defaultAdminPassword(const QJsonObject& config);

QJsonObject smbSection(const QJsonObject& config);
QJsonObject webdavSection(const QJsonObject& config);
QJsonObject syncSection(const QJsonObject& config);
QJsonObject securitySection(const QJsonObject& config);
QJsonObject duckdnsSection(const QJsonObject& config);
QJsonObject tlsSection(const QJsonObject& config);
bool tlsEnabled(const QJsonObject& config);
QJsonObject mediaSection(const QJsonObject& config);
QJsonObject updatesSection(const QJsonObject& config);
QJsonArray httpSites(const QJsonObject& config);
QString defaultManifestUrl();

bool autostartEnabled(const QJsonObject& config, const QString& serviceId);
bool setAutostart(QJsonObject& config, const QString& serviceId, bool enabled, QString* error = nullptr);

} // namespace Config

void jsonInsert(QJsonObject& object, const QString& key, const QJsonValue& value);
