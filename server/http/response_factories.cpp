/*
 * Builds responses from a few base forms: jsonResponse() writes an object as the body,
 * rawResponse() takes bytes as they are, and deferredResponse() carries a job instead. Errors go
 * through jsonError() and so share one shape; those that need a Retry-After header add it
 * afterwards.
 */
#include "server/http/response_factories.h"

#include "server/http/http_parser.h"

#include <QJsonDocument>

HttpResponse jsonResponse(int status, const QJsonObject& object)
{
    // The content type is not set here, so JSON answers keep the one HttpResponse starts with.
    HttpResponse response;
    response.status = status;
    // QJsonObject keeps its keys sorted, so the compact form is already in ascending key order.
    response.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return response;
}

HttpResponse jsonError(int status, const QString& code)
{
    return jsonResponse(status, QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), code}});
}

HttpResponse jsonError(const QString& code) { return jsonError(400, code); }

HttpResponse notFoundResponse() { return jsonError(404, QStringLiteral("not_found")); }

HttpResponse retryLaterResponse(const QString& code)
{
    HttpResponse response = jsonError(503, code);
    response.headers.insert(QStringLiteral("Retry-After"), QStringLiteral("1"));
    return response;
}

HttpResponse unauthorizedResponse() { return jsonError(401, QStringLiteral("unauthorized")); }

HttpResponse throttledResponse(qint64 retryAfterSeconds)
{
    HttpResponse response = jsonError(429, QStringLiteral("too_many_requests"));
    response.headers.insert(QStringLiteral("Retry-After"), QString::number(retryAfterSeconds));
    return response;
}

HttpResponse textResponse(int status, const QString& text, const QString& contentType)
{
    // The body is UTF-8 whatever `contentType` says, so a charset named there has to agree.
    return rawResponse(status, text.toUtf8(), contentType);
}

HttpResponse rawResponse(int status, const QByteArray& bytes, const QString& contentType)
{
    HttpResponse response;
    response.status = status;
    response.contentType = contentType;
    response.body = bytes;
    return response;
}

HttpResponse deferredResponse(std::function<HttpResponse()> job)
{
    HttpResponse response;
    response.deferred = true;
    response.job = std::move(job);
    return response;
}

HttpResponse deferredServerPoolResponse(std::function<HttpResponse()> job, const QString& turn)
{
    // Building on deferredResponse() leaves `deferred` set beside the pool flag.
    HttpResponse response = deferredResponse(std::move(job));
    response.runOnServerPool = true;
    response.jobTurn = turn;
    return response;
}

HttpResponse headRefusalResponse(int parseResult)
{
    // Every result other than these two becomes 400, so a new parser result needs its own case
    // here to be told apart.
    if (parseResult == HttpParseVersionNotSupported)
        return jsonError(505, QStringLiteral("version_not_supported"));
    if (parseResult == HttpParseLengthRequired)
        return jsonError(411, QStringLiteral("length_required"));
    return jsonError(QStringLiteral("bad_request"));
}
