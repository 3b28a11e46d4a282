#pragma once
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// Reading JSON request bodies the one way every endpoint does.

// True when the body is one JSON document holding an object; an empty body, invalid JSON
// and an array are not.
bool parseJsonObjectBody(const QByteArray& body, QJsonObject* object);

// The object of a body whose members all have defaults: no body (or blanks only) is the empty
// object. False when the body holds anything else than one JSON object ("null", "123", a list):
// read as empty, such a body would have the endpoint act on defaults nobody asked for.
bool readObjectBody(const QByteArray& body, QJsonObject* object);

// The body's object, or an empty one when the body is not an object: only for the TV's pairing
// start, which asks for the default name whatever a set-top box sends.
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
