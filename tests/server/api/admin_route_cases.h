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
    // Shares: anyone signed in lists them; a change needs an administrator and an object, and
    // {} names no share (PUT {} replaces the list with nothing).
    {"/api/shares", "GET", "*", {401, 200, 200}, nullptr},
    {"/api/shares", "PUT", "{}", {401, 403, 200}, nullptr},
    {"/api/shares", "*", "{}", {401, 403, 400}, "name_required"},
    {"/api/shares", "*", "*", {401, 403, 400}, "invalid_json"},
    {"/api/shares/browse", "GET", "*", {401, 403, 200}, nullptr},
    {"/api/shares/browse", "POST", "{}", {401, 403, 400}, "path_required"},
    {"/api/shares/browse", "POST", "*", {401, 403, 400}, "invalid_json"},
    {"/api/shares/browse", "*", "*", {401, 403, 405}, "method_not_allowed"},
    // Users: the body is read before the administrator guard, for the own-password change.
    {"/api/users", "GET", "*", {401, 200, 200}, nullptr},
    {"/api/users", "POST", "{}", {401, 403, 400}, "用户名和密码不能为空"},
    {"/api/users", "PUT", "{}", {401, 403, 405}, "method_not_allowed"},
    {"/api/users", "*", "{}", {401, 403, 400}, "username_required"},
    {"/api/users", "*", "*", {401, 400, 400}, "invalid_json"},
    {"/api/groups", "GET", "*", {401, 200, 200}, nullptr},
    {"/api/groups", "POST", "{}", {401, 403, 400}, "组名需为字母开头，仅含 a-z / 0-9 / _（将自动加前缀 kova_）"},
    {"/api/groups", "PUT", "{}", {401, 403, 405}, "method_not_allowed"},
    {"/api/groups", "*", "{}", {401, 403, 400}, "id_required"},
    {"/api/groups", "*", "*", {401, 403, 400}, "invalid_json"},
    {"/api/windows-orphans", "GET", "*", {401, 403, 200}, nullptr},
    {"/api/windows-orphans", "POST", "{}", {401, 403, 400}, "users_or_groups_required"},
    {"/api/windows-orphans", "POST", "*", {401, 403, 400}, "invalid_json"},
    {"/api/windows-orphans", "*", "*", {401, 403, 405}, "method_not_allowed"},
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
