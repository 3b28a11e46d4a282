#include "server/api/update_endpoint.h"

#include "server/api/admin_handler.h"
#include "server/api/api_body.h"
#include "server/api/api_router.h"
#include "server/app/application.h"
#include "server/http/response_factories.h"
#include "server/net/update_checker.h"
#include "platform/relay_source.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {
bool requestedFlag(const QByteArray& body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonValue value = document.object().value(QStringLiteral("requested"));
    // Anything but an explicit false asks for the update.
    return !value.isBool() || value.toBool();
}
} // namespace

bool ApiRouter::isTrustedUpdateCaller(const QHostAddress& peer)
{
    if (peer.isNull())
        return true;
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    const QHostAddress address = isV4 ? QHostAddress(v4) : peer;
    return address.isLoopback() && !(isV4 && relaysource::isRelayed(v4));
}

bool ApiRouter::checkUpdateAccess(bool trusted, Application* app, const HttpRequest& request, HttpResponse* response)
{
    if (trusted)
        return true;
    AuthSession session;
    return requireSession(app, request, &session, response) && requireAdmin(app, session, response);
}

HttpResponse ApiRouter::handleUpdate(Application* app, const HttpRequest& request)
{
    const bool trusted = isTrustedUpdateCaller(request.clientAddress);
    const bool isStatus = request.path == QLatin1String("/api/update");
    const QLatin1String expected = isStatus ? QLatin1String("GET") : QLatin1String("POST");
    if (request.method != expected)
        return methodNotAllowedResponse();
    HttpResponse response;
    if (!checkUpdateAccess(trusted, app, request, &response))
        return response;
    UpdateChecker& checker = app->updateChecker();
    if (isStatus)
        return jsonResponse(200, checker.statusJson());
    if (request.path == QLatin1String("/api/update/check")) {
        checker.checkNow();
        return jsonResponse(202, checker.statusJson());
    }
    checker.setApplyRequested(requestedFlag(request.body));
    return jsonResponse(200, checker.statusJson());
}
