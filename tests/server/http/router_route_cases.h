#pragma once
// Every route of the API with the status each caller gets, for a request with no body and no
// query. Written out from the route table's rules, not read from the router, so that a change
// in the order of entries or guards shows up as a failure.
#include <QString>
#include <QStringList>

namespace routertest {

enum Caller { NoToken = 0, UserToken = 1, AdminToken = 2 };

struct RouteCase {
    const char* path;
    const char* method; // the method the entry takes; nullptr: any
    int status[3];      // by caller, for that method; every other method gets 404
    bool endsSession;   // the call logs its caller out, so it gets a token of its own
    const char* badRequestCode; // the error of its 400 answer, when it has one
};

// 404 for every caller and method: a path the router does not serve (yet).
#define UNSERVED(path, method) {path, method, {404, 404, 404}, false, nullptr}

inline const RouteCase kRouteCases[] = {
    {"/api/health", nullptr, {200, 200, 200}, false, nullptr},
    {"/api/auth/login", "POST", {400, 400, 400}, false, "invalid_json"}, // no body
    {"/api/auth/tv-pair/start", "POST", {200, 200, 200}, false, nullptr},
    {"/api/auth/tv-pair/status", nullptr, {404, 404, 404}, false, nullptr}, // no code: the poll's "missing"
    {"/api/auth/tv-pair/complete", "POST", {401, 400, 400}, false, "invalid_json"}, // no body
    {"/api/auth/logout", "POST", {200, 200, 200}, true, nullptr},
    {"/api/auth/me", nullptr, {401, 200, 200}, false, nullptr},
    // Dashboard, file, trash, favorites and sync endpoints: unknown routes until they are built.
    UNSERVED("/api/dashboard", nullptr),
    UNSERVED("/api/files/list", nullptr),
    UNSERVED("/api/files/search", nullptr),
    UNSERVED("/api/files/mkdir", "POST"),
    UNSERVED("/api/files/upload", "POST"),
    UNSERVED("/api/files/download", nullptr),
    UNSERVED("/api/files/raw", nullptr),
    UNSERVED("/api/files/thumb", nullptr),
    UNSERVED("/api/files/delete", "POST"),
    UNSERVED("/api/files/rename", "POST"),
    UNSERVED("/api/files/copy", "POST"),
    UNSERVED("/api/trash", nullptr),
    UNSERVED("/api/trash/restore", nullptr),
    UNSERVED("/api/favorites", nullptr),
    UNSERVED("/api/favorites/add", nullptr),
    UNSERVED("/api/sync/manifest", nullptr),
    UNSERVED("/api/sync/signature", nullptr),
    UNSERVED("/api/sync/diff", "POST"),
    UNSERVED("/api/sync/block", "POST"),
    {"/api/terminals", nullptr, {401, 200, 200}, false, nullptr},
    {"/api/terminals/no-such-terminal", "POST", {401, 403, 400}, false, "unknown_action"}, // no action
    {"/api/terminals/", "POST", {401, 403, 400}, false, "unknown_action"},               // an empty id
    {"/api/terminals/a/b/", "POST", {401, 403, 400}, false, "unknown_action"},           // the whole rest is the id
    // Administration and media endpoints: unknown routes until they are built.
    UNSERVED("/api/services", nullptr),
    UNSERVED("/api/shares", nullptr),
    UNSERVED("/api/shares/browse", nullptr),
    UNSERVED("/api/users", nullptr),
    UNSERVED("/api/groups", nullptr),
    UNSERVED("/api/windows-orphans", nullptr),
    UNSERVED("/api/photos", nullptr),
    UNSERVED("/api/photos/timeline", nullptr),
    UNSERVED("/api/media", nullptr),
    UNSERVED("/api/media/scan", nullptr),
    UNSERVED("/api/settings/browse", nullptr),
    UNSERVED("/api/settings", nullptr),
    UNSERVED("/api/update", nullptr),
    UNSERVED("/api/update/check", nullptr),
    UNSERVED("/api/update/apply", nullptr),
    UNSERVED("/api/http-sites", nullptr),
    // No entry: exact paths take no trailing slash and no other letter case.
    UNSERVED("/api/", nullptr),
    UNSERVED("/api/nothing-here", nullptr),
    UNSERVED("/api/health/", nullptr),
    UNSERVED("/api/Health", nullptr),
    UNSERVED("/api/auth/me/", nullptr),
    UNSERVED("/api/auth/Login", nullptr),
    UNSERVED("/api/Terminals/x", nullptr),
};

#undef UNSERVED

inline const QStringList kMethods = {QStringLiteral("GET"),   QStringLiteral("POST"),   QStringLiteral("PUT"),
                                     QStringLiteral("PATCH"), QStringLiteral("DELETE"), QStringLiteral("OPTIONS")};

inline const char* callerName(int caller)
{
    return caller == NoToken ? "no token" : caller == UserToken ? "user token" : "admin token";
}

// What the case expects for one method and caller.
inline int expectedStatus(const RouteCase& route, const QString& method, int caller)
{
    if (method == QLatin1String("OPTIONS"))
        return 204;
    if (route.method && method != QLatin1String(route.method))
        return 404;
    return route.status[caller];
}

// The exact body of a guard's or the router's own answer; empty for a handler's answer.
inline QByteArray expectedBody(const RouteCase& route, int status)
{
    switch (status) {
    case 204: return QByteArray();
    case 401: return QByteArrayLiteral("{\"error\":\"unauthorized\",\"ok\":false}");
    case 403: return QByteArrayLiteral("{\"error\":\"forbidden\",\"ok\":false}");
    case 404:
        if (QLatin1String(route.path) == QLatin1String("/api/auth/tv-pair/status"))
            return QByteArrayLiteral("{\"error\":\"not_found\",\"ok\":false,\"status\":\"missing\"}");
        return QByteArrayLiteral("{\"error\":\"not_found\",\"ok\":false}");
    case 400: return "{\"error\":\"" + QByteArray(route.badRequestCode ? route.badRequestCode : "") + "\",\"ok\":false}";
    default: return QByteArray();
    }
}

inline bool expectsExactBody(int status) { return status != 200; }

} // namespace routertest
