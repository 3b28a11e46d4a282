#pragma once
// What the administration endpoints answer to each caller, method and kind of body. Written out
// from the endpoints' rules, so that a guard that moves before or after the method test or the
// body check shows up as a failure. Methods and bodies not listed for a path answer like "*".
#include <QByteArray>
#include <QStringList>

namespace admintest {

enum Caller { NoToken = 0, UserToken = 1, AdminToken = 2 };

struct AdminRouteCase {
    const char* path;
    const char* method; // "*": every method not matched by an earlier case of the same path
    const char* body;   // "*", or one of the bodies below
    int status[3];      // by caller
    const char* error;  // the answer's error code, where it has one
};

inline const QStringList kBodies = {QString(), QStringLiteral("{}"), QStringLiteral("[1]")};

inline const AdminRouteCase kAdminRouteCases[] = {
    {"/api/dashboard", "*", "*", {401, 200, 200}, nullptr},
    // A body that is no object reads as {}: no action.
    {"/api/services", "POST", "*", {401, 403, 200}, "unknown_action"},
    {"/api/services", "*", "*", {401, 200, 200}, nullptr},
    {"/api/http-sites", "GET", "*", {401, 200, 200}, nullptr},
    // A body that is neither an object nor an array is no list; {} is the empty list.
    {"/api/http-sites", "PUT", "", {401, 403, 400}, "invalid_json"},
    {"/api/http-sites", "PUT", "{}", {401, 403, 200}, nullptr},
    {"/api/http-sites", "PUT", "[1]", {401, 403, 400}, "invalid_id"},
    {"/api/http-sites", "POST", "*", {401, 403, 400}, "unknown_action"},
    {"/api/http-sites", "*", "*", {401, 403, 405}, "method_not_allowed"},
    // Anyone signed in reads the settings; only administrators change them, with an object.
    {"/api/settings", "GET", "*", {401, 200, 200}, nullptr},
    {"/api/settings", "PUT", "{}", {401, 403, 200}, nullptr},
    {"/api/settings", "PUT", "*", {401, 403, 400}, "invalid_json"},
    {"/api/settings", "PATCH", "{}", {401, 403, 200}, nullptr},
    {"/api/settings", "PATCH", "*", {401, 403, 400}, "invalid_json"},
    {"/api/settings", "*", "*", {401, 405, 405}, "method_not_allowed"},
    // The host's folders are for administrators alone, whatever the method; {} names no folder.
    {"/api/settings/browse", "GET", "*", {401, 403, 200}, nullptr},
    {"/api/settings/browse", "POST", "{}", {401, 403, 400}, "请先进入一个文件夹"},
    {"/api/settings/browse", "POST", "*", {401, 403, 400}, "invalid_json"},
    {"/api/settings/browse", "*", "*", {401, 403, 405}, "method_not_allowed"},
};

inline const QStringList kMethods = {QStringLiteral("GET"),   QStringLiteral("POST"),   QStringLiteral("PUT"),
                                     QStringLiteral("PATCH"), QStringLiteral("DELETE"), QStringLiteral("OPTIONS")};

inline const AdminRouteCase* adminCaseFor(const QString& path, const QString& method, const QString& body)
{
    for (const AdminRouteCase& route : kAdminRouteCases) {
        if (path != QLatin1String(route.path))
            continue;
        if (qstrcmp(route.method, "*") != 0 && method != QLatin1String(route.method))
            continue;
        if (qstrcmp(route.body, "*") != 0 && body != QLatin1String(route.body))
            continue;
        return &route;
    }
    return nullptr;
}

inline QStringList adminRoutePaths()
{
    QStringList paths;
    for (const AdminRouteCase& route : kAdminRouteCases)
        if (!paths.contains(QLatin1String(route.path)))
            paths.append(QLatin1String(route.path));
    return paths;
}

} // namespace admintest
