#pragma once
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

struct HttpRequest;

// Reading JSON request bodies the one way every endpoint does.

// False when a JSON body holds a text that is not Unicode: a lone surrogate ("\udce9") in a
// member's name or value, which every route refuses with 400 "invalid_json" before it reads the
// body (saved in a setting or a name, it would come out as bytes that are not UTF-8). Members
// that name files ("path", "from", "to" and their like) may carry the kept bytes of a name that
// is not UTF-8 (U+DC80..U+DCFF), as the listings hand such names out; the path rule judges them.
// A body that is no JSON, or an upload's raw bytes, holds no texts.
bool holdsOnlyUnicodeTexts(const HttpRequest& request);

// An upload whose body is the file's own bytes rather than JSON: its target is in the query and
// its type does not say JSON (octet-stream is raw whatever follows it, a missing type too).
bool isRawUpload(const HttpRequest& request);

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
