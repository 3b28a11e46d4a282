#include "server/api/sharing_endpoints.h"

#include "server/accounts/group_names.h"
#include "server/api/admin_handler.h"
#include "server/api/api_body.h"
#include "server/api/api_router.h"
#include "server/app/application.h"
#include "common/logger.h"
#include "server/http/response_factories.h"
#include "server/sharing/windows_accounts.h"
#include "server/storage/share_store.h"

#include <QJsonArray>

namespace {
const QString kId = QStringLiteral("id");
const QString kDescription = QStringLiteral("description");

QString tr8(const char* text) { return QString::fromUtf8(text); }

HttpResponse failure(const QString& error) { return changeFailure(error); }

QString groupIdOf(const QJsonObject& body)
{
    QString id = jsonText(body, kId).trimmed();
    if (id.isEmpty())
        id = jsonText(body, QStringLiteral("name")).trimmed();
    return normalizeGroupName(id);
}

QJsonArray groupList(Application* app)
{
    QJsonArray items;
    for (const GroupRecord& group : app->accounts().groups()) {
        items.append(QJsonObject{{QStringLiteral("builtin"), group.builtin},
                                 {kDescription, group.description},
                                 {kId, group.id},
                                 {QStringLiteral("memberCount"), app->accounts().userCountInGroup(group.id)},
                                 {QStringLiteral("name"), group.id},
                                 {QStringLiteral("windowsGroup"), windowsGroupName(group.id)}});
    }
    return items;
}

HttpResponse createGroup(Application* app, const QJsonObject& body)
{
    const QString id = groupIdOf(body);
    QString error;
    if (!app->accounts().createGroup(id, jsonText(body, kDescription), &error))
        return failure(error);
    QString warning;
    ensureLocalGroup(id, &warning);
    return jsonResponse(200, QJsonObject{{kId, id}, {QStringLiteral("ok"), true}, {QStringLiteral("warning"), warning}});
}

// Share entries that named the old group name the new one, so a rename keeps every grant.
void renameGroupInShares(Application* app, const QString& from, const QString& to)
{
    ShareList shares = app->shares();
    bool changed = false;
    for (ShareConfig& share : shares) {
        for (ShareAclEntry& entry : share.acl) {
            if (entry.type == QLatin1String("group") && normalizeGroupName(entry.principal) == from) {
                entry.principal = to;
                changed = true;
            }
        }
    }
    if (!changed)
        return;
    const ShareList previous = app->shares();
    QString error;
    if (!ShareStore::replaceAll(app->shares(), shares, &error)) {
        app->shares() = previous;
        logWarn(QStringLiteral("Group rename %1 -> %2: shares.json not saved %3").arg(from, to, error));
    }
}

HttpResponse changeGroup(Application* app, const QJsonObject& body)
{
    const QString id = groupIdOf(body);
    if (id.isEmpty())
        return failure(QStringLiteral("id_required"));
    const GroupRecord stored = app->accounts().findGroup(id);
    if (stored.id.isEmpty())
        return failure(tr8("群组不存在"));
    const QString newId = normalizeGroupName(jsonText(body, QStringLiteral("newId")));
    const bool renaming = !newId.isEmpty() && newId != stored.id;
    QJsonObject changes;
    if (body.contains(kDescription))
        changes.insert(kDescription, body.value(kDescription));
    if (renaming)
        changes.insert(kId, newId);
    QStringList members;
    for (const UserRecord& user : app->accounts().users()) {
        if (normalizeGroupName(user.group) == stored.id)
            members.append(user.username);
    }
    QString error;
    if (!app->accounts().updateGroup(stored.id, changes, &error))
        return failure(error);
    const QString finalId = renaming ? newId : stored.id;
    if (renaming) {
        app->accounts().moveUsersToGroup(stored.id, finalId);
        ensureLocalGroup(finalId);
        for (const QString& member : members) {
            if (isKovaOwnedWindowsUser(member))
                moveWindowsUserToGroup(member, finalId);
        }
        deleteKovaGroup(stored.id);
        renameGroupInShares(app, stored.id, finalId);
        ApiRouter::applyShareChanges(app);
    }
    return jsonResponse(200, QJsonObject{{kId, finalId}, {QStringLiteral("ok"), true}});
}

HttpResponse deleteGroup(Application* app, const QJsonObject& body)
{
    const QString id = groupIdOf(body);
    if (id.isEmpty())
        return failure(QStringLiteral("id_required"));
    if (app->accounts().userCountInGroup(id) >= 1)
        return failure(tr8("请先移除组内用户"));
    QString error;
    if (!app->accounts().deleteGroup(id, &error))
        return failure(error);
    QString warning;
    deleteKovaGroup(id, &warning);
    return jsonResponse(200, QJsonObject{{kId, id}, {QStringLiteral("ok"), true}, {QStringLiteral("warning"), warning}});
}
} // namespace

HttpResponse ApiRouter::handleGroups(Application* app, const HttpRequest& request)
{
    HttpResponse response;
    QJsonObject body;
    if (!readListOrAdminBody(app, request, [app] { return groupList(app); }, &body, &response))
        return response;
    if (request.method == QLatin1String("POST"))
        return createGroup(app, body);
    if (request.method == QLatin1String("PATCH"))
        return changeGroup(app, body);
    if (request.method == QLatin1String("DELETE"))
        return deleteGroup(app, body);
    return methodNotAllowedResponse();
}
