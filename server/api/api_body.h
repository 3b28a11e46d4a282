#pragma once
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// Reading JSON request bodies the one way every endpoint does.

// True when the body is one JSON document holding an object; an empty body, invalid JSON
// and an array are not.
bool parseJsonObjectBody(const QByteArray& body, QJsonObject* object);

// The body's object, or an empty one when the body is not an object: the lenient reading of
// every route that does not answer "invalid_json" (sign-in, pairing completion, settings, the
// folder browser, shares, users, groups and orphans do). Each such route then finds its members
// missing and answers as for {}.
QJsonObject jsonObjectBody(const QByteArray& body);

// The member as text; a missing member or one that is not a JSON string gives `fallback`.
QString jsonText(const QJsonObject& object, const QString& key, const QString& fallback = QString());

// The list a body that replaces a whole list carries under `key`. {} is the empty list; a
// member that is no array, or a body that holds other members but not this one (one record
// sent where the list belongs), gives false: read as an empty list it would wipe every entry.
bool bodyList(const QJsonObject& body, const QString& key, QJsonArray* list);

// False when the member is present and is no JSON array: a change that would otherwise read
// it as an empty list.
bool listOrAbsent(const QJsonObject& object, const QString& key);
