#pragma once
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// Each user's photo collections live in <data>/photos/collections/<safe user>.json as
// {"items": [{"id", "name", "paths", "rev"}, ...]}.

// Trimmed, path characters replaced by "_", leading dots dropped, "user" when empty, 80 characters.
QString safeCollectionUser(const QString& user);
// The file's path; makes the folder on every call.
QString collectionsFilePath(const QString& user);
// The stored array; empty when the file is missing or unusable. `damaged` tells whether a file
// exists that cannot be read or parsed.
QJsonArray readCollections(const QString& user, bool* damaged = nullptr);
bool writeCollections(const QString& user, const QJsonArray& items);
QJsonObject collectionItemJson(const QString& id, const QString& name, const QJsonArray& paths, qint32 rev);
