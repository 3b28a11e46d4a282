/*
 * Lists the Windows accounts left over beside the server's own users and groups, and removes those
 * an administrator names. The listing hands the server's current user and group names to
 * windowsAccountsJson. A removal works through the users first and the groups second, entry by
 * entry: a failure is noted and the rest go on. The listing is then taken again, so the report
 * shows what remains along with what was deleted and what failed.
 */
#include "server/api/sharing_endpoints.h"

#include "server/accounts/group_names.h"
#include "server/api/admin_handler.h"
#include "server/api/api_body.h"
#include "server/app/application.h"
#include "server/http/response_factories.h"
#include "server/sharing/account_names.h"
#include "server/sharing/owned_accounts.h"
#include "server/sharing/windows_accounts.h"

#include <QJsonArray>

namespace {
QString tr8(const char* text) { return QString::fromUtf8(text); }

QJsonObject removalError(const QString& name, const QString& type, const QString& error)
{
    // A deletion that fails without a reason still gets a text to show.
    return QJsonObject{{QStringLiteral("error"), error.isEmpty() ? tr8("删除失败") : error},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("type"), type}};
}

// A listed orphan group is removed by its own name (an old "lumo_" group included); only a
// bare name gets the product prefix. Empty when the text names no listed orphan.
QString listedOrphanGroup(const QString& text, const QJsonArray& orphanGroups)
{
    for (const QJsonValue& group : orphanGroups) {
        const QString id = group.toObject().value(QStringLiteral("id")).toString();
        // The match ignores case but returns the listed spelling, so the deletion uses the name as
        // the listing gives it.
        if (id.compare(text, Qt::CaseInsensitive) == 0)
            return id;
    }
    return QString();
}

HttpResponse removeOrphans(Application* app, const QJsonObject& body)
{
    // A member that is missing or no array reads as an empty list, so a body with a single text
    // under "users" is refused unless "groups" has entries.
    const QJsonArray users = body.value(QStringLiteral("users")).toArray();
    const QJsonArray groups = body.value(QStringLiteral("groups")).toArray();
    if (users.isEmpty() && groups.isEmpty())
        return jsonFailure(400, QStringLiteral("users_or_groups_required"));
    QJsonArray deletedUsers;
    QJsonArray deletedGroups;
    QJsonArray errors;
    for (const QJsonValue& value : users) {
        const QString name = value.toString().trimmed();
        if (name.isEmpty())
            continue;
        // A name the server still has on record is no orphan; it is reported as an error and the
        // Windows account is left untouched.
        if (app->accounts().userExists(name)) {
            errors.append(removalError(name, QStringLiteral("user"), tr8("该用户仍在当前 NAS 中，请从用户列表删除")));
            continue;
        }
        QString error;
        if (deleteWindowsUser(name, &error))
            deletedUsers.append(name);
        else
            errors.append(removalError(name, QStringLiteral("user"), error));
    }
    // Taken once, after the user deletions and before the first group is removed; every group
    // entry is compared with this same list.
    const QJsonArray orphanGroups = ApiRouter::windowsOrphansJson(app).value(QStringLiteral("groups")).toArray();
    for (const QJsonValue& value : groups) {
        const QString text = value.toString().trimmed();
        if (text.isEmpty())
            continue;
        // A listed orphan mirrors no product group, even when an old name reads like one
        // ("lumo_family" beside "kova_family").
        const QString listed = listedOrphanGroup(text, orphanGroups);
        // The id settled here serves the membership check, the deletion and the report alike, so
        // all three speak of the same group.
        const QString id = !listed.isEmpty() ? listed : hasProductGroupPrefix(text) ? text : normalizeGroupName(text);
        if (listed.isEmpty() && app->accounts().hasGroup(id)) {
            errors.append(removalError(id, QStringLiteral("group"), tr8("该群组仍在当前 NAS 中，请从群组列表删除")));
            continue;
        }
        QString error;
        if (deleteOwnedLocalGroup(id, &error))
            deletedGroups.append(id);
        else
            errors.append(removalError(id, QStringLiteral("group"), error));
    }
    QJsonObject report = ApiRouter::windowsOrphansJson(app);
    report.insert(QStringLiteral("ok"), errors.isEmpty());
    report.insert(QStringLiteral("deletedUsers"), deletedUsers);
    report.insert(QStringLiteral("deletedGroups"), deletedGroups);
    report.insert(QStringLiteral("errors"), errors);
    // The status is 200 even when some entries failed; "ok" is true only with an empty error list.
    return jsonResponse(200, report);
}
} // namespace

QJsonObject ApiRouter::windowsOrphansJson(Application* app)
{
    QStringList users;
    for (const UserRecord& user : app->accounts().users())
        users.append(user.username);
    QStringList groups;
    for (const GroupRecord& group : app->accounts().groups())
        groups.append(group.id);
    return windowsAccountsJson(users, groups);
}

HttpResponse ApiRouter::handleWindowsOrphans(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    // Comes before the method check, so a caller without an administrator's session learns nothing
    // about which methods exist.
    if (!requireAdminSession(app, request, nullptr, &denied))
        return denied;
    if (request.method == QLatin1String("GET"))
        return jsonResponse(200, windowsOrphansJson(app));
    if (request.method != QLatin1String("POST"))
        return methodNotAllowedResponse();
    QJsonObject body;
    // An unreadable body gets its own code, apart from the one for a readable body that names
    // nobody.
    if (!parseJsonObjectBody(request.body, &body))
        return jsonFailure(400, QStringLiteral("invalid_json"));
    return removeOrphans(app, body);
}
