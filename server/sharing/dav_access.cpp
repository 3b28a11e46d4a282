/*
 * Reduces a share's access entries and an identity to one numeric level, and tests whether a share
 * is offered over WebDAV. The level comes from two passes over the same list, by user name and
 * then by group, with the guest and administrator fallbacks after the second.
 */
#include "server/sharing/dav_access.h"

#include "server/accounts/group_names.h"

#include <QStringList>

namespace {
const QLatin1String kDeny("deny");
const QLatin1String kReadWrite("rw");
const QLatin1String kReadOnly("ro");
const QLatin1String kUserType("user");

bool actsAsGuest(const DavIdentity& identity) { return identity.guest || isGuestGroup(identity.group); }
} // namespace

int davAccessLevel(const ShareConfig& share, const DavIdentity& identity)
{
    bool userEntry = false;
    bool userDeny = false;
    int userLevel = DavNoAccess;
    for (const ShareAclEntry& entry : share.acl) {
        if (entry.type != kUserType || entry.principal.compare(identity.username, Qt::CaseInsensitive) != 0)
            continue;
        userEntry = true;
        // Entry order does not matter: "ro" and "rw" in either order give DavReadWrite, and a deny
        // is kept apart so no later grant hides it.
        if (entry.access == kDeny)
            userDeny = true;
        else if (entry.access == kReadWrite)
            userLevel = DavReadWrite;
        else if (entry.access == kReadOnly && userLevel < DavRead)
            userLevel = DavRead;
    }
    // The anonymous guest never reaches a share closed to guests, whatever an entry says.
    if (identity.guest && !share.allowGuest)
        return DavNoAccess;
    // A matching entry with an unknown access word also ends here, as DavNoAccess.
    if (userEntry)
        return userDeny ? DavNoAccess : userLevel;

    const QString group = normalizeGroupName(identity.group);
    bool deny = false;
    int level = DavNoAccess;
    for (const ShareAclEntry& entry : share.acl) {
        // Any type other than "user" counts as a group entry.
        if (entry.type == kUserType || normalizeGroupName(entry.principal) != group)
            continue;
        if (entry.access == kDeny)
            deny = true;
        else if (entry.access == kReadWrite)
            level = DavReadWrite;
        else if (entry.access == kReadOnly && level < DavRead)
            level = DavRead;
    }
    if (deny)
        return DavNoAccess;
    if (level == DavNoAccess && share.allowGuest && actsAsGuest(identity))
        return DavRead;
    // This also lifts an administrator whose group entry says "ro" from 1 to 2.
    if (!identity.guest && isAdminGroup(identity.group))
        return DavReadWrite;
    return level;
}

bool servesWebDav(const ShareConfig& share)
{
    const QStringList parts = share.protocols.toLower().split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        // Whole names are compared, so "smb, WebDAV" matches but "webdavs" does not.
        if (part.trimmed() == QLatin1String("webdav"))
            return true;
    }
    return false;
}
