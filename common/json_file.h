#pragma once
#include <QJsonObject>
#include <QString>

// The JSON object a file holds; false when the file cannot be opened or holds no object.
bool readJsonObjectFile(const QString& path, QJsonObject* out);
