#include "server/api/api_router_handler.h"

#include "server/api/api_job.h"
#include "server/api/api_router.h"
#include "server/app/application.h"
#include "server/app/logger.h"
#include "server/http/conn_state.h"
#include "server/http/http_server.h"
#include "server/http/response_factories.h"
#include "server/http/streamed_upload_file.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QTcpSocket>
#include <QUuid>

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

// Applies a completed delta to its target and deletes the delta whatever the outcome.
QJsonObject deltaJob(Application* app, const QString& user, const QString& logicalPath, const QString& deltaPath)
{
    const QJsonObject result = app->sync().applyDelta(user, logicalPath, deltaPath);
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
    return jsonError(error);
}

// "End with": the error answer goes out and the head and any body bytes are dropped.
bool refuse(HttpServer& server, QTcpSocket* socket, const HttpResponse& answer)
{
    server.sendErrorAndReset(socket, answer);
    return false;
}

// Where a streamed body goes, as its head names it.
struct StreamTarget {
    QString user;
    QString logicalPath;
    QString absolutePath;
    qint64 taken = 0;
};

// Checks the head's session and "path" and resolves the target, with the administrator view
// only where `adminView` allows it. False after the refusal went out.
bool resolveStreamTarget(HttpServer& server, Application* app, QTcpSocket* socket, const HttpRequest& head,
                         bool adminView, StreamTarget* target)
{
    AuthSession session;
    if (!ApiRouter::requireSession(app, head, &session))
        return refuse(server, socket, unauthorizedResponse());
    const QMap<QString, QString> query = head.queryItems();
    target->logicalPath = query.value(QStringLiteral("path"));
    if (target->logicalPath.isEmpty())
        return refuse(server, socket, jsonError(QStringLiteral("path_required")));
    const ApiJobContext caller = makeJobContext(app, session);
    target->user = caller.username;
    QString error;
    target->absolutePath =
        app->files().resolvePath(caller.username, target->logicalPath, &error, adminView && caller.isAdmin);
    if (target->absolutePath.isEmpty())
        return refuse(server, socket, jsonError(error.isEmpty() ? QStringLiteral("invalid_path") : error));
    target->taken = takenOf(query);
    return true;
}

// The connection now writes `contentLength` body bytes into `file`.
void startStreaming(ConnState& state, ConnState::Mode mode, std::unique_ptr<QFile> file, const StreamTarget& target,
                    qint64 contentLength)
{
    state.uploadPath = file->fileName();
    state.uploadFile = std::move(file);
    state.remaining = contentLength;
    state.expected = contentLength;
    state.failed = false;
    state.mode = mode;
    state.user = target.user;
    state.logicalPath = target.logicalPath;
    state.taken = target.taken;
}

// The whole body is in: its file is closed and the connection forgets it.
void endStreaming(ConnState& state)
{
    state.reset(false);
    state.failed = false;
}

bool beginStreamUpload(HttpServer& server, Application* app, QTcpSocket* socket, ConnState& state,
                       const HttpRequest& head, qint64 contentLength)
{
    StreamTarget target;
    if (!resolveStreamTarget(server, app, socket, head, true, &target))
        return false;

    QDir().mkpath(QFileInfo(target.absolutePath).absolutePath());
    state.reset(false);
    std::unique_ptr<QFile> file = openUploadFileBeside(target.absolutePath);
    if (!file)
        return refuse(server, socket, jsonError(QStringLiteral("write_failed")));
    state.targetPath = target.absolutePath;
    startStreaming(state, ConnState::StreamingUpload, std::move(file), target, contentLength);
    logInfo(QStringLiteral("Stream upload start: %1 (%2 bytes) user=%3").arg(target.absolutePath).arg(contentLength).arg(target.user));
    return true;
}

bool beginStreamDelta(HttpServer& server, Application* app, QTcpSocket* socket, ConnState& state,
                      const HttpRequest& head, qint64 contentLength)
{
    // Sync never uses the administrator view, whoever asks.
    StreamTarget target;
    if (!resolveStreamTarget(server, app, socket, head, false, &target))
        return false;

    const QString tempDir = DiffSyncService::tempDeltaDir();
    QDir().mkpath(tempDir);
    state.reset(false);
    auto file = std::make_unique<QFile>(tempDir + QLatin1Char('/') + deltaFileName());
    if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return refuse(server, socket, jsonError(QStringLiteral("write_failed")));
    startStreaming(state, ConnState::StreamingDelta, std::move(file), target, contentLength);
    logInfo(QStringLiteral("Stream delta start: %1 (%2 bytes) user=%3").arg(target.absolutePath).arg(contentLength).arg(target.user));
    return true;
}

void completeStreamUpload(HttpServer& server, Application* app, QTcpSocket* socket, ConnState& state)
{
    const QString partPath = state.uploadPath;
    const QString target = state.targetPath;
    const QString logicalPath = state.logicalPath;
    const qint64 taken = state.taken;
    const qint64 expected = state.expected;
    const bool complete = finishUploadFile(*state.uploadFile);
    endStreaming(state);
    if (!complete || !replaceWithUpload(partPath, target)) {
        QFile::remove(partPath);
        server.sendErrorAndReset(socket, jsonError(QStringLiteral("write_failed")));
        return;
    }
    app->sync().addTotals(expected, expected);
    tellPhotoLibrary(app, logicalPath, taken);
    logInfo(QStringLiteral("Stream upload done: %1 (%2 bytes)").arg(target).arg(expected));
    server.sendResponse(socket, jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("size"), double(expected)}}));
}

void completeStreamDelta(HttpServer& server, Application* app, QTcpSocket* socket, ConnState& state)
{
    const QString deltaPath = state.uploadPath;
    const qint64 expected = state.expected;
    const bool complete = state.uploadFile->flush();
    endStreaming(state);
    if (!complete) {
        QFile::remove(deltaPath);
        server.sendErrorAndReset(socket, jsonError(QStringLiteral("write_incomplete")));
        return;
    }
    // Bytes that arrive while the job runs wait in the socket (the connection is busy).
    const QString user = state.user;
    const QString logicalPath = state.logicalPath;
    const qint64 taken = state.taken;
    // Both run on the global pool; the server looks the connection up again for the answer.
    server.sendResponse(socket, deferredResponse([app, user, logicalPath, deltaPath, taken, expected] {
        return deltaDone(app, deltaJob(app, user, logicalPath, deltaPath), logicalPath, taken, expected);
    }));
}
} // namespace

ApiHandler::StreamBegin ApiRouterHandler::beginStreamedBody(HttpServer& server, QTcpSocket* socket, ConnState& state,
                                                             const HttpRequest& head, qint64 contentLength)
{
    // A handler without an application (as in some tests) has nothing to stream into.
    if (!application_)
        return StreamBegin::NotStreamed;
    const bool upload = head.path == QLatin1String("/api/files/upload");
    const bool started = upload ? beginStreamUpload(server, application_, socket, state, head, contentLength)
                                : beginStreamDelta(server, application_, socket, state, head, contentLength);
    return started ? StreamBegin::Started : StreamBegin::Refused;
}

void ApiRouterHandler::completeStreamedBody(HttpServer& server, QTcpSocket* socket, ConnState& state)
{
    if (state.mode == ConnState::StreamingUpload)
        completeStreamUpload(server, application_, socket, state);
    else
        completeStreamDelta(server, application_, socket, state);
}
