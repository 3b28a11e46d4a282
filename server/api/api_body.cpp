#include "server/api/api_body.h"

#include <QJsonDocument>
#include <QJsonParseError>

bool parseJsonObjectBody(const QByteArray& body, QJsonObject* object)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    if (object)
        *object = document.object();
    return true;
}

QJsonObject jsonObjectBody(const QByteArray& body)
{
    QJsonObject object;
    parseJsonObjectBody(body, &object);
    return object;
}

QString jsonText(const QJsonObject& object, const QString& key, const QString& fallback)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : fallback;
}
