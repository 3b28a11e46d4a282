/*
 * Keeps one remembered login as a JSON file in the per-user data folder. Saving scrambles the
 * password's UTF-8 bytes and stores them as Base64 beside the user name and a remember flag;
 * loading reverses these steps and hands out both values or neither. Clearing deletes the file, so
 * the next load finds nothing to open.
 */
#include "console/credentials.h"

#include "common/atomic_file.h"
#include "common/logger.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

namespace {

// Passwords already on disk can be read back only with the key that wrote them.
const QByteArray kScrambleKey = QByteArrayLiteral("TEMO-Bridge-Lock-k3");

// XOR with a repeating key is its own inverse, so both directions share this function. The length
// never changes, and empty input stays empty.
QByteArray xorWithKey(QByteArray bytes)
{
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ kScrambleKey[i % kScrambleKey.size()]);
    return bytes;
}

} // namespace

QString credentialsFilePath()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QDir().mkpath(dir);
    return QDir(dir).filePath(QStringLiteral("credentials.json"));
}

// XORed bytes need not be valid UTF-8; Base64 makes them plain ASCII that a JSON string can hold.
QByteArray scramblePassword(const QByteArray& password) { return xorWithKey(password).toBase64(); }

QByteArray unscramblePassword(const QByteArray& base64) { return xorWithKey(QByteArray::fromBase64(base64)); }

// The outputs are assigned after the last check, so on false the caller's strings are unchanged.
bool loadSavedCredentials(QString* user, QString* password)
{
    QFile file(credentialsFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return false;
    const QJsonObject object = document.object();
    if (!object.value(QStringLiteral("remember")).toBool(false))
        return false;
    const QString u = object.value(QStringLiteral("username")).toString();
    const QByteArray p = unscramblePassword(object.value(QStringLiteral("password")).toString().toUtf8());
    if (u.isEmpty() || p.isEmpty())
        return false;
    *user = u;
    *password = QString::fromUtf8(p);
    return true;
}

bool saveCredentials(const QString& user, const QString& password)
{
    const QString path = credentialsFilePath();
    const QJsonObject object{{QStringLiteral("password"), QString::fromLatin1(scramblePassword(password.toUtf8()))},
                             {QStringLiteral("remember"), true},
                             {QStringLiteral("username"), user}};
    // Written aside and renamed into place, readable by its owner only.
    QString error;
    if (!writeFileAtomic(path, QJsonDocument(object).toJson(QJsonDocument::Indented), &error, FileAccess::Private)) {
        Logger::log(Logger::Error, QStringLiteral("Cannot write credentials: %1 (%2)").arg(path, error));
        return false;
    }
    Logger::log(Logger::Info, QStringLiteral("Saved remember-password credentials for %1").arg(user));
    return true;
}

void clearSavedCredentials()
{
    const QString path = credentialsFilePath();
    if (QFile::exists(path))
        QFile::remove(path);
    Logger::log(Logger::Info, QStringLiteral("Cleared saved admin credentials"));
}
