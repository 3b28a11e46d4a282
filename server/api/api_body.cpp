/*
 * Reads JSON request bodies and checks that their texts are Unicode. The check scans the bytes for
 * a surrogate escape and, only if it finds one, parses the body and walks its names and values,
 * letting path members carry kept bytes. The readers give an empty object or false when a body
 * does not fit, and the list helpers tell a missing member from one of the wrong type.
 */
#include "server/api/api_body.h"

#include "server/http/http_request.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <cstring>

namespace {
// Members whose texts are file paths, where a kept byte of a name that is not UTF-8 travels.
const QStringList kPathMembers = {QStringLiteral("path"),        QStringLiteral("paths"),
                                  QStringLiteral("from"),        QStringLiteral("to"),
                                  QStringLiteral("storagePath"), QStringLiteral("storageRoot"),
                                  QStringLiteral("root"),        QStringLiteral("coverPath")};

// The whole range lies among the low surrogates, so a high one standing alone is refused even in a
// path.
bool isKeptByte(ushort unit) { return unit >= 0xdc80 && unit <= 0xdcff; }

// Every surrogate is half of a pair; in a path, a lone one may also be a kept byte.
bool isUnicodeText(const QString& text, bool path)
{
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A pair is stepped over as one character; a high half at the end of the text, or before
        // anything but a low half, falls to the test below.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate() && !(path && isKeptByte(c.unicode())))
            return false;
    }
    return true;
}

bool isUnicodeValue(const QJsonValue& value, bool path)
{
    if (value.isString())
        return isUnicodeText(value.toString(), path);
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        return std::all_of(array.begin(), array.end(), [path](const QJsonValue& item) { return isUnicodeValue(item, path); });
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!isUnicodeText(it.key(), false) || !isUnicodeValue(it.value(), kPathMembers.contains(it.key())))
                return false;
        }
    }
    return true;
}

// A lone surrogate reaches a parsed text only through a "\uD800".."\uDFFF" escape (Qt's parser
// refuses the UTF-8 form of one): a body without such an escape is not parsed twice.
bool mayHoldSurrogateEscape(const QByteArray& body)
{
    for (int at = body.indexOf("\\u"); at >= 0 && at + 3 < body.size(); at = body.indexOf("\\u", at + 1)) {
        const char first = body.at(at + 2);
        const char second = body.at(at + 3);
        // strchr also finds the terminating zero of its list, so a zero byte has to be ruled out
        // first.
        if ((first == 'd' || first == 'D') && second != 0 && std::strchr("89abcdefABCDEF", second))
            return true;
    }
    return false;
}
} // namespace

bool holdsOnlyUnicodeTexts(const HttpRequest& request)
{
    if (isRawUpload(request) || !mayHoldSurrogateEscape(request.body))
        return true;
    const QJsonDocument document = QJsonDocument::fromJson(request.body);
    if (document.isObject())
        return isUnicodeValue(document.object(), false);
    if (document.isArray())
        return isUnicodeValue(document.array(), false);
    // A body that did not parse ends here and passes, leaving the handler to judge it.
    return true;
}

bool isRawUpload(const HttpRequest& request)
{
    if (request.path != QLatin1String("/api/files/upload"))
        return false;
    const QString contentType = request.header(QStringLiteral("content-type")).toLower();
    return !request.queryItems().value(QStringLiteral("path")).isEmpty()
           && (contentType.startsWith(QLatin1String("application/octet-stream"))
               || !contentType.contains(QLatin1String("json")));
}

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
    // A failed parse leaves `object` empty, so the result needs no check.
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
    // A member holding null is present and no array, so it gives false.
    return !object.contains(key) || object.value(key).isArray();
}
