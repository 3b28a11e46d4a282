/*
 * Lists the local accounts and groups that carry the product's marks and reports those the caller
 * does not know. windowsAccountsJson draws on the two list functions, which read the system afresh
 * at each call and share no state; the user list in turn asks ownedGroupsOfUser for each account
 * it keeps. Marks are read from names and comments.
 */
#include "server/sharing/owned_accounts.h"

#include "platform/local_accounts.h"
#include "platform/win_error.h"
#include "server/sharing/account_names.h"

#include <QJsonArray>

#include <vector>

namespace {
QStringList fromStd(const std::vector<std::string>& names)
{
    QStringList list;
    for (const std::string& name : names)
        list.append(QString::fromStdString(name));
    return list;
}

bool containsIgnoringCase(const QStringList& names, const QString& name)
{
    return names.contains(name, Qt::CaseInsensitive);
}
} // namespace

// An empty list can mean either that the lookup failed or that no group has the prefix; callers
// cannot tell these apart.
QStringList ownedGroupsOfUser(const QString& name)
{
    std::vector<std::string> groups;
    if (platform::localGroupsOfUser(name.toStdString(), &groups) != platform::kErrorSuccess)
        return {};
    QStringList owned;
    for (const QString& group : fromStd(groups)) {
        if (hasProductGroupPrefix(group))
            owned.append(group);
    }
    return owned;
}

QVector<OwnedWindowsUser> listOwnedWindowsUsers()
{
    std::vector<platform::LocalUser> users;
    QVector<OwnedWindowsUser> owned;
    if (platform::listLocalUsers(&users) != platform::kErrorSuccess)
        return owned;
    for (const platform::LocalUser& user : users) {
        const QString name = QString::fromStdString(user.name);
        // The marker alone is not enough: a reserved name is passed over even when its comment is
        // marked. Skipping here also saves the group lookup below.
        if (isReservedAccountName(name) || !hasKovaCommentMarker(QString::fromStdString(user.comment)))
            continue;
        owned.append(OwnedWindowsUser{name, ownedGroupsOfUser(name), (user.flags & platform::kUfAccountDisable) != 0});
    }
    return owned;
}

QVector<OwnedLocalGroup> listOwnedLocalGroups()
{
    std::vector<platform::LocalGroup> groups;
    QVector<OwnedLocalGroup> owned;
    if (platform::listLocalGroups(&groups) != platform::kErrorSuccess)
        return owned;
    for (const platform::LocalGroup& group : groups) {
        const QString name = QString::fromStdString(group.name);
        const QString comment = QString::fromStdString(group.comment);
        // The prefix is required, and a comment can only rule a group out: an empty one passes,
        // while text without the marker excludes the group.
        if (name.isEmpty() || !hasProductGroupPrefix(name) || !(comment.isEmpty() || hasKovaCommentMarker(comment)))
            continue;
        std::vector<std::string> members;
        // A group whose members cannot be read stays in the list with a count of 0, just like an
        // empty group.
        const bool read = platform::localGroupMembers(group.name, &members) == platform::kErrorSuccess;
        owned.append(OwnedLocalGroup{name, read ? int(members.size()) : 0});
    }
    return owned;
}

// Known names only filter the result, so passing two empty lists reports every owned account and
// group.
QJsonObject windowsAccountsJson(const QStringList& knownUsers, const QStringList& knownGroups)
{
    QJsonArray users;
    for (const OwnedWindowsUser& user : listOwnedWindowsUsers()) {
        if (containsIgnoringCase(knownUsers, user.username))
            continue;
        users.append(QJsonObject{{QStringLiteral("username"), user.username},
                                 {QStringLiteral("disabled"), user.disabled},
                                 {QStringLiteral("groups"), QJsonArray::fromStringList(user.groups)}});
    }
    QJsonArray groups;
    for (const OwnedLocalGroup& group : listOwnedLocalGroups()) {
        if (containsIgnoringCase(knownGroups, group.id))
            continue;
        groups.append(QJsonObject{{QStringLiteral("id"), group.id}, {QStringLiteral("memberCount"), group.memberCount}});
    }
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("users"), users}, {QStringLiteral("groups"), groups}};
}
