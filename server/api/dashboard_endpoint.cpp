/*
 * Answers a signed-in caller with one JSON snapshot of the server: its name, storage usage, active
 * terminals, service states and sync statistics.
 */
#include "server/api/api_router.h"

#include "server/app/application.h"
#include "common/config.h"
#include "server/http/response_factories.h"

HttpResponse ApiRouter::handleDashboard(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    // The session is passed as null because nothing below depends on who asks: the check only has
    // to succeed, and no account or admin flag is read.
    if (!requireSession(app, request, nullptr, &denied))
        return denied;
    // Gathered fresh from the services that own each value.
    return jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true},
                                         {QStringLiteral("serverName"), Config::serverName(Config::root())},
                                         {QStringLiteral("storage"), app->files().storageUsage()},
                                         {QStringLiteral("terminalsOnline"), app->accounts().activeTerminalCount()},
                                         {QStringLiteral("services"), app->serviceManager().statusList()},
                                         {QStringLiteral("sync"), app->sync().stats()}});
}
