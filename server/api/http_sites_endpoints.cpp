/*
 * Answers requests about the custom HTTP sites: GET reads them, PUT replaces the list and POST
 * starts or stops sites. The handler checks the session first and then passes the request to the
 * site manager held by the application. Successful changes signal the application and return the
 * same JSON as a GET, while errors from the manager return its current list beside the error.
 */
#include "server/api/admin_handler.h"
#include "server/api/api_body.h"
#include "server/api/api_router.h"
#include "server/app/application.h"
#include "common/atomic_file.h"
#include "common/paths.h"
#include "server/http/response_factories.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {
// A list the rules refuse is the caller's error (400); one that could not be saved is the
// server's, 500 as every other failed save.
HttpResponse sitesFailure(Application* app, const QString& code)
{
    // The manager reports both kinds of failure through one string. For a failed save the client
    // gets the fixed code "save_failed" and the string moves to "message"; otherwise the string
    // itself is the error code.
    const bool unsaved = isSaveFailure(code);
    QJsonObject answer{{QStringLiteral("ok"), false}, {QStringLiteral("items"), app->httpSites().sitesJson()}};
    answer.insert(QStringLiteral("error"), unsaved ? QStringLiteral("save_failed") : code);
    if (unsaved)
        answer.insert(QStringLiteral("message"), code);
    return jsonResponse(unsaved ? 500 : 400, answer);
}

HttpResponse changed(Application* app)
{
    // Emitted before the answer is built, so changes made by directly connected slots already show
    // in it.
    emit app->servicesChanged();
    return jsonResponse(200, ApiRouter::httpSitesJson(app));
}

// The list a PUT sends: {"items": [...]} or the bare array ({} is the empty list).
bool sentSiteList(const QByteArray& body, QJsonArray* list)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isArray()) {
        *list = document.array();
        return true;
    }
    // Unparsable input gives a null document, which is neither array nor object, so it ends here
    // as false and the stored list is left alone.
    return document.isObject() && bodyList(document.object(), QStringLiteral("items"), list);
}

HttpResponse replaceSites(Application* app, const HttpRequest& request)
{
    QJsonArray list;
    if (!sentSiteList(request.body, &list))
        return sitesFailure(app, QStringLiteral("invalid_json"));
    QString error;
    if (!app->httpSites().saveSites(list, &error))
        return sitesFailure(app, error);
    return changed(app);
}

HttpResponse controlSites(Application* app, const HttpRequest& request)
{
    const QJsonObject body = jsonObjectBody(request.body);
    const QString action = jsonText(body, QStringLiteral("action"));
    const QString id = jsonText(body, QStringLiteral("id")).trimmed();
    CustomHttpManager& sites = app->httpSites();
    QString error;
    // The two "_all" actions set the manager's overall switch and ignore the id; "start" and
    // "stop" act on the one site named by it and can fail.
    if (action == QLatin1String("start_all")) {
        sites.setEnabled(true);
    } else if (action == QLatin1String("stop_all")) {
        sites.setEnabled(false);
    } else if (action == QLatin1String("start")) {
        if (!sites.startSite(id, &error))
            return sitesFailure(app, error);
    } else if (action == QLatin1String("stop")) {
        if (!sites.stopSite(id, &error))
            return sitesFailure(app, error);
    } else {
        return jsonFailure(400, QStringLiteral("unknown_action"));
    }
    return changed(app);
}
} // namespace

QJsonObject ApiRouter::httpSitesJson(Application* app)
{
    return QJsonObject{{QStringLiteral("items"), app->httpSites().sitesJson()},
                       {QStringLiteral("masterEnabled"), app->httpSites().isEnabled()},
                       {QStringLiteral("ok"), true},
                       {QStringLiteral("wwwRoot"), wwwDir()}};
}

HttpResponse ApiRouter::handleHttpSites(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    if (request.method == QLatin1String("GET")) {
        if (!requireSession(app, request, nullptr, &denied))
            return denied;
        return jsonResponse(200, httpSitesJson(app));
    }
    // Anything but GET needs an administrator, and this comes before the method is looked at: an
    // unsupported method without such a session gets the denial, not the method error.
    if (!requireAdminSession(app, request, nullptr, &denied))
        return denied;
    if (request.method == QLatin1String("PUT"))
        return replaceSites(app, request);
    if (request.method == QLatin1String("POST"))
        return controlSites(app, request);
    return methodNotAllowedResponse();
}
