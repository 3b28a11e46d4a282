#include "common/json_file.h"

#include "common/atomic_file.h"
#include "common/logger.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

bool readJsonObjectFile(const QString& path, QJsonObject* out)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject())
        return false;
    *out = doc.object();
    return true;
}

namespace {
StateFileRead readDocument(const QString& path, JsonKind wanted, QJsonDocument* out, QString* reason)
{
    QFile file(path);
    if (!file.exists())
        return StateFileRead::Missing;
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = file.errorString();
        return StateFileRead::Damaged;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError) {
        *reason = error.errorString();
        return StateFileRead::Damaged;
    }
    if (wanted == JsonKind::Array ? !doc.isArray() : !doc.isObject()) {
        *reason = wanted == JsonKind::Array ? QStringLiteral("not a JSON array") : QStringLiteral("not a JSON object");
        return StateFileRead::Damaged;
    }
    *out = doc;
    return StateFileRead::Loaded;
}
} // namespace

StateFileRead readStateFile(const QString& path, JsonKind wanted, QJsonDocument* out, FileAccess access, QString* reason)
{
    QString why;
    const StateFileRead found = readDocument(path, wanted, out, &why);
    if (reason)
        *reason = why;
    if (found == StateFileRead::Loaded)
        return found;
    const QString previous = previousCopyPath(path);
    QString copyReason;
    QJsonDocument copy;
    const StateFileRead kept = readDocument(previous, wanted, &copy, &copyReason);
    // A fresh file saved later must never replace a copy that cannot be read: it goes aside.
    if (kept == StateFileRead::Damaged)
        keepAsideBadFile(previous, copyReason);
    // Nothing may be written over a damaged file that could not be kept aside.
    if (found == StateFileRead::Damaged && keepAsideBadFile(path, why).isEmpty())
        return StateFileRead::Stuck;
    if (kept != StateFileRead::Loaded)
        return found;
    QString error;
    if (!writeFileAtomic(path, copy.toJson(QJsonDocument::Indented), &error, access))
        logError(QStringLiteral("Cannot write %1: %2").arg(path, error));
    logError(QStringLiteral("Using the previous good copy %1 in place of the %2 %3")
                 .arg(previous, found == StateFileRead::Missing ? QStringLiteral("missing") : QStringLiteral("damaged"), path));
    *out = copy;
    return StateFileRead::Loaded;
}
