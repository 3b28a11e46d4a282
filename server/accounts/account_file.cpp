#include "server/accounts/account_file.h"

#include "server/accounts/background_writer.h"
#include "common/atomic_file.h"
#include "common/logger.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

AccountFile::AccountFile(QString (*pathOf)(), OnBadFile onBadFile) : pathOf_(pathOf), onBadFile_(onBadFile) {}

AccountFile::ReadResult AccountFile::read(QJsonArray* out)
{
    *out = QJsonArray();
    const QString file = path();
    QFile input(file);
    if (!input.exists())
        return ReadResult::Missing;
    if (!input.open(QIODevice::ReadOnly)) {
        setAsideOrBlock(input.errorString());
        return ReadResult::Unopenable;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(input.readAll(), &error);
    input.close();
    if (!doc.isArray()) {
        setAsideOrBlock(error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("not a JSON array"));
        return ReadResult::Malformed;
    }
    *out = doc.array();
    return ReadResult::Loaded;
}

bool AccountFile::write(const QJsonArray& array)
{
    const QString file = path();
    if (writesBlocked_) {
        logError(QStringLiteral("Not saving %1: the unreadable file is still in its place").arg(file));
        return false;
    }
    QString error;
    if (!writeFileAtomic(file, QJsonDocument(array).toJson(QJsonDocument::Indented), &error,
                         FileAccess::Private)) {
        logError(QStringLiteral("Cannot write %1: %2").arg(file, error));
        return false;
    }
    return true;
}

bool AccountFile::post(BackgroundWriter& writer, std::function<QJsonArray()> records)
{
    const QString file = path();
    if (writesBlocked_) {
        logError(QStringLiteral("Not saving %1: the unreadable file is still in its place").arg(file));
        return false;
    }
    writer.post(
        file, [records = std::move(records)] { return QJsonDocument(records()).toJson(QJsonDocument::Indented); },
        FileAccess::Private);
    return true;
}

void AccountFile::setAsideOrBlock(const QString& reason)
{
    if (onBadFile_ == OnBadFile::LeaveInPlace) {
        logError(QStringLiteral("Cannot read %1 (%2); left in place").arg(path(), reason));
        writesBlocked_ = true;
        return;
    }
    writesBlocked_ = keepAsideBadFile(path(), reason).isEmpty();
}
