#pragma once
// What every path under "/api/" answers to each caller and method, for a request with no body
// and no query. Written out from the route table and the endpoints' rules, not read from the
// router, so that a change in the order of entries or guards shows up as a failure.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

namespace routertest {

enum Caller { NoToken = 0, UserToken = 1, AdminToken = 2 };

// The handler answered after the guard let the caller through; what it says depends on the
// file service, not on the router.
constexpr int kHandled = -1;

struct RouteCase {
    const char* path;
    const char* method; // "*": every method not matched by an earlier case of the same path
    int status[3];      // by caller
    const char* error;  // the error code of the answer, where it has one of its own
    bool endsSession;   // the call logs its caller out, so it gets a token of its own
};

// A path nothing serves (yet): the router's 404 for everyone and every method.
#define UNSERVED(path) {path, "*", {404, 404, 404}, "not_found", false}

inline const RouteCase kRouteCases[] = {
    {"/api/health", "*", {200, 200, 200}, nullptr, false},
    {"/api/auth/login", "POST", {400, 400, 400}, "invalid_json", false},
    {"/api/auth/tv-pair/start", "POST", {200, 200, 200}, nullptr, false},
    {"/api/auth/tv-pair/status", "*", {404, 404, 404}, "not_found", false}, // no code: the poll's "missing"
    {"/api/auth/tv-pair/complete", "POST", {401, 400, 400}, "invalid_json", false},
    {"/api/auth/logout", "POST", {200, 200, 200}, nullptr, true},
    {"/api/auth/me", "*", {401, 200, 200}, nullptr, false},
    {"/api/dashboard", "*", {401, 200, 200}, nullptr, false},
    {"/api/files/list", "*", {401, kHandled, kHandled}, nullptr, false},
    {"/api/files/search", "*", {401, 200, 200}, nullptr, false},
    {"/api/files/mkdir", "POST", {401, 400, 400}, "path_required", false},
    {"/api/files/upload", "POST", {401, 400, 400}, "path_required", false},
    {"/api/files/download", "*", {401, kHandled, kHandled}, nullptr, false},
    {"/api/files/raw", "*", {401, kHandled, kHandled}, nullptr, false},
    {"/api/files/thumb", "*", {401, kHandled, kHandled}, nullptr, false},
    {"/api/files/delete", "POST", {401, 400, 400}, "path_required", false},
    {"/api/files/rename", "POST", {401, 400, 400}, "from_to_required", false},
    {"/api/files/copy", "POST", {401, 400, 400}, "from_to_required", false},
    {"/api/trash", "GET", {401, 200, 200}, nullptr, false},
    {"/api/trash", "*", {401, 404, 404}, "not_found", false},
    {"/api/trash/restore", "POST", {401, 400, 400}, "ids_required", false},
    {"/api/trash/restore", "*", {401, 404, 404}, "not_found", false},
    {"/api/trash/purge", "POST", {401, 400, 400}, "ids_required", false},
    {"/api/trash/purge", "*", {401, 404, 404}, "not_found", false},
    {"/api/trash/elsewhere", "*", {401, 404, 404}, "not_found", false},
    {"/api/favorites", "GET", {401, 200, 200}, nullptr, false},
    {"/api/favorites", "POST", {401, 400, 400}, "path_required", false},
    {"/api/favorites", "*", {401, 404, 404}, "not_found", false},
    {"/api/favorites/remove", "POST", {401, 400, 400}, "path_required", false},
    {"/api/favorites/remove", "*", {401, 404, 404}, "not_found", false},
    {"/api/favorites/elsewhere", "*", {401, 404, 404}, "not_found", false},
    {"/api/sync/manifest", "*", {401, 200, 200}, nullptr, false},
    {"/api/sync/signature", "*", {401, 200, 200}, nullptr, false},
    {"/api/sync/diff", "POST", {401, 200, 200}, nullptr, false},
    {"/api/sync/block", "POST", {401, 200, 200}, nullptr, false},
    UNSERVED("/api/sync/delta"), // without a path query item the server leaves it to the router
    {"/api/terminals", "*", {401, 200, 200}, nullptr, false},
    {"/api/terminals/no-such-terminal", "POST", {401, 403, 400}, "unknown_action", false}, // no action
    {"/api/terminals/", "POST", {401, 403, 400}, "unknown_action", false},                 // an empty id
    {"/api/terminals/a/b/", "POST", {401, 403, 400}, "unknown_action", false}, // the whole rest is the id
    // Settings: anyone signed in reads them, administrators change them and walk the host's folders.
    {"/api/settings/browse", "GET", {401, 403, 200}, nullptr, false},
    {"/api/settings/browse", "POST", {401, 403, 400}, "invalid_json", false},
    {"/api/settings/browse", "*", {401, 403, 405}, "method_not_allowed", false},
    {"/api/settings", "GET", {401, 200, 200}, nullptr, false},
    {"/api/settings", "PUT", {401, 403, 400}, "invalid_json", false},
    {"/api/settings", "PATCH", {401, 403, 400}, "invalid_json", false},
    {"/api/settings", "*", {401, 405, 405}, "method_not_allowed", false},
    {"/api/services", "POST", {401, 403, 200}, "unknown_action", false}, // no action in no body
    {"/api/services", "*", {401, 200, 200}, nullptr, false},
    {"/api/media", "GET", {401, 200, 200}, nullptr, false},
    {"/api/media", "*", {401, 404, 404}, "not_found", false},
    {"/api/media/jobs", "GET", {401, 200, 200}, nullptr, false},
    {"/api/media/jobs", "*", {401, 404, 404}, "not_found", false},
    {"/api/media/scan", "POST", {401, 403, 200}, nullptr, false},
    {"/api/media/scan", "*", {401, 404, 404}, "not_found", false},
    {"/api/media/transcode", "POST", {401, 404, 404}, "not_found", false}, // no path: the caller's root folder, no film
    {"/api/media/transcode", "*", {401, 404, 404}, "not_found", false},
    {"/api/media/jobs/x", "POST", {401, 400, 400}, "unknown_action", false},
    {"/api/media/jobs/x", "*", {401, 404, 404}, "not_found", false},
    {"/api/media/hls/x", "*", {401, 404, 404}, "not_found", false},
    // Shares, users and groups: anyone signed in lists them; every change needs an object body
    // (users checks the body before the administrator, for the own-password change).
    {"/api/shares", "GET", {401, 200, 200}, nullptr, false},
    {"/api/shares", "*", {401, 403, 400}, "invalid_json", false},
    {"/api/shares/browse", "GET", {401, 403, 200}, nullptr, false},
    {"/api/shares/browse", "POST", {401, 403, 400}, "invalid_json", false},
    {"/api/shares/browse", "*", {401, 403, 405}, "method_not_allowed", false},
    {"/api/users", "GET", {401, 200, 200}, nullptr, false},
    {"/api/users", "*", {401, 400, 400}, "invalid_json", false},
    {"/api/groups", "GET", {401, 200, 200}, nullptr, false},
    {"/api/groups", "*", {401, 403, 400}, "invalid_json", false},
    {"/api/windows-orphans", "GET", {401, 403, 200}, nullptr, false},
    {"/api/windows-orphans", "POST", {401, 403, 400}, "invalid_json", false},
    {"/api/windows-orphans", "*", {401, 403, 405}, "method_not_allowed", false},
    {"/api/photos", "GET", {401, 200, 200}, nullptr, false},
    {"/api/photos", "*", {401, 404, 404}, "not_found", false},
    {"/api/photos/reindex", "POST", {401, 200, 200}, nullptr, false},
    {"/api/photos/reindex", "*", {401, 404, 404}, "not_found", false},
    {"/api/photos/person", "POST", {401, 400, 400}, "invalid_name", false},
    {"/api/photos/person", "*", {401, 404, 404}, "not_found", false},
    {"/api/photos/backup-index", "GET", {401, 400, 400}, "device_required", false},
    {"/api/photos/backup-index", "*", {401, 404, 404}, "not_found", false},
    {"/api/photos/capture", "POST", {401, 400, 400}, "invalid_path", false},
    {"/api/photos/capture", "*", {401, 404, 404}, "not_found", false},
    {"/api/photos/files", "GET", {401, 400, 400}, "device_required", false},
    {"/api/photos/files", "*", {401, 404, 404}, "not_found", false},
    {"/api/photos/items", "GET", {401, 200, 200}, nullptr, false},
    {"/api/photos/items", "*", {401, 404, 404}, "not_found", false},
    {"/api/photos/avatar", "GET", {401, 404, 404}, "not_found", false},
    {"/api/photos/avatar", "*", {401, 404, 404}, "not_found", false},
    {"/api/photos/collections", "GET", {401, 200, 200}, nullptr, false},
    {"/api/photos/collections", "POST", {401, 400, 400}, "invalid_collection", false},
    {"/api/photos/collections", "*", {401, 404, 404}, "not_found", false},
    {"/api/photos/timeline", "*", {401, 404, 404}, "not_found", false},
    {"/api/photos/", "*", {401, 404, 404}, "not_found", false},
    // Callers here come from loopback (or no recorded peer): local, no login needed.
    {"/api/update", "GET", {200, 200, 200}, nullptr, false},
    {"/api/update", "*", {405, 405, 405}, "method_not_allowed", false},
    {"/api/update/check", "POST", {202, 202, 202}, nullptr, false},
    {"/api/update/check", "*", {405, 405, 405}, "method_not_allowed", false},
    {"/api/update/apply", "POST", {200, 200, 200}, nullptr, false},
    {"/api/update/apply", "*", {405, 405, 405}, "method_not_allowed", false},
    {"/api/http-sites", "GET", {401, 200, 200}, nullptr, false},
    {"/api/http-sites", "PUT", {401, 403, 400}, "invalid_json", false}, // no body is no list
    {"/api/http-sites", "POST", {401, 403, 400}, "unknown_action", false},
    {"/api/http-sites", "*", {401, 403, 405}, "method_not_allowed", false},
    // No entry: exact paths take no trailing slash and no other letter case.
    UNSERVED("/api/"),
    UNSERVED("/api/nothing-here"),
    UNSERVED("/api/health/"),
    UNSERVED("/api/Health"),
    UNSERVED("/api/auth/me/"),
    UNSERVED("/api/auth/Login"),
    UNSERVED("/api/files/list/"),
    UNSERVED("/api/Terminals/x"),
};

#undef UNSERVED

inline const QStringList kMethods = {QStringLiteral("GET"),   QStringLiteral("POST"),   QStringLiteral("PUT"),
                                     QStringLiteral("PATCH"), QStringLiteral("DELETE"), QStringLiteral("OPTIONS")};

inline const char* callerName(int caller)
{
    return caller == NoToken ? "no token" : caller == UserToken ? "user token" : "admin token";
}

// Every path of the table once, in order.
inline QStringList routePaths()
{
    QStringList paths;
    for (const RouteCase& route : kRouteCases)
        if (!paths.contains(QLatin1String(route.path)))
            paths.append(QLatin1String(route.path));
    return paths;
}

// The case that covers a path and method; none means the router's own 404.
inline const RouteCase* caseFor(const QString& path, const QString& method)
{
    for (const RouteCase& route : kRouteCases) {
        if (path == QLatin1String(route.path)
            && (qstrcmp(route.method, "*") == 0 || method == QLatin1String(route.method)))
            return &route;
    }
    return nullptr;
}

inline bool endsSession(const QString& path, const QString& method)
{
    const RouteCase* route = caseFor(path, method);
    return route && route->endsSession;
}

// Empty when the answer is the one the table gives, else what is wrong with it.
inline QString checkAnswer(const QString& path, const QString& method, int caller, int status, const QByteArray& body)
{
    static const QByteArray kUnauthorized = QByteArrayLiteral("{\"error\":\"unauthorized\",\"ok\":false}");
    static const QByteArray kForbidden = QByteArrayLiteral("{\"error\":\"forbidden\",\"ok\":false}");
    static const QByteArray kNotFound = QByteArrayLiteral("{\"error\":\"not_found\",\"ok\":false}");
    auto wrong = [&](const QString& what) {
        return QStringLiteral("%1: status %2, body %3").arg(what).arg(status).arg(QString::fromUtf8(body.left(200)));
    };
    if (method == QLatin1String("OPTIONS"))
        return status == 204 && body.isEmpty() ? QString() : wrong(QStringLiteral("expected 204 with an empty body"));
    const RouteCase* route = caseFor(path, method);
    if (!route)
        return status == 404 && body == kNotFound ? QString() : wrong(QStringLiteral("expected the router's 404"));
    const int expected = route->status[caller];
    const QJsonObject object = QJsonDocument::fromJson(body).object();
    if (expected == kHandled) {
        return status != 401 && status != 403 && !object.isEmpty() ? QString() : wrong(QStringLiteral("expected the handler's answer"));
    }
    if (status != expected)
        return wrong(QStringLiteral("expected status %1").arg(expected));
    if (status == 401)
        return body == kUnauthorized ? QString() : wrong(QStringLiteral("expected the session guard's answer"));
    if (status == 403)
        return body == kForbidden ? QString() : wrong(QStringLiteral("expected the administrator guard's answer"));
    if (!object.value(QStringLiteral("ok")).isBool())
        return wrong(QStringLiteral("expected a JSON object with ok"));
    if (route->error
        && (object.value(QStringLiteral("error")).toString() != QLatin1String(route->error)
            || object.value(QStringLiteral("ok")).toBool()))
        return wrong(QStringLiteral("expected error %1").arg(QLatin1String(route->error)));
    return QString();
}

} // namespace routertest
