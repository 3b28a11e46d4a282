#pragma once
#include <QJsonObject>
#include <QString>

// "/api/files/raw?path=" with the logical path percent-encoded byte by byte (also "/").
QString rawFileUrl(const QString& logicalPath);

// The answer that plays the original file.
QJsonObject basePlayAnswer(const QString& logicalPath);
