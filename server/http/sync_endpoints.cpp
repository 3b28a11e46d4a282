/*
 * Answers the sync calls of the HTTP API. Each handler first resolves the session and returns the
 * denial when that fails, then reads its parameters from the query or the JSON body. Manifest,
 * signature and diff wrap the service call in a deferred response, while a block is written before
 * its handler returns.
 */
#include "server/http/storage_endpoints.h"

#include "server/app/application.h"
#include "server/app/config.h"
#include "server/http/api_body.h"
#include "server/http/endpoint_caller.h"
#include "server/http/response_factories.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {
// Used when the configured size is missing or is not a whole number that fits an int.
constexpr int kFallbackBlockSize = 1048576;
// 0 lets the sync service take its own signature default (the configured rsync block size).
const char kServiceDefault[] = "0";

// The configured block size for manifests and diffs.
int defaultBlockSize()
{
    return Config::syncSection(Config::root()).value(QStringLiteral("defaultBlockSize")).toInt(kFallbackBlockSize);
}

QJsonObject bodyObject(const HttpRequest& request)
{
    QJsonObject body;
    parseJsonObjectBody(request.body, &body);
    return body;
}

// A JSON number cut to a 64-bit integer; anything else gives `fallback`.
qint64 jsonInt64(const QJsonObject& body, const QString& key, qint64 fallback)
{
    const QJsonValue value = body.value(key);
    // 4096.9 gives 4096, while the quoted text "4096" is not a JSON number and gives the fallback.
    return value.isDouble() ? qint64(value.toDouble()) : fallback;
}

// The query item, or `fallback` when it is missing; text that is not a number gives 0.
qint64 requestedBlockSize(const HttpRequest& request, const QString& fallback)
{
    const QMap<QString, QString> query = request.queryItems();
    // The fallback is text because it goes through the same conversion. The whole text must be a
    // decimal number: "64k" gives 0, not 64.
    return query.value(QStringLiteral("blockSize"), fallback).toLongLong(nullptr, 10);
}

HttpResponse answer(const QJsonObject& reply) { return jsonResponse(200, reply); }
} // namespace

HttpResponse ApiRouter::handleSyncManifest(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    const qint64 blockSize = requestedBlockSize(request, QString::number(defaultBlockSize()));
    const QString path = request.queryItems().value(QStringLiteral("path"));
    // The job captures copies, so it needs nothing from the request once this handler has
    // returned.
    return deferredResponse(
        [caller, path, blockSize] { return answer(caller.application->sync().manifest(caller.username, path, blockSize)); });
}

HttpResponse ApiRouter::handleSyncSignature(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    // Text that is not a number also ends up as 0 here, so it acts like a missing size.
    const qint64 blockSize = requestedBlockSize(request, QLatin1String(kServiceDefault));
    const QString path = request.queryItems().value(QStringLiteral("path"));
    return deferredResponse(
        [caller, path, blockSize] { return answer(caller.application->sync().signature(caller.username, path, blockSize)); });
}

HttpResponse ApiRouter::handleSyncDiff(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    const QJsonObject body = bodyObject(request);
    const QJsonValue size = body.value(QStringLiteral("blockSize"));
    // A size sent as quoted text counts as missing and gives the configured one.
    const qint64 blockSize = size.isDouble() ? qint64(size.toDouble()) : defaultBlockSize();
    const QString path = jsonText(body, QStringLiteral("path"));
    // Anything but an array becomes an empty list, so the diff then runs against no known blocks.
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
    const QJsonObject body = bodyObject(request);
    const QByteArray data = QByteArray::fromBase64(jsonText(body, QStringLiteral("dataBase64")).toLatin1());
    // Minus one stands for a total the client did not send, which keeps it apart from a real total
    // of 0.
    const qint64 totalSize = jsonInt64(body, QStringLiteral("totalSize"), -1);
    const bool finalize = body.value(QStringLiteral("finalize")).toBool(false);
    // Read as 64 bits because toInt() falls back to its default above 2147483647; an offset of
    // 3221225472 (3 GiB) would otherwise turn into 0.
    const qint64 offset = jsonInt64(body, QStringLiteral("offset"), 0);
    const int index = body.value(QStringLiteral("index")).toInt(0);
    const QString path = jsonText(body, QStringLiteral("path"));
    return answer(app->sync().writeBlock(caller.username, path, index, offset, data, finalize, totalSize));
}
