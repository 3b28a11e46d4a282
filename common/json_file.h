#pragma once
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVector>

// The JSON object a file holds; false when the file cannot be opened or holds no object.
bool readJsonObjectFile(const QString& path, QJsonObject* out);

enum class FileAccess;

// What readStateFile found, and what it wants.
enum class StateFileRead { Missing, Loaded, Damaged, Stuck };
enum class JsonKind { Array, Object };

struct JsonShape;

// One member of a record: when present its value is of `type`; a required one must be there.
// An array member may name the shape its records take (`records`).
struct JsonMember {
    const char* name;
    QJsonValue::Type type;
    bool required = false;
    const JsonShape* records = nullptr;
};

// What a state file holds: an object with these members, or an array of records, each an object
// with these members and at least `fewestRecords` of them. A file of another shape is damaged as
// much as one that does not parse: the loaders take only what they wrote, never a default made up
// in place of a record they cannot read.
struct JsonShape {
    JsonKind kind;
    QVector<JsonMember> members;
    int fewestRecords = 0;
};

// How a kind of JSON value is named in log lines: "a text", "a number", "true or false"...
QString jsonKindText(QJsonValue::Type type);

// Why the document is not of the shape; empty when it is.
QString shapeProblem(const QJsonDocument& document, const JsonShape& shape);
QString recordsProblem(const QJsonArray& records, const JsonShape& shape);

// The JSON document of a state file, when it is of the `wanted` shape. A file that is missing or
// holds no such document comes back from its previous copy ("<path>.prev") when that one does:
// a damaged file is kept aside first, the copy is written in its place with `access`, and an
// ERROR line says so (Loaded then). Otherwise a damaged file is kept aside (Damaged) and a
// missing one stays missing; a damaged file that cannot be kept aside stays where it is and
// nothing may be saved over it (Stuck). A previous copy that cannot be read is kept aside, so
// that no fresh save replaces it. `*reason` says what was wrong with the file.
StateFileRead readStateFile(const QString& path, const JsonShape& wanted, QJsonDocument* out, FileAccess access,
                            QString* reason = nullptr);
