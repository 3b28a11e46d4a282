#include "common/json_file.h"

#include <QFile>
#include <QJsonDocument>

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
