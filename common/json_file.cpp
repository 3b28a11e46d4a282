/*
 * Reads JSON files and, for state files, checks the content against a declared shape before
 * handing it on. readStateFile goes through readDocument, which parses the file and passes it to
 * shapeProblem, where an empty text means that the shape fits. membersProblem and recordsProblem
 * call each other, so nested record lists are checked as deep as the shapes declare. When the main
 * file does not load, its previous copy must pass the same checks before it is written back.
 */
#include "common/json_file.h"

#include "common/atomic_file.h"
#include "common/logger.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

// Text that does not parse and a top-level array both give false, and `*out` then keeps its old
// value.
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

QString jsonKindText(QJsonValue::Type type)
{
    switch (type) {
    case QJsonValue::Bool: return QStringLiteral("true or false");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a text");
    case QJsonValue::Array: return QStringLiteral("a list");
    case QJsonValue::Object: return QStringLiteral("an object");
    // Undefined ends here as well as Null.
    default: return QStringLiteral("null");
    }
}

namespace {

// Gives the first problem in the order of `shape.members`. Members the shape does not name are
// ignored, so extra ones do no harm.
QString membersProblem(const QJsonObject& object, const JsonShape& shape)
{
    for (const JsonMember& member : shape.members) {
        const QJsonValue value = object.value(QLatin1String(member.name));
        if (value.isUndefined()) {
            if (member.required)
                return QStringLiteral("\"%1\" is missing").arg(QLatin1String(member.name));
            continue;
        }
        // An explicit null is not an absent member: it fails here even for an optional member,
        // unless Null is the wanted type.
        if (value.type() != member.type)
            return QStringLiteral("\"%1\" is not %2").arg(QLatin1String(member.name), jsonKindText(member.type));
        if (member.records) {
            const QString inner = recordsProblem(value.toArray(), *member.records);
            if (!inner.isEmpty())
                return QStringLiteral("\"%1\": %2").arg(QLatin1String(member.name), inner);
        }
    }
    return QString();
}
} // namespace

QString recordsProblem(const QJsonArray& records, const JsonShape& shape)
{
    if (records.size() < shape.fewestRecords)
        return records.isEmpty() ? QStringLiteral("holds no record")
                                 : QStringLiteral("holds %1 record(s) of at least %2").arg(records.size()).arg(shape.fewestRecords);
    for (int i = 0; i < records.size(); ++i) {
        const QJsonValue record = records.at(i);
        // Records are counted from 1 in the text: a number at index 2 gives "record 3 is a number,
        // not an object".
        if (!record.isObject())
            return QStringLiteral("record %1 is %2, not an object").arg(i + 1).arg(jsonKindText(record.type()));
        const QString problem = membersProblem(record.toObject(), shape);
        if (!problem.isEmpty())
            return QStringLiteral("record %1: %2").arg(i + 1).arg(problem);
    }
    return QString();
}

QString shapeProblem(const QJsonDocument& document, const JsonShape& shape)
{
    if (shape.kind == JsonKind::Array)
        return document.isArray() ? recordsProblem(document.array(), shape) : QStringLiteral("not a JSON array");
    return document.isObject() ? membersProblem(document.object(), shape) : QStringLiteral("not a JSON object");
}

namespace {
// `*out` is set only on Loaded and `*reason` only on Damaged, so a missing file leaves both alone.
StateFileRead readDocument(const QString& path, const JsonShape& wanted, QJsonDocument* out, QString* reason)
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
    const QString problem = shapeProblem(doc, wanted);
    if (!problem.isEmpty()) {
        *reason = problem;
        return StateFileRead::Damaged;
    }
    *out = doc;
    return StateFileRead::Loaded;
}
} // namespace

StateFileRead readStateFile(const QString& path, const JsonShape& wanted, QJsonDocument* out, FileAccess access, QString* reason)
{
    // Collected locally because `reason` may be null, while the text is still needed for keeping
    // the file aside.
    QString why;
    const StateFileRead found = readDocument(path, wanted, out, &why);
    if (reason)
        *reason = why;
    if (found == StateFileRead::Loaded)
        return found;
    const QString previous = previousCopyPath(path);
    QString copyReason;
    QJsonDocument copy;
    // The copy is read into its own document, so `*out` stays untouched until the copy is
    // accepted.
    const StateFileRead kept = readDocument(previous, wanted, &copy, &copyReason);
    // A fresh file saved later must never replace a copy that cannot be read: it goes aside.
    if (kept == StateFileRead::Damaged)
        keepAsideBadFile(previous, copyReason);
    // Nothing may be written over a damaged file that could not be kept aside.
    if (found == StateFileRead::Damaged && keepAsideBadFile(path, why).isEmpty())
        return StateFileRead::Stuck;
    // With no good copy the first result stands. A damaged main file has been moved aside by now,
    // so the write below does not destroy it.
    if (kept != StateFileRead::Loaded)
        return found;
    QString error;
    // A failed write is only logged: the caller still gets the copy's content and Loaded.
    if (!writeFileAtomic(path, copy.toJson(QJsonDocument::Indented), &error, access))
        logError(QStringLiteral("Cannot write %1: %2").arg(path, error));
    logError(QStringLiteral("Using the previous good copy %1 in place of the %2 %3")
                 .arg(previous, found == StateFileRead::Missing ? QStringLiteral("missing") : QStringLiteral("damaged"), path));
    *out = copy;
    return StateFileRead::Loaded;
}
