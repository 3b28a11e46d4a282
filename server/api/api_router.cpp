#include "server/api/api_router.h"

#include "server/http/response_factories.h"
#include "server/api/settings_endpoints.h"
#include "server/api/storage_endpoints.h"
#include "server/api/photo_endpoints.h"
#include "server/api/update_endpoint.h"

#include <QLatin1String>

namespace {
using Handler = HttpResponse (*)(Application*, const HttpRequest&);

enum class Match { Exact, Prefix };

struct Route {
    QLatin1String path;
    Match match;
    const char* method; // nullptr: any method
    // nullptr while the endpoint is not built: the path answers as an unknown route.
    Handler handler;
};

const char kPost[] = "POST";
const QLatin1String kTerminalsPrefix("/api/terminals/");

HttpResponse terminalAction(Application* app, const HttpRequest& request)
{
    return ApiRouter::handleTerminalAction(app, request, request.path.mid(kTerminalsPrefix.size()));
}

// Tried in this order; the first entry whose path and method match answers. An entry with a
// method lets other methods fall through to later entries (and so, in practice, to the 404).
// Each handler applies its own guard first; the comment names it and, for an endpoint not
// built yet, the handler it is waiting for.
const Route kRoutes[] = {
    {QLatin1String("/api/health"), Match::Exact, nullptr, &ApiRouter::handleHealth},                      // none
    {QLatin1String("/api/auth/login"), Match::Exact, kPost, &ApiRouter::handleLogin},                      // none
    {QLatin1String("/api/auth/tv-pair/start"), Match::Exact, kPost, &ApiRouter::handleTvPairStart},        // none
    {QLatin1String("/api/auth/tv-pair/status"), Match::Exact, nullptr, &ApiRouter::handleTvPairStatus},    // none
    {QLatin1String("/api/auth/tv-pair/complete"), Match::Exact, kPost, &ApiRouter::handleTvPairComplete},  // session
    {QLatin1String("/api/auth/logout"), Match::Exact, kPost, &ApiRouter::handleLogout},                    // none
    {QLatin1String("/api/auth/me"), Match::Exact, nullptr, &ApiRouter::handleMe},                          // session
    {QLatin1String("/api/dashboard"), Match::Exact, nullptr, &ApiRouter::handleDashboard},                 // session
    {QLatin1String("/api/files/list"), Match::Exact, nullptr, &ApiRouter::handleFilesList},                // session
    {QLatin1String("/api/files/search"), Match::Exact, nullptr, &ApiRouter::handleFilesSearch},            // session
    {QLatin1String("/api/files/mkdir"), Match::Exact, kPost, &ApiRouter::handleFilesMkdir},                // session
    {QLatin1String("/api/files/upload"), Match::Exact, kPost, &ApiRouter::handleFilesUpload},              // session
    {QLatin1String("/api/files/download"), Match::Exact, nullptr, &ApiRouter::handleFilesDownload},        // session
    {QLatin1String("/api/files/raw"), Match::Exact, nullptr, &ApiRouter::handleFilesRaw},                  // session
    {QLatin1String("/api/files/thumb"), Match::Exact, nullptr, &ApiRouter::handleFilesThumb},              // session
    {QLatin1String("/api/files/delete"), Match::Exact, kPost, &ApiRouter::handleFilesDelete},              // session
    {QLatin1String("/api/files/rename"), Match::Exact, kPost, &ApiRouter::handleFilesRename},              // session
    {QLatin1String("/api/files/copy"), Match::Exact, kPost, &ApiRouter::handleFilesCopy},                  // session
    {QLatin1String("/api/trash"), Match::Exact, nullptr, &ApiRouter::handleTrash},                         // session
    {QLatin1String("/api/trash/"), Match::Prefix, nullptr, &ApiRouter::handleTrash},                       // session
    {QLatin1String("/api/favorites"), Match::Exact, nullptr, &ApiRouter::handleFavorites},                 // session
    {QLatin1String("/api/favorites/"), Match::Prefix, nullptr, &ApiRouter::handleFavorites},               // session
    {QLatin1String("/api/sync/manifest"), Match::Exact, nullptr, &ApiRouter::handleSyncManifest},          // session
    {QLatin1String("/api/sync/signature"), Match::Exact, nullptr, &ApiRouter::handleSyncSignature},        // session
    {QLatin1String("/api/sync/diff"), Match::Exact, kPost, &ApiRouter::handleSyncDiff},                    // session
    {QLatin1String("/api/sync/block"), Match::Exact, kPost, &ApiRouter::handleSyncBlock},                  // session
    {QLatin1String("/api/terminals"), Match::Exact, nullptr, &ApiRouter::handleTerminals},                 // session
    {kTerminalsPrefix, Match::Prefix, kPost, &terminalAction},                // session and administrator
    // Administration and media: each handler applies the session guard and its own
    // administrator rules.
    {QLatin1String("/api/services"), Match::Exact, kPost, &ApiRouter::handleServicesControl}, // admin
    {QLatin1String("/api/services"), Match::Exact, nullptr, &ApiRouter::handleServicesList},  // session
    {QLatin1String("/api/shares"), Match::Exact, nullptr, nullptr},           // handleShares
    {QLatin1String("/api/shares/browse"), Match::Exact, nullptr, nullptr},    // handleSharesBrowse
    {QLatin1String("/api/users"), Match::Exact, nullptr, nullptr},            // handleUsers
    {QLatin1String("/api/groups"), Match::Exact, nullptr, nullptr},           // handleGroups
    {QLatin1String("/api/windows-orphans"), Match::Exact, nullptr, nullptr},  // handleWindowsOrphans
    {QLatin1String("/api/photos"), Match::Exact, nullptr, &ApiRouter::handlePhotos},   // session
    {QLatin1String("/api/photos/"), Match::Prefix, nullptr, &ApiRouter::handlePhotos}, // session
    {QLatin1String("/api/media"), Match::Exact, nullptr, nullptr},            // handleMedia
    {QLatin1String("/api/media/"), Match::Prefix, nullptr, nullptr},          // handleMedia
    {QLatin1String("/api/settings/browse"), Match::Exact, nullptr, &ApiRouter::handleSettingsBrowse}, // admin
    {QLatin1String("/api/settings"), Match::Exact, nullptr, &ApiRouter::handleSettings}, // session; PUT and PATCH admin
    {QLatin1String("/api/update"), Match::Exact, nullptr, &ApiRouter::handleUpdate},     // local, else admin
    {QLatin1String("/api/update/check"), Match::Exact, nullptr, &ApiRouter::handleUpdate}, // local, else admin
    {QLatin1String("/api/update/apply"), Match::Exact, nullptr, &ApiRouter::handleUpdate}, // local, else admin
    {QLatin1String("/api/http-sites"), Match::Exact, nullptr, nullptr},       // handleHttpSites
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
        return route.handler ? route.handler(app, request) : notFoundResponse();
    }
    return notFoundResponse();
}
