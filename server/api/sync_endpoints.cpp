#include "server/api/storage_endpoints.h"

#include "server/app/application.h"
#include "common/config.h"
#include "server/api/api_body.h"
#include "server/api/endpoint_caller.h"
#include "server/http/response_factories.h"
#include "server/storage/block_signature.h"
#include "server/storage/diff_sync_service.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {
constexpr int kFallbackBlockSize = 1048576;
// 0 lets the sync service take its own signature default (the configured rsync block size).
const char kServiceDefault[] = "0";

// The configured block size for manifests and diffs.
int defaultBlockSize()
{
    return Config::syncSection(Config::root()).value(QStringLiteral("defaultBlockSize")).toInt(kFallbackBlockSize);
}

// A JSON number cut to a 64-bit integer (a huge one held at the 64-bit limit, never cast out of
// range); anything else gives `fallback`.
qint64 jsonInt64(const QJsonObject& body, const QString& key, qint64 fallback)
{
    return jsonToInt64(body.value(key), fallback);
}

// The query item, or `fallback` when it is missing; text that is not a number gives 0.
qint64 requestedBlockSize(const HttpRequest& request, const QString& fallback)
{
    const QMap<QString, QString> query = request.queryItems();
    return query.value(QStringLiteral("blockSize"), fallback).toLongLong(nullptr, 10);
}

HttpResponse answer(const QJsonObject& reply) { return jsonResponse(200, reply); }

// A manifest or a signature: what the sync service says of one file, in blocks.
using BlockListOf = BlockListReply (DiffSyncService::*)(const QString& user, const QString& path, qint64 blockSize);

// The service's answer as it wrote it, with the gzip form it may have ready.
HttpResponse replyResponse(const BlockListReply& reply)
{
    HttpResponse response;
    response.body = reply.json;
    response.gzipBody = reply.gzip;
    return response;
}

// The block list of the query's "path", made on the pool; `fallbackBlockSize` when the query
// names no block size.
HttpResponse blockListResponse(Application* app, const HttpRequest& request, const QString& fallbackBlockSize,
                               BlockListOf blockListOf)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    const qint64 blockSize = requestedBlockSize(request, fallbackBlockSize);
    const QString path = request.queryItems().value(QStringLiteral("path"));
    return deferredResponse([caller, path, blockSize, blockListOf] {
        return replyResponse((caller.application->sync().*blockListOf)(caller.username, path, blockSize));
    });
}
} // namespace

HttpResponse ApiRouter::handleSyncManifest(Application* app, const HttpRequest& request)
{
    return blockListResponse(app, request, QString::number(defaultBlockSize()), &DiffSyncService::manifestReply);
}

HttpResponse ApiRouter::handleSyncSignature(Application* app, const HttpRequest& request)
{
    return blockListResponse(app, request, QLatin1String(kServiceDefault), &DiffSyncService::signatureReply);
}

HttpResponse ApiRouter::handleSyncDiff(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    const QJsonObject body = jsonObjectBody(request.body);
    const qint64 blockSize = jsonInt64(body, QStringLiteral("blockSize"), defaultBlockSize());
    const QString path = jsonText(body, QStringLiteral("path"));
    const QJsonArray blocks = body.value(QStringLiteral("blocks")).toArray();
    return deferredResponse([caller, path, blocks, blockSize] {
        return answer(caller.application->sync().diff(caller.username, path, blocks, blockSize));
    });
}

HttpResponse ApiRouter::handleSyncBlock(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    const QJsonObject body = jsonObjectBody(request.body);
    const QByteArray data = QByteArray::fromBase64(jsonText(body, QStringLiteral("dataBase64")).toLatin1());
    const qint64 totalSize = jsonInt64(body, QStringLiteral("totalSize"), -1);
    const bool finalize = body.value(QStringLiteral("finalize")).toBool(false);
    const qint64 offset = jsonInt64(body, QStringLiteral("offset"), 0);
    const int index = body.value(QStringLiteral("index")).toInt(0);
    const QString path = jsonText(body, QStringLiteral("path"));
    const StorageWriteGate::Pass pass(app->storageWrites());
    if (!pass.open())
        return storageRootChanged();
    const QJsonObject reply = app->sync().writeBlock(caller.username, path, index, offset, data, finalize, totalSize,
                                                     syncBaseVersion(request));
    const QString error = reply.value(QStringLiteral("error")).toString();
    // A size no volume here can take is the client's mistake; a full disk is refused as the
    // other writes refuse it.
    if (error == QLatin1String("too_large") || error == QLatin1String("write_incomplete"))
        return jsonResponse(400, reply);
    // Built on another version of the file than it holds now: the client must start again.
    if (error == QLatin1String("version_mismatch"))
        return jsonResponse(409, reply);
    return answer(reply);
}

QString syncBaseVersion(const HttpRequest& request)
{
    const QString named = request.queryItems().value(QStringLiteral("version"));
    return named.isEmpty() ? request.header(QStringLiteral("x-sync-version")) : named;
}
