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

bool bodyList(const QJsonObject& body, const QString& key, QJsonArray* list)
{
    if (!body.contains(key)) {
        *list = QJsonArray();
        return body.isEmpty();
    }
    const QJsonValue member = body.value(key);
    if (!member.isArray())
        return false;
    *list = member.toArray();
    return true;
}

bool listOrAbsent(const QJsonObject& object, const QString& key)
{
    return !object.contains(key) || object.value(key).isArray();
}
