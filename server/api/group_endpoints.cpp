#include "server/api/sharing_endpoints.h"

#include "server/accounts/group_names.h"
#include "server/accounts/name_characters.h"
#include "server/api/admin_handler.h"
#include "server/api/api_body.h"
#include "server/api/api_router.h"
#include "server/app/application.h"
#include "common/atomic_file.h"
#include "common/crash_point.h"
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

// A group whose Windows name is already an account's can never be made on the machine: its
// members would join nothing there. Empty when the name is free.
QString windowsNameClash(Application* app, const QString& id)
{
    const QString windowsName = windowsGroupName(id);
    bool taken = windowsUserExists(windowsName);
    for (const UserRecord& user : app->accounts().users())
        taken = taken || user.username.compare(windowsName, Qt::CaseInsensitive) == 0;
    return taken ? tr8("群组的系统名已是账户名: %1").arg(windowsName) : QString();
}

// A new group name holds a control or noncharacter, as sent (before trimming).
bool unwritableGroupName(const QJsonObject& body, const QString& key)
{
    return hasUnwritableNameCharacter(jsonText(body, key));
}

HttpResponse createGroup(Application* app, const QJsonObject& body)
{
    if (unwritableGroupName(body, kId) || unwritableGroupName(body, QStringLiteral("name")))
        return failure(QString::fromLatin1(kUnwritableNameCode));
    const QString id = groupIdOf(body);
    if (const QString clash = windowsNameClash(app, id); !id.isEmpty() && !clash.isEmpty())
        return failure(clash);
    QString error;
    if (!app->accounts().createGroup(id, jsonText(body, kDescription), &error))
        return failure(error);
    QString warning;
    ensureLocalGroup(id, &warning);
    return jsonResponse(200, QJsonObject{{kId, id}, {QStringLiteral("ok"), true}, {QStringLiteral("warning"), warning}});
}

// The shares with every entry that named the old group naming the new one, so a rename keeps
// every grant; false when no entry named it.
bool sharesWithGroupRenamed(ShareList& shares, const QString& from, const QString& to)
{
    bool changed = false;
    for (ShareConfig& share : shares) {
        for (ShareAclEntry& entry : share.acl) {
            if (entry.type == QLatin1String("group") && normalizeGroupName(entry.principal) == from) {
                entry.principal = to;
                changed = true;
            }
        }
    }
    return changed;
}

// Puts the members' Windows accounts back into the old group and drops the new one.
void undoMirrorRename(const QString& from, const QString& to, const QStringList& moved)
{
    for (const QString& member : moved)
        moveWindowsUserToGroup(member, from);
    deleteKovaGroup(to);
}

// The Windows side of a rename: the new local group, the members' accounts moved into it
// (`moved` names them). On a failure the steps done are undone and the cause is in `error`.
bool renameInMirror(const QString& from, const QString& to, const QStringList& members, QStringList* moved, QString* error)
{
    QString cause;
    if (!ensureLocalGroup(to, &cause)) {
        *error = saveFailureText(QStringLiteral("machine.json"), cause);
        return false;
    }
    for (const QString& member : members) {
        if (!isKovaOwnedWindowsUser(member))
            continue;
        if (!moveWindowsUserToGroup(member, to, &cause)) {
            undoMirrorRename(from, to, *moved);
            moved->clear();
            *error = saveFailureText(QStringLiteral("machine.json"), cause);
            return false;
        }
        moved->append(member);
    }
    return true;
}

// A rename touches groups.json, users.json, shares.json and the account mirror: the files are
// written whole first, the mirror follows, and only then do the files take their places, so the
// change holds everywhere or nowhere.
HttpResponse renameGroup(Application* app, const GroupRecord& stored, const QString& newId, const QJsonObject& changes)
{
    QStringList members;
    for (const UserRecord& user : app->accounts().users()) {
        if (normalizeGroupName(user.group) == stored.id)
            members.append(user.username);
    }
    StateFileBatch batch;
    AuthService::AccountsBefore before;
    QString error;
    if (!app->accounts().renameGroup(stored.id, changes, batch, &before, &error))
        return failure(error);
    ShareList shares = app->shares();
    const bool sharesChanged = sharesWithGroupRenamed(shares, stored.id, newId);
    QStringList moved;
    if ((sharesChanged && !ShareStore::stage(batch, shares, &error))
        || !renameInMirror(stored.id, newId, members, &moved, &error)) {
        app->accounts().restoreAccounts(before);
        return failure(error);
    }
    crashPointForTests("group-renamed-in-mirror");
    QString cause;
    if (!batch.commit(&cause)) {
        logError(QStringLiteral("Group rename %1 -> %2 could not take its place: %3").arg(stored.id, newId, cause));
        // Every file goes back to what is in memory before the rename, on the disk too.
        app->accounts().restoreAccounts(before);
        app->accounts().saveUsers();
        app->accounts().saveGroups();
        undoMirrorRename(stored.id, newId, moved);
        return failure(saveFailureText(QStringLiteral("groups.json"), cause));
    }
    if (sharesChanged)
        app->shares() = shares;
    QString warning;
    if (!deleteKovaGroup(stored.id, &warning))
        logWarn(QStringLiteral("Group rename %1 -> %2: the old Windows group stays: %3").arg(stored.id, newId, warning));
    ApiRouter::applyShareChanges(app);
    return jsonResponse(200, QJsonObject{{kId, newId}, {QStringLiteral("ok"), true}});
}

HttpResponse changeGroup(Application* app, const QJsonObject& body)
{
    const QString id = groupIdOf(body);
    if (id.isEmpty())
        return failure(QStringLiteral("id_required"));
    const GroupRecord stored = app->accounts().findGroup(id);
    if (stored.id.isEmpty())
        return failure(tr8("群组不存在"));
    if (unwritableGroupName(body, QStringLiteral("newId")))
        return failure(QString::fromLatin1(kUnwritableNameCode));
    const QString newId = normalizeGroupName(jsonText(body, QStringLiteral("newId")));
    const bool renaming = !newId.isEmpty() && newId != stored.id;
    QJsonObject changes;
    if (body.contains(kDescription))
        changes.insert(kDescription, body.value(kDescription));
    if (renaming) {
        if (const QString clash = windowsNameClash(app, newId); !clash.isEmpty())
            return failure(clash);
        changes.insert(kId, newId);
        return renameGroup(app, stored, newId, changes);
    }
    QString error;
    if (!app->accounts().updateGroup(stored.id, changes, &error))
        return failure(error);
    return jsonResponse(200, QJsonObject{{kId, stored.id}, {QStringLiteral("ok"), true}});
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
