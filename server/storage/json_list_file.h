#pragma once
#include <QJsonArray>
#include <QString>

// The small per-user list files: one JSON object whose `items` member holds an array.

// The `items` array; a missing file gives an empty array. A file that exists but
// cannot be read or parsed, or whose items are not entries (json_file.h), is kept aside
// first (ERROR), so the next write does not silently replace what it held; `keptAside`
// then tells so.
QJsonArray readJsonArrayFile(const QString& path, bool* keptAside = nullptr);

// Writes {"items": array} compact through a save-file; true when committed.
bool writeJsonArrayFile(const QString& path, const QJsonArray& items);

// Objects sorted by the string value of one member, greatest first.
QJsonArray sortByKeyDescending(const QJsonArray& items, const QString& key);
