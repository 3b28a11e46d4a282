#include "server/api/api_router.h"

#include "server/api/api_body.h"
#include "server/http/response_factories.h"
#include "server/http/streamed_body.h"
#include "server/api/settings_endpoints.h"
#include "server/api/media_endpoints.h"
#include "server/api/sharing_endpoints.h"
#include "server/api/storage_endpoints.h"
#include "server/api/photo_endpoints.h"
#include "server/api/update_endpoint.h"

#include <QLatin1String>

namespace {
using Handler = HttpResponse (*)(Application*, const HttpRequest&);

enum class Match { Exact, Prefix };

// What a caller needs before the handler does anything for it. The handler applies its guard
// itself; the server asks here from the head, so that a body is never read for a caller the
// handler would turn away.
enum class Guard { None, Session, LocalElseSession };

struct Route {
    QLatin1String path;
    Match match;
    const char* method; // nullptr: any method
    // nullptr while the endpoint is not built: the path answers as an unknown route.
    Handler handler;
    Guard guard;
};

const char kPost[] = "POST";
const QLatin1String kTerminalsPrefix("/api/terminals/");

HttpResponse terminalAction(Application* app, const HttpRequest& request)
{
    return ApiRouter::handleTerminalAction(app, request, request.path.mid(kTerminalsPrefix.size()));
}

// Tried in this order; the first entry whose path and method match answers. An entry with a
// method lets other methods fall through to later entries (and so, in practice, to the 404).
// Each handler applies its own guard first; a comment names the administrator rules beyond it.
const Route kRoutes[] = {
    {QLatin1String("/api/health"), Match::Exact, nullptr, &ApiRouter::handleHealth, Guard::None},
    {QLatin1String("/api/auth/login"), Match::Exact, kPost, &ApiRouter::handleLogin, Guard::None},
    {QLatin1String("/api/auth/tv-pair/start"), Match::Exact, kPost, &ApiRouter::handleTvPairStart, Guard::None},
    {QLatin1String("/api/auth/tv-pair/status"), Match::Exact, nullptr, &ApiRouter::handleTvPairStatus, Guard::None},
    {QLatin1String("/api/auth/tv-pair/complete"), Match::Exact, kPost, &ApiRouter::handleTvPairComplete, Guard::Session},
    {QLatin1String("/api/auth/logout"), Match::Exact, kPost, &ApiRouter::handleLogout, Guard::None},
    {QLatin1String("/api/auth/me"), Match::Exact, nullptr, &ApiRouter::handleMe, Guard::Session},
    {QLatin1String("/api/dashboard"), Match::Exact, nullptr, &ApiRouter::handleDashboard, Guard::Session},
    {QLatin1String("/api/files/list"), Match::Exact, nullptr, &ApiRouter::handleFilesList, Guard::Session},
    {QLatin1String("/api/files/search"), Match::Exact, nullptr, &ApiRouter::handleFilesSearch, Guard::Session},
    {QLatin1String("/api/files/mkdir"), Match::Exact, kPost, &ApiRouter::handleFilesMkdir, Guard::Session},
    {QLatin1String("/api/files/upload"), Match::Exact, kPost, &ApiRouter::handleFilesUpload, Guard::Session},
    {QLatin1String("/api/files/download"), Match::Exact, nullptr, &ApiRouter::handleFilesDownload, Guard::Session},
    {QLatin1String("/api/files/raw"), Match::Exact, nullptr, &ApiRouter::handleFilesRaw, Guard::Session},
    {QLatin1String("/api/files/download-link"), Match::Exact, kPost, &ApiRouter::handleFilesDownloadLink, Guard::Session},
    {QLatin1String(kFilesLinkPrefix), Match::Prefix, nullptr, &ApiRouter::handleFilesLink, Guard::None}, // the link's session
    {QLatin1String("/api/files/thumb"), Match::Exact, nullptr, &ApiRouter::handleFilesThumb, Guard::Session},
    {QLatin1String("/api/files/delete"), Match::Exact, kPost, &ApiRouter::handleFilesDelete, Guard::Session},
    {QLatin1String("/api/files/rename"), Match::Exact, kPost, &ApiRouter::handleFilesRename, Guard::Session},
    {QLatin1String("/api/files/copy"), Match::Exact, kPost, &ApiRouter::handleFilesCopy, Guard::Session},
    {QLatin1String("/api/trash"), Match::Exact, nullptr, &ApiRouter::handleTrash, Guard::Session},
    {QLatin1String("/api/trash/"), Match::Prefix, nullptr, &ApiRouter::handleTrash, Guard::Session},
    {QLatin1String("/api/favorites"), Match::Exact, nullptr, &ApiRouter::handleFavorites, Guard::Session},
    {QLatin1String("/api/favorites/"), Match::Prefix, nullptr, &ApiRouter::handleFavorites, Guard::Session},
    {QLatin1String("/api/sync/manifest"), Match::Exact, nullptr, &ApiRouter::handleSyncManifest, Guard::Session},
    {QLatin1String("/api/sync/signature"), Match::Exact, nullptr, &ApiRouter::handleSyncSignature, Guard::Session},
    {QLatin1String("/api/sync/diff"), Match::Exact, kPost, &ApiRouter::handleSyncDiff, Guard::Session},
    {QLatin1String("/api/sync/block"), Match::Exact, kPost, &ApiRouter::handleSyncBlock, Guard::Session},
    {QLatin1String("/api/terminals"), Match::Exact, nullptr, &ApiRouter::handleTerminals, Guard::Session},
    {kTerminalsPrefix, Match::Prefix, kPost, &terminalAction, Guard::Session}, // administrator
    // Administration and media: each handler applies its own administrator rules as well.
    {QLatin1String("/api/services"), Match::Exact, kPost, &ApiRouter::handleServicesControl, Guard::Session}, // admin
    {QLatin1String("/api/services"), Match::Exact, nullptr, &ApiRouter::handleServicesList, Guard::Session},
    {QLatin1String("/api/shares"), Match::Exact, nullptr, &ApiRouter::handleShares, Guard::Session}, // changes: admin
    {QLatin1String("/api/shares/browse"), Match::Exact, nullptr, &ApiRouter::handleSharesBrowse, Guard::Session}, // admin
    {QLatin1String("/api/users"), Match::Exact, nullptr, &ApiRouter::handleUsers, Guard::Session}, // changes: admin
    {QLatin1String("/api/groups"), Match::Exact, nullptr, &ApiRouter::handleGroups, Guard::Session}, // changes: admin
    {QLatin1String("/api/windows-orphans"), Match::Exact, nullptr, &ApiRouter::handleWindowsOrphans, Guard::Session}, // admin
    {QLatin1String("/api/photos"), Match::Exact, nullptr, &ApiRouter::handlePhotos, Guard::Session},
    {QLatin1String("/api/photos/"), Match::Prefix, nullptr, &ApiRouter::handlePhotos, Guard::Session},
    {QLatin1String("/api/media"), Match::Exact, nullptr, &ApiRouter::handleMedia, Guard::Session},
    {QLatin1String("/api/media/"), Match::Prefix, nullptr, &ApiRouter::handleMedia, Guard::Session},
    {QLatin1String("/api/settings/browse"), Match::Exact, nullptr, &ApiRouter::handleSettingsBrowse, Guard::Session}, // admin
    {QLatin1String("/api/settings"), Match::Exact, nullptr, &ApiRouter::handleSettings, Guard::Session}, // PUT and PATCH: admin
    {QLatin1String("/api/update"), Match::Exact, nullptr, &ApiRouter::handleUpdate, Guard::LocalElseSession}, // admin elsewhere
    {QLatin1String("/api/update/check"), Match::Exact, nullptr, &ApiRouter::handleUpdate, Guard::LocalElseSession}, // admin elsewhere
    {QLatin1String("/api/update/apply"), Match::Exact, nullptr, &ApiRouter::handleUpdate, Guard::LocalElseSession}, // admin elsewhere
    {QLatin1String("/api/http-sites"), Match::Exact, nullptr, &ApiRouter::handleHttpSites, Guard::Session}, // changes: admin
};

bool pathMatches(const Route& route, const QString& path)
{
    if (route.match == Match::Prefix)
        return path.startsWith(route.path, Qt::CaseSensitive);
    return path.compare(route.path, Qt::CaseSensitive) == 0;
}

bool methodMatches(const Route& route, const QString& method)
{
    return !route.method || method == QLatin1String(route.method);
}

HttpResponse preflightResponse()
{
    HttpResponse response;
    response.status = 204;
    return response;
}
} // namespace

bool ApiRouter::needsSession(const HttpRequest& head)
{
    if (head.method == QLatin1String("OPTIONS"))
        return false;
    for (const Route& route : kRoutes) {
        if (!pathMatches(route, head.path) || !methodMatches(route, head.method))
            continue;
        if (route.guard == Guard::LocalElseSession)
            return !isTrustedUpdateCaller(head);
        return route.guard == Guard::Session;
    }
    // A sync delta has no route of its own: it is only ever taken as a streamed body.
    return isStreamedBodyRequest(head); // else the router's 404
}

HttpResponse ApiRouter::route(Application* app, const HttpRequest& request)
{
    // Browsers ask before a cross-origin call; every path says yes, the CORS lines do the rest.
    if (request.method == QLatin1String("OPTIONS"))
        return preflightResponse();
    // A server built without an application (as in some tests) has no API behind it.
    if (!app)
        return notFoundResponse();
    for (const Route& route : kRoutes) {
        if (!pathMatches(route, request.path) || !methodMatches(route, request.method))
            continue;
        if (!route.handler)
            return notFoundResponse();
        if (!holdsOnlyUnicodeTexts(request))
            return jsonError(QStringLiteral("invalid_json"));
        return route.handler(app, request);
    }
    return notFoundResponse();
}
