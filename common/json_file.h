#pragma once
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

// The JSON object a file holds; false when the file cannot be opened or holds no object.
bool readJsonObjectFile(const QString& path, QJsonObject* out);

enum class FileAccess;

// What readStateFile found, and what it wants.
enum class StateFileRead { Missing, Loaded, Damaged, Stuck };
enum class JsonKind { Array, Object };

// The JSON document of a state file, when it is of the `wanted` kind. A file that is missing or
// holds no such document comes back from its previous copy ("<path>.prev") when that one does:
// a damaged file is kept aside first, the copy is written in its place with `access`, and an
// ERROR line says so (Loaded then). Otherwise a damaged file is kept aside (Damaged) and a
// missing one stays missing; a damaged file that cannot be kept aside stays where it is and
// nothing may be saved over it (Stuck). A previous copy that cannot be read is kept aside, so
// that no fresh save replaces it. `*reason` says what was wrong with the file.
StateFileRead readStateFile(const QString& path, JsonKind wanted, QJsonDocument* out, FileAccess access,
                            QString* reason = nullptr);
