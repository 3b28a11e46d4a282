#include "server/accounts/account_file.h"

#include "server/app/atomic_file.h"
#include "server/app/logger.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

AccountFile::AccountFile(QString (*pathOf)()) : pathOf_(pathOf) {}

AccountFile::ReadResult AccountFile::read(QJsonArray* out)
{
    *out = QJsonArray();
    const QString file = path();
    QFile input(file);
    if (!input.exists())
        return ReadResult::Missing;
    if (!input.open(QIODevice::ReadOnly)) {
        keepAside(input.errorString());
        return ReadResult::Unopenable;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(input.readAll(), &error);
    input.close();
    if (!doc.isArray()) {
        keepAside(error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("not a JSON array"));
        return ReadResult::Malformed;
    }
    *out = doc.array();
    return ReadResult::Loaded;
}

bool AccountFile::write(const QJsonArray& array)
{
    const QString file = path();
    if (writesBlocked_) {
        logError(QStringLiteral("Not saving %1: the unreadable file could not be kept aside").arg(file));
        return false;
    }
    QString error;
    if (!writeFileAtomic(file, QJsonDocument(array).toJson(QJsonDocument::Indented), &error)) {
        logError(QStringLiteral("Cannot write %1: %2").arg(file, error));
        return false;
    }
    return true;
}

void AccountFile::keepAside(const QString& reason)
{
    writesBlocked_ = keepAsideBadFile(path(), reason).isEmpty();
}
