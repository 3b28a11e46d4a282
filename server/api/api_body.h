#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Reading JSON request bodies the one way every endpoint does.

// True when the body is one JSON document holding an object; an empty body, invalid JSON
// and an array are not.
bool parseJsonObjectBody(const QByteArray& body, QJsonObject* object);

// The body's object, or an empty one when the body is not an object: for endpoints that read
// every member with a default.
QJsonObject jsonObjectBody(const QByteArray& body);

// The member as text; a missing member or one that is not a JSON string gives `fallback`.
QString jsonText(const QJsonObject& object, const QString& key, const QString& fallback = QString());
