/*
 * Answers the requests under "/api/photos" for the session's user. After the session check, path
 * and method choose a handler, which reads and checks its input and passes the work to the
 * PhotoService. Timeline, backup index, scene items, status and batches of capture times are
 * deferred: the handler copies what it needs out of the request first, and the job works on those
 * copies. Capture times are accepted only for existing files under "/backup/" that resolve for the
 * user without administrator rights.
 */
#include "server/api/photo_endpoints.h"

#include "server/accounts/name_characters.h"
#include "server/api/api_body.h"
#include "server/api/endpoint_caller.h"
#include "server/api/page_json.h"
#include "server/app/application.h"
#include "server/http/response_factories.h"
#include "server/http/stored_content.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <cmath>

namespace {
// A batch of 2000 is taken, one of 2001 is refused as a whole before any item is looked at.
constexpr int kMaxCaptureItems = 2000;
// Measured with QString::size, which counts UTF-16 units: a character outside the basic plane,
// such as most emoji, counts as two, so 16 of them fill the limit.
constexpr int kMaxPersonNameLength = 32;

bool isGet(const HttpRequest& request) { return request.method == QLatin1String("GET"); }
bool isPost(const HttpRequest& request) { return request.method == QLatin1String("POST"); }

HttpResponse errorAnswer(int status, const QString& code)
{
    return jsonResponse(status, QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), code}});
}

HttpResponse okObject(const QJsonObject& object) { return jsonResponse(200, object); }

int queryInt(const QMap<QString, QString>& query, const QString& key)
{
    // A key that is missing, unreadable or beyond the int range gives 0: "12" is 12, while "abc"
    // and "99999999999" are both 0.
    return query.value(key).toInt(nullptr, 10);
}

QString withoutLineBreaks(QString text)
{
    // The characters are dropped without a space in their place, so a name with a break between
    // "Ann" and "Lee" becomes "AnnLee". Tabs go as well.
    text.remove(QLatin1Char('\n'));
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\t'));
    return text;
}

// Trimmed, backslashes as "/", one leading "/".
QString normalisedCapturePath(const QString& text)
{
    QString path = text.trimmed();
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // An empty text becomes "/", which isBackupPath then refuses. The text "backup\a.jpg" comes
    // out as "/backup/a.jpg".
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    return path;
}

// The closing slash in the prefix keeps "/backup2/a.jpg" and the bare "/backup" out. Case is
// ignored, so "/Backup/a.jpg" passes.
bool isBackupPath(const QString& path) { return path.startsWith(QLatin1String("/backup/"), Qt::CaseInsensitive); }

// The capture time in ms, truncated toward zero; false for a value that is no finite number
// inside the 64-bit range (it is refused, never cast). Absent reads as 0.
bool captureTimeOf(const QJsonObject& object, qint64* taken)
{
    const QJsonValue value = object.value(QStringLiteral("taken"));
    // A value that is no JSON number, such as a text, also reads as 0 and is accepted. The lower
    // bound below is itself allowed because -2^63 still fits 64 bits. Truncation turns 1500.9 into
    // 1500 and -1.5 into -1.
    const double number = value.toDouble(0);
    // 2^63 is the first double past the range.
    if (!std::isfinite(number) || number >= 9223372036854775808.0 || number < -9223372036854775808.0)
        return false;
    *taken = qint64(std::trunc(number));
    return true;
}

// The logical path's file for this user, as a non-administrator; empty with the error code.
QString resolveOwnFile(Application* app, const QString& user, const QString& path, QString* error)
{
    QString resolveError;
    const QString absolute = app->files().resolvePath(user, path, &resolveError, false);
    // The caller's error text is written only on failure and is then never empty.
    if (absolute.isEmpty())
        *error = resolveError.isEmpty() ? QStringLiteral("invalid_path") : resolveError;
    return absolute;
}

HttpResponse reindex(const ApiJobContext& caller)
{
    PhotoService& photos = caller.application->photos();
    photos.reindex();
    return okObject(photos.statusJson(caller.username, caller.isAdmin, QString()));
}

HttpResponse renamePerson(const ApiJobContext& caller, const HttpRequest& request)
{
    const QJsonObject body = jsonObjectBody(request.body);
    const QString id = jsonText(body, QStringLiteral("id")).trimmed();
    // A name made only of blanks and line breaks comes out empty here and is refused as
    // invalid_name before the text as sent is judged.
    const QString name = withoutLineBreaks(jsonText(body, QStringLiteral("name")).trimmed());
    const QString device = jsonText(body, QStringLiteral("device"));
    if (id.isEmpty() || name.isEmpty())
        return errorAnswer(400, QStringLiteral("invalid_name"));
    // Judged as sent: trimming would quietly drop a line break or a trailing U+0085.
    if (hasUnwritableNameCharacter(jsonText(body, QStringLiteral("name"))))
        return errorAnswer(400, QString::fromLatin1(kUnwritableNameCode));
    if (name.size() > kMaxPersonNameLength)
        return errorAnswer(400, QStringLiteral("name_too_long"));
    const QJsonObject answer = caller.application->photos().renamePerson(caller.username, device, id, name);
    // Whatever reason the service has for not renaming, the status is 404; the answer's body is
    // passed on unchanged.
    return jsonResponse(answer.value(QStringLiteral("ok")).toBool() ? 200 : 404, answer);
}

HttpResponse backupIndex(const ApiJobContext& caller, const HttpRequest& request)
{
    const QString device = request.queryItems().value(QStringLiteral("device")).trimmed();
    // Checked before deferring, so a request without a device costs no job.
    if (device.isEmpty())
        return errorAnswer(400, QStringLiteral("device_required"));
    return deferredResponse(
        [caller, device] { return okObject(caller.application->photos().backupItems(caller.username, device)); });
}

// Judges each item on its own: one bad entry does not stop the others, and "ok" stays true even if
// all are rejected. The client has to read "rejected", which holds the normalised paths and not
// the spelling it sent.
HttpResponse captureBatchJob(const ApiJobContext& caller, const QJsonArray& items)
{
    Application* app = caller.application;
    int accepted = 0;
    QJsonArray rejected;
    for (const QJsonValue& value : items) {
        // An entry that is no object reads as an empty one; its path becomes "/" and it lands
        // among the rejected.
        const QJsonObject item = value.toObject();
        const QString path = normalisedCapturePath(jsonText(item, QStringLiteral("path")));
        qint64 taken = 0;
        QString error;
        const QString absolute = isBackupPath(path) ? resolveOwnFile(app, caller.username, path, &error) : QString();
        // The order matters: captureTimeOf fills the time that setCaptureTime then stores, and
        // nothing is stored unless the path resolved to an existing file.
        const bool ok = !absolute.isEmpty() && QFileInfo(absolute).isFile() && captureTimeOf(item, &taken)
                        && app->photos().setCaptureTime(path, taken);
        if (ok)
            ++accepted;
        else
            rejected.append(path);
    }
    return okObject(QJsonObject{{QStringLiteral("ok"), true},
                                {QStringLiteral("accepted"), accepted},
                                {QStringLiteral("rejected"), rejected}});
}

HttpResponse setCaptureTimes(const ApiJobContext& caller, const HttpRequest& request)
{
    const QJsonObject body = jsonObjectBody(request.body);
    // The mere presence of "items" selects the batch form, and a "path" beside it is ignored. The
    // single form is answered at once and names the reason for a refusal, which the batch does
    // not.
    if (body.contains(QStringLiteral("items"))) {
        // A value that is no array counts as an empty batch and is answered with nothing accepted
        // and nothing rejected.
        const QJsonArray items = body.value(QStringLiteral("items")).toArray();
        if (items.size() > kMaxCaptureItems)
            return errorAnswer(400, QStringLiteral("too_many_items"));
        return deferredResponse([caller, items] { return captureBatchJob(caller, items); });
    }
    const QString path = normalisedCapturePath(jsonText(body, QStringLiteral("path")));
    if (!isBackupPath(path))
        return errorAnswer(400, QStringLiteral("invalid_path"));
    QString error;
    const QString absolute = resolveOwnFile(caller.application, caller.username, path, &error);
    if (absolute.isEmpty())
        return errorAnswer(400, error);
    if (!QFileInfo(absolute).isFile())
        return errorAnswer(400, QStringLiteral("not_found"));
    qint64 taken = 0;
    // A time out of range and a time the service declines get the same code.
    if (!captureTimeOf(body, &taken) || !caller.application->photos().setCaptureTime(path, taken))
        return errorAnswer(400, QStringLiteral("invalid_taken"));
    return okObject(QJsonObject{{QStringLiteral("ok"), true}});
}

HttpResponse timelineFiles(const ApiJobContext& caller, const HttpRequest& request)
{
    const QMap<QString, QString> query = request.queryItems();
    const QString device = query.value(QStringLiteral("device")).trimmed();
    if (device.isEmpty())
        return errorAnswer(400, QStringLiteral("device_required"));
    const int offset = queryInt(query, QStringLiteral("offset"));
    const int limit = query.contains(QStringLiteral("limit")) ? queryInt(query, QStringLiteral("limit")) : 0;
    // A missing or unreadable version reads as 0.
    const qint64 version = query.value(QStringLiteral("version")).toLongLong(nullptr, 10);
    const bool delta = query.value(QStringLiteral("delta")) == QLatin1String("1");
    return deferredResponse([caller, device, offset, limit, version, delta] {
        PhotoService& photos = caller.application->photos();
        // The limit picks the kind of answer. Absent, unreadable, zero or negative, it leads to
        // timelineDelta, which gets the version and the delta flag but no offset; a positive one
        // leads to a page from timelineJson, where the delta flag plays no part.
        if (limit <= 0)
            return okObject(photos.timelineDelta(caller.username, device, version, delta));
        return okObject(photos.timelineJson(caller.username, device, offset, limit, version));
    });
}

HttpResponse sceneItems(const ApiJobContext& caller, const HttpRequest& request)
{
    const QMap<QString, QString> query = request.queryItems();
    const int offset = queryInt(query, QStringLiteral("offset"));
    const int limit = query.contains(QStringLiteral("limit")) ? queryInt(query, QStringLiteral("limit")) : 0;
    const QString kind = query.value(QStringLiteral("kind"));
    const QString id = query.value(QStringLiteral("id"));
    const QString device = query.value(QStringLiteral("device"));
    return deferredResponse([caller, kind, id, device, offset, limit] {
        // The items are gathered in full and cut afterwards, so the total covers all of them. With
        // 250 items, offset 200 and limit 100 the page holds the last 50 and reports itemsTotal
        // 250. Without a limit it runs from the offset to the end.
        const QJsonObject items =
            caller.application->photos().sceneItems(kind, id, caller.username, caller.isAdmin, device);
        return okObject(pageJsonArray(items, QStringLiteral("items"), offset, limit));
    });
}

HttpResponse avatar(const ApiJobContext& caller, const HttpRequest& request)
{
    const QMap<QString, QString> query = request.queryItems();
    const QByteArray bytes = caller.application->photos().personAvatar(
        caller.username, query.value(QStringLiteral("device")), query.value(QStringLiteral("id")));
    // No picture and an unknown person look the same from here: empty bytes give 404.
    if (bytes.isEmpty())
        return notFoundResponse();
    HttpResponse answer = rawResponse(200, bytes, QStringLiteral("image/jpeg"));
    // The client may reuse the picture for 300 seconds, five minutes, so a changed avatar can show
    // up that much later. Shared caches are kept out because the picture belongs to one user.
    answer.headers.insert(QStringLiteral("Cache-Control"), QStringLiteral("private, max-age=300"));
    return storedContent(answer);
}

HttpResponse updateCollection(const ApiJobContext& caller, const HttpRequest& request)
{
    const QJsonObject body = jsonObjectBody(request.body);
    bool conflict = false;
    const QJsonObject answer = caller.application->photos().updateCollection(caller.username, body, &conflict);
    // A conflict outranks the answer's own "ok", so it gives 409 in either case; otherwise "ok"
    // decides between 200 and 400.
    const int status = conflict ? 409 : answer.value(QStringLiteral("ok")).toBool() ? 200 : 400;
    return jsonResponse(status, answer);
}

HttpResponse status(const ApiJobContext& caller, const HttpRequest& request)
{
    const QString device = request.queryItems().value(QStringLiteral("device"));
    return deferredResponse([caller, device] {
        return okObject(caller.application->photos().statusJson(caller.username, caller.isAdmin, device));
    });
}
} // namespace

HttpResponse ApiRouter::handlePhotos(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    // Runs before the path is looked at, so without a session even an unknown path gets the denial
    // and not a 404.
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    const QString& path = request.path;
    if (path == QLatin1String("/api/photos/reindex") && isPost(request))
        return reindex(caller);
    if (path == QLatin1String("/api/photos/person") && isPost(request))
        return renamePerson(caller, request);
    if (path == QLatin1String("/api/photos/backup-index") && isGet(request))
        return backupIndex(caller, request);
    if (path == QLatin1String("/api/photos/capture") && isPost(request))
        return setCaptureTimes(caller, request);
    if (path == QLatin1String("/api/photos/files") && isGet(request))
        return timelineFiles(caller, request);
    if (path == QLatin1String("/api/photos/items") && isGet(request))
        return sceneItems(caller, request);
    if (path == QLatin1String("/api/photos/avatar") && isGet(request))
        return avatar(caller, request);
    if (path == QLatin1String("/api/photos/collections") && isGet(request))
        return okObject(app->photos().collectionsJson(caller.username));
    if (path == QLatin1String("/api/photos/collections") && isPost(request))
        return updateCollection(caller, request);
    // Paths are compared whole, so this test does not catch the longer ones and the order of the
    // tests is free.
    if (path == QLatin1String("/api/photos") && isGet(request))
        return status(caller, request);
    // Reached by unknown paths and also by known ones asked with another method.
    return notFoundResponse();
}
