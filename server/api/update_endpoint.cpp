/*
 * Reports the update status, starts a check and records whether the update should be applied. A
 * request is first classed as the console's own or not, by its peer address and by signs of a web
 * page; others need an administrator session. Once admitted, it reads or changes the application's
 * one update checker and answers with that checker's status.
 */
#include "server/api/update_endpoint.h"

#include "common/caller_key.h"

#include "server/api/admin_handler.h"
#include "server/api/api_body.h"
#include "server/api/api_router.h"
#include "server/app/application.h"
#include "server/http/response_factories.h"
#include "server/net/update_checker.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {
// An empty body, broken JSON, an array or {"requested": "false"} holds no boolean here and gives
// true; {"requested": false} gives false.
bool requestedFlag(const QByteArray& body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonValue value = document.object().value(QStringLiteral("requested"));
    // Anything but an explicit false asks for the update.
    return !value.isBool() || value.toBool();
}
} // namespace

namespace {
bool isLocalPeer(const QHostAddress& peer)
{
    if (peer.isNull())
        return true;
    return isOwnLoopback(peer);
}

// What a browser puts on a page's request, and the body types a page may send to any address
// without the browser asking first; the console sends none of them (its bodies are JSON).
bool madeByAWebPage(const HttpRequest& request)
{
    if (!request.header(QStringLiteral("origin")).isEmpty())
        return true;
    const QString site = request.header(QStringLiteral("sec-fetch-site")).trimmed();
    // A missing header decides nothing, so callers that do not send it go on to the body type
    // check.
    if (!site.isEmpty() && site.compare(QLatin1String("none"), Qt::CaseInsensitive) != 0)
        return true;
    // Parameters and case are dropped before comparing: "Text/Plain; charset=utf-8" becomes
    // "text/plain".
    const QString type = request.header(QStringLiteral("content-type")).section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    return type == QLatin1String("text/plain") || type == QLatin1String("application/x-www-form-urlencoded")
           || type == QLatin1String("multipart/form-data");
}
} // namespace

bool ApiRouter::isTrustedUpdateCaller(const HttpRequest& request)
{
    return isLocalPeer(request.clientAddress) && !madeByAWebPage(request);
}

bool ApiRouter::checkUpdateAccess(bool trusted, Application* app, const HttpRequest& request, HttpResponse* response)
{
    // Returns without touching `response` or looking for a session.
    if (trusted)
        return true;
    AuthSession session;
    return requireSession(app, request, &session, response) && requireAdmin(app, session, response);
}

HttpResponse ApiRouter::handleUpdate(Application* app, const HttpRequest& request)
{
    const bool trusted = isTrustedUpdateCaller(request);
    const bool isStatus = request.path == QLatin1String("/api/update");
    const QLatin1String expected = isStatus ? QLatin1String("GET") : QLatin1String("POST");
    // Comes before the access check, so a wrong method gets its 405 without a login.
    if (request.method != expected)
        return methodNotAllowedResponse();
    HttpResponse response;
    if (!checkUpdateAccess(trusted, app, request, &response))
        return response;
    UpdateChecker& checker = app->updateChecker();
    if (isStatus)
        return jsonResponse(200, checker.statusJson());
    if (request.path == QLatin1String("/api/update/check")) {
        // The status is read after the call, so the reply shows what the check has changed by
        // then.
        checker.checkNow();
        return jsonResponse(202, checker.statusJson());
    }
    // A POST to a path other than the check lands here. An explicit false is passed on too, which
    // withdraws the request.
    checker.setApplyRequested(requestedFlag(request.body));
    return jsonResponse(200, checker.statusJson());
}
