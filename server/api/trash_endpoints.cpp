/*
 * Serves the trash and the favorites: list, restore, purge, add and remove. The handlers check the
 * session, route by path and method and read the body first, so a bad request is answered at once;
 * the storage work goes into a deferred job. Those jobs capture the caller and the parsed values
 * by copy and reach the services through the caller's application pointer. Restoring and purging
 * also hold a pass of the storage write gate while they run.
 */
#include "server/api/storage_endpoints.h"

#include "server/app/application.h"
#include "server/api/api_body.h"
#include "server/api/endpoint_caller.h"
#include "server/http/response_factories.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {
const QLatin1String kTrash("/api/trash");
const QLatin1String kTrashRestore("/api/trash/restore");
const QLatin1String kTrashPurge("/api/trash/purge");
const QLatin1String kFavorites("/api/favorites");
const QLatin1String kFavoritesRemove("/api/favorites/remove");

bool isGet(const HttpRequest& request) { return request.method == QLatin1String("GET"); }
bool isPost(const HttpRequest& request) { return request.method == QLatin1String("POST"); }
bool replyOk(const QJsonObject& reply) { return reply.value(QStringLiteral("ok")).toBool(); }

// The trimmed, non-empty strings of the array member `listKey` in order; when none, the
// trimmed member `singleKey` if it is not empty. Anything but a string reads as empty.
QStringList collectTexts(const QJsonObject& body, const QString& listKey, const QString& singleKey)
{
    QStringList texts;
    // A member that is missing or not an array loops zero times. With ids [" a ", 7, ""] and id
    // "b" the result is just "a": the number and the empty text drop out, and the single member is
    // not read. Duplicates stay.
    for (const QJsonValue& value : body.value(listKey).toArray()) {
        const QString text = value.toString().trimmed();
        if (!text.isEmpty())
            texts << text;
    }
    // Reached with nothing usable in the list, not only when it is missing: ids [7] with id " b "
    // gives "b".
    if (texts.isEmpty()) {
        const QString single = jsonText(body, singleKey).trimmed();
        if (!single.isEmpty())
            texts << single;
    }
    return texts;
}

// 200 when the operation says ok or did part of the work; the reply goes out unchanged.
HttpResponse partialAnswer(const QJsonObject& reply, const QString& doneKey)
{
    // A reply that is not ok but names one finished entry under `doneKey` still gets 200, so the
    // client must read the reply to learn what failed. With that array empty or missing it is 400.
    const bool anyDone = !reply.value(doneKey).toArray().isEmpty();
    return jsonResponse(replyOk(reply) || anyDone ? 200 : 400, reply);
}

// Restores the entries, then tells the file index and the photo service about the files that are
// back. The reply's "paths" drives those notices, while "restored" decides the status.
HttpResponse restore(const ApiJobContext& caller, const QStringList& ids)
{
    const QJsonObject reply = caller.application->files().restoreFromTrash(caller.username, ids, caller.isAdmin);
    // Runs before the status is worked out and whatever "ok" says, so files brought back by a
    // partly failed restore are still announced.
    for (const QJsonValue& path : reply.value(QStringLiteral("paths")).toArray()) {
        caller.application->fileIndex().markDirty(caller.username, path.toString());
        caller.application->photos().onFileWritten(path.toString(), 0);
    }
    return partialAnswer(reply, QStringLiteral("restored"));
}

HttpResponse purge(const ApiJobContext& caller, const QStringList& ids)
{
    return partialAnswer(caller.application->files().purgeTrash(caller.username, ids), QStringLiteral("purged"));
}
} // namespace

HttpResponse ApiRouter::handleTrash(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    if (request.path == kTrash && isGet(request)) {
        return deferredResponse([caller] {
            const QJsonObject reply = caller.application->files().listTrash(caller.username);
            return jsonResponse(replyOk(reply) ? 200 : 400, reply);
        });
    }
    const bool restoring = request.path == kTrashRestore;
    // Past this check the request is a POST to restore or purge, which lets the job choose between
    // them by `restoring` alone. A POST to the list path ends here as not found.
    if (!isPost(request) || (!restoring && request.path != kTrashPurge))
        return notFoundResponse();
    const QJsonObject body = jsonObjectBody(request.body);
    const QStringList ids = collectTexts(body, QStringLiteral("ids"), QStringLiteral("id"));
    if (ids.isEmpty())
        return jsonError(QStringLiteral("ids_required"));
    return deferredResponse([caller, ids, restoring] {
        // Taken inside the job, not when the request arrives, so the gate is asked just before the
        // files change. The pass is a local of the job and lasts until restore or purge has
        // returned its answer.
        const StorageWriteGate::Pass pass(caller.application->storageWrites());
        if (!pass.open())
            return storageRootChanged();
        return restoring ? restore(caller, ids) : purge(caller, ids);
    });
}

HttpResponse ApiRouter::handleFavorites(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    // The list is the one request here that is not a POST; a GET to the remove path falls through
    // to not found.
    if (request.path == kFavorites && isGet(request)) {
        return deferredResponse(
            [caller] { return jsonResponse(200, caller.application->files().listFavorites(caller.username)); });
    }
    if (!isPost(request))
        return notFoundResponse();
    const QJsonObject body = jsonObjectBody(request.body);
    if (request.path == kFavorites) {
        // Checked trimmed, passed on as sent.
        const QString path = jsonText(body, QStringLiteral("path"));
        if (path.trimmed().isEmpty())
            return jsonError(QStringLiteral("path_required"));
        return deferredResponse([caller, path] {
            const QJsonObject reply = caller.application->files().addFavorite(caller.username, path, caller.isAdmin);
            return jsonResponse(replyOk(reply) ? 200 : 400, reply);
        });
    }
    if (request.path == kFavoritesRemove) {
        // Takes a "paths" array or a single "path"; unlike the add above, the texts are passed on
        // trimmed.
        const QStringList paths = collectTexts(body, QStringLiteral("paths"), QStringLiteral("path"));
        if (paths.isEmpty())
            return jsonError(QStringLiteral("path_required"));
        return deferredResponse([caller, paths] {
            const QJsonObject reply = caller.application->files().removeFavorites(caller.username, paths);
            return jsonResponse(replyOk(reply) ? 200 : 400, reply);
        });
    }
    // A POST to a path that is neither of the two.
    return notFoundResponse();
}
