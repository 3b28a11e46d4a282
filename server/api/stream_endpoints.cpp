#include "server/api/api_router_handler.h"

#include "server/api/admin_handler.h"
#include "server/api/api_job.h"
#include "server/api/api_router.h"
#include "server/api/endpoint_caller.h"
#include "server/api/storage_endpoints.h"
#include "server/app/application.h"
#include "common/atomic_file.h"
#include "common/logger.h"
#include "common/storage_folders.h"
#include "common/storage_mark.h"
#include "server/http/partial_body.h"
#include "server/http/response_factories.h"
#include "server/http/streamed_upload_file.h"
#include "server/storage/file_version.h"
#include "server/storage/file_write_turn.h"
#include "server/storage/replacement_notes.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QUuid>

#include <cerrno>

// Streamed request bodies: large uploads and sync deltas that are authenticated from the head and
// written to disk as they arrive, never held whole in memory. An upload goes to a file of its own
// beside the target, which replaces the target only once the whole body is there; a delta goes to
// a temporary file that a pool job applies to the target and then deletes.

namespace {
QString deltaFileName() { return QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".delta"); }

qint64 takenOf(const QMap<QString, QString>& query)
{
    bool ok = false;
    const qint64 taken = query.value(QStringLiteral("taken")).toLongLong(&ok, 10);
    return ok ? taken : 0;
}

const QLatin1String kVersionMismatch("version_mismatch");

// Applies a completed delta to its target and deletes the delta whatever the outcome.
QJsonObject deltaJob(Application* app, const StreamedBodyInfo& target, const QString& deltaPath)
{
    const QJsonObject result = app->sync().applyDelta(target.user, target.logicalPath, deltaPath, target.baseVersion);
    QFile::remove(deltaPath);
    return result;
}

// The photo library hears of new content: the capture time the client sent, then the file.
void tellPhotoLibrary(Application* app, const QString& logicalPath, qint64 taken)
{
    app->photos().setCaptureTime(logicalPath, taken);
    app->photos().onFileWritten(logicalPath, taken);
}

// The answer to a delta: the apply result unchanged, or its error code.
HttpResponse deltaDone(Application* app, const QJsonObject& result, const QString& logicalPath, qint64 taken,
                       qint64 declaredLength)
{
    if (result.value(QStringLiteral("ok")).toBool()) {
        tellPhotoLibrary(app, logicalPath, taken);
        logInfo(QStringLiteral("Stream delta done: %1 (%2 bytes)").arg(logicalPath).arg(declaredLength));
        return jsonResponse(200, result);
    }
    const QString error = result.value(QStringLiteral("error")).toString();
    logWarn(QStringLiteral("Stream delta apply failed: %1").arg(error));
    // Built on another version of the file than it holds now: the client must start again.
    return jsonError(error == kVersionMismatch ? 409 : 400, error);
}

// The storage root moved away under an upload: its file would land where nobody looks.
bool uploadOutlivedItsRoot(Application* app, const StreamedBody& body)
{
    return body.kind() == StreamedBody::Kind::Upload && app->liesInStorageRootLeft(body.info().targetPath);
}

// "End with": the error answer goes out and the head and any body bytes are dropped.
// An upload file that could not be made or written whole: with no room left the body did not
// fit ("write_incomplete"), as when a chunk finds the disk full.
// Its folder renamed or removed meanwhile: a conflict, as WebDAV says it.
HttpResponse uploadWriteFailure(int error)
{
    // A disk gone under the upload: its folder is not there.
    if (error == ENODEV || storageRootMissing())
        return jsonError(QStringLiteral("storage_missing"));
    if (error == ENOENT || error == ENOTDIR)
        return jsonError(409, QStringLiteral("write_failed"));
    return jsonError(isNoRoomError(error) ? QStringLiteral("write_incomplete") : QStringLiteral("write_failed"));
}

// The upload takes its target's turn for the rename: a sync write that checked the version
// the file had puts its result in place before or after it, never over it.
bool replaceUploadedTarget(const QString& partPath, const QString& targetPath)
{
    FileWriteTurn turn(targetPath);
    const bool replaced = replaceWithUpload(partPath, targetPath);
    const int cause = errno;
    turn.release();
    errno = cause;
    return replaced;
}

bool refuse(StreamedBody& body, const HttpResponse& answer)
{
    body.refuse(answer);
    return false;
}

// Checks the head's session and "path" and resolves the target, with the administrator view
// only where `adminView` allows it; `callerOut`, when given, receives who asks. False after the
// refusal went out.
bool resolveStreamTarget(StreamedBody& body, Application* app, const HttpRequest& head, bool adminView,
                         StreamedBodyInfo* target, ApiJobContext* callerOut = nullptr)
{
    AuthSession session;
    if (!ApiRouter::requireSession(app, head, &session))
        return refuse(body, unauthorizedResponse());
    const QMap<QString, QString> query = head.queryItems();
    target->logicalPath = query.value(QStringLiteral("path"));
    if (target->logicalPath.isEmpty())
        return refuse(body, jsonError(QStringLiteral("path_required")));
    const ApiJobContext caller = makeJobContext(app, session);
    target->user = caller.username;
    QString error;
    target->targetPath =
        app->files().resolvePath(caller.username, target->logicalPath, &error, adminView && caller.isAdmin);
    if (target->targetPath.isEmpty())
        return refuse(body, jsonError(error.isEmpty() ? QStringLiteral("invalid_path") : error));
    target->taken = takenOf(query);
    target->token = head.bearerToken();
    if (callerOut)
        *callerOut = caller;
    return true;
}

// Asked again once the body is in, before anything is placed: the head's session still lives
// (not signed out, the password unchanged, the account there and enabled) for the same account,
// which with the rights it holds now still reaches the same target. False with the refusal in
// `refused`: 401 for an ended session, 403 for a target out of reach.
bool mayStillWrite(Application* app, const StreamedBodyInfo& target, bool adminView, HttpResponse* refused)
{
    ApiJobContext caller;
    if (!sessionTokenCaller(app, target.token, &caller, refused))
        return false;
    QString error;
    if (caller.username != target.user
        || app->files().resolvePath(caller.username, target.logicalPath, &error, adminView && caller.isAdmin) != target.targetPath) {
        *refused = error == QLatin1String("storage_missing") ? jsonError(error) : forbiddenResponse();
        return false;
    }
    return true;
}

// A replacing upload names the file it is to replace; the start finishes the swap when the page
// could not.
bool resolveReplaced(Application* app, const HttpRequest& head, const ApiJobContext& caller, StreamedBodyInfo* target)
{
    const QString replaces = head.queryItems().value(QStringLiteral("replaces"));
    if (replaces.isEmpty())
        return true;
    target->replacedPath = app->files().replacedBy(caller.username, replaces, target->targetPath, nullptr, caller.isAdmin);
    return !target->replacedPath.isEmpty();
}

bool beginStreamUpload(StreamedBody& body, Application* app, const HttpRequest& head, qint64 contentLength)
{
    StreamedBodyInfo target;
    ApiJobContext caller;
    if (!resolveStreamTarget(body, app, head, true, &target, &caller))
        return false;
    if (carriesPartialBody(head))
        return refuse(body, partialUploadRefusal());
    if (!resolveReplaced(app, head, caller, &target))
        return refuse(body, jsonError(QStringLiteral("invalid_path")));

    if (!makeStorageFolders(QFileInfo(target.targetPath).absolutePath()) && errno == ENODEV)
        return refuse(body, uploadWriteFailure(ENODEV));
    std::unique_ptr<QFile> file = openUploadFileBeside(target.targetPath);
    if (!file)
        return refuse(body, uploadWriteFailure(errno));
    body.begin(StreamedBody::Kind::Upload, std::move(file), target, contentLength);
    logInfo(QStringLiteral("Stream upload start: %1 (%2 bytes) user=%3").arg(target.targetPath).arg(contentLength).arg(target.user));
    return true;
}

bool beginStreamDelta(StreamedBody& body, Application* app, const HttpRequest& head, qint64 contentLength)
{
    // Sync never uses the administrator view, whoever asks.
    StreamedBodyInfo target;
    if (!resolveStreamTarget(body, app, head, false, &target))
        return false;

    // A delta built on a version the file no longer has is refused before its body comes.
    target.baseVersion = syncBaseVersion(head);
    if (!target.baseVersion.isEmpty() && fileVersionOf(target.targetPath) != target.baseVersion)
        return refuse(body, jsonError(409, kVersionMismatch));

    const QString tempDir = DiffSyncService::tempDeltaDir();
    QDir().mkpath(tempDir);
    auto file = std::make_unique<QFile>(tempDir + QLatin1Char('/') + deltaFileName());
    if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return refuse(body, jsonError(QStringLiteral("write_failed")));
    body.begin(StreamedBody::Kind::Delta, std::move(file), target, contentLength);
    logInfo(QStringLiteral("Stream delta start: %1 (%2 bytes) user=%3").arg(target.targetPath).arg(contentLength).arg(target.user));
    return true;
}

void completeStreamUpload(StreamedBody& body, Application* app)
{
    const QString partPath = body.file().fileName();
    const StreamedBodyInfo target = body.info();
    const qint64 expected = body.length();
    // Finished while the storage root is being copied away: the copy may have passed its place.
    const StorageWriteGate::Pass pass(app->storageWrites());
    const bool outlived = !pass.open() || uploadOutlivedItsRoot(app, body);
    HttpResponse refused = storageRootChanged();
    const bool allowed = !outlived && mayStillWrite(app, target, true, &refused);
    // Open until the end: a folder renamed above it since the head is found through it.
    QFile& file = body.file();
    const bool complete = allowed && flushUploadFile(file);
    const int cause = errno;
    if (!allowed) {
        discardUploadFile(file, partPath);
        body.end();
        body.refuse(refused);
        return;
    }
    // Noted before the new file takes its hidden name, so no kill leaves it there un-noted.
    if (complete && !target.replacedPath.isEmpty())
        noteReplacement({target.targetPath, target.replacedPath, target.user});
    const bool placed = complete && replaceUploadedTarget(partPath, target.targetPath);
    if (!placed) {
        const int failure = complete ? errno : cause;
        if (!target.replacedPath.isEmpty())
            forgetReplacement(target.targetPath);
        discardUploadFile(file, partPath);
        body.end();
        body.refuse(uploadWriteFailure(failure));
        return;
    }
    body.end();
    app->sync().addTotals(expected, expected);
    app->fileIndex().markDirty(target.user, target.logicalPath); // searchable now, not at the next full pass
    tellPhotoLibrary(app, target.logicalPath, target.taken);
    logInfo(QStringLiteral("Stream upload done: %1 (%2 bytes)").arg(target.targetPath).arg(expected));
    body.answer(jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("size"), double(expected)}}));
}

void completeStreamDelta(StreamedBody& body, Application* app)
{
    const QString deltaPath = body.file().fileName();
    const StreamedBodyInfo target = body.info();
    const qint64 expected = body.length();
    const bool complete = body.file().flush();
    body.end();
    if (!complete) {
        QFile::remove(deltaPath);
        body.refuse(jsonError(QStringLiteral("write_incomplete")));
        return;
    }
    // Bytes that arrive while the job runs wait in the socket (the connection is busy).
    // Both run on the global pool; the server looks the connection up again for the answer.
    // Applied while the tree is being copied away it would change it after the copy may have
    // passed it; once the new root is in use, the job finds the target there.
    body.answer(deferredResponse([app, target, deltaPath, expected] {
        const StorageWriteGate::Pass pass(app->storageWrites());
        HttpResponse refused = storageRootChanged();
        if (!pass.open() || !mayStillWrite(app, target, false, &refused)) {
            QFile::remove(deltaPath);
            return refused;
        }
        return deltaDone(app, deltaJob(app, target, deltaPath), target.logicalPath, target.taken, expected);
    }));
}
} // namespace

ApiHandler::StreamBegin ApiRouterHandler::beginStreamedBody(StreamedBody& body, const HttpRequest& head,
                                                             qint64 contentLength)
{
    // A handler without an application (as in some tests) has nothing to stream into.
    if (!application_)
        return StreamBegin::NotStreamed;
    const bool upload = head.path == QLatin1String("/api/files/upload");
    const bool started = upload ? beginStreamUpload(body, application_, head, contentLength)
                                : beginStreamDelta(body, application_, head, contentLength);
    return started ? StreamBegin::Started : StreamBegin::Refused;
}

void ApiRouterHandler::streamedBodyChunk(StreamedBody& body)
{
    PhotoService::markUploadActivity();
    if (application_ && uploadOutlivedItsRoot(application_, body))
        body.refuse(storageRootChanged());
}

void ApiRouterHandler::completeStreamedBody(StreamedBody& body)
{
    if (body.kind() == StreamedBody::Kind::Upload)
        completeStreamUpload(body, application_);
    else
        completeStreamDelta(body, application_);
}
