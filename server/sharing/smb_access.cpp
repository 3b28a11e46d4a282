/*
 * Turns a share's access entries into platform access entries and makes one of two lists from
 * them. buildShareAccessEntries drives an AccessBuilder, which resolves names to SIDs and appends
 * entries in a fixed order, user denials first. applyShareFolderAcl runs it with folder masks and
 * inheritance and writes the list to the directory, while buildShareSecurityDescriptor runs it
 * with share masks and hands the list to its caller. An access entry whose principal cannot be
 * resolved is logged and left out, so that the others still take effect.
 */
#include "server/sharing/smb_access.h"

#include "platform/win_error.h"
#include "server/accounts/group_names.h"
#include "common/logger.h"
#include "server/sharing/account_names.h"
#include "server/sharing/windows_accounts.h"

const char kBuiltinAdministratorsSid[] = "S-1-5-32-544";

namespace {
const char kGuestAccount[] = "Guest";
const char kAdministratorsName[] = "Administrators";
constexpr unsigned kModeAllow = 2;
constexpr unsigned kModeDeny = 3;
constexpr unsigned kTrusteeUser = 1;
constexpr unsigned kTrusteeGroup = 2;
constexpr unsigned kFolderInheritance = 3; // object and container inherit

QString tr8(const char* text) { return QString::fromUtf8(text); }

bool setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// Appends to a vector that the caller owns. Both pointers are kept as they are, so their targets
// must outlive the builder; the error may be null, the vector may not.
class AccessBuilder {
public:
    AccessBuilder(AclFlavour flavour, std::vector<platform::AccessEntry>* entries, QString* error)
        : flavour_(flavour), entries_(entries), error_(error)
    {
    }

    bool shareFlavour() const { return flavour_ == AclFlavour::Share; }
    // A share's list has nothing below it to inherit, while folder entries must reach the files
    // and subfolders.
    unsigned inheritance() const { return shareFlavour() ? 0 : kFolderInheritance; }

    // One entry for an account or group; false (with a text in the error) when its SID is unknown.
    bool append(const QString& name, const QString& access, bool isUser, bool readOnlyDeny)
    {
        QString sid;
        if (!lookupAccountSid(name, &sid)) {
            // A missing user ends here, since the account needs a password to be set first. A
            // missing group can be created on the spot, and the second lookup alone decides
            // whether that worked.
            if (isUser)
                return setError(error_, tr8("无法解析用户 SID（请先为该用户设置密码以同步 Windows 账户）: %1").arg(name));
            ensureLocalGroup(name);
            if (!lookupAccountSid(name, &sid))
                return setError(error_, tr8("无法解析主体 SID: %1").arg(name));
        }
        platform::AccessEntry entry;
        if (readOnlyDeny) {
            // This branch ignores the access text and denies write bits only. They share no bit
            // with the read mask (0x1200A9 & 0x010116 is 0, and so is 0x1200A9 & 0x010156), so the
            // read entry added later keeps its full effect.
            entry.mask = shareFlavour() ? kShareWriteDenyMask : kFolderWriteDenyMask;
            entry.mode = kModeDeny;
        } else {
            // For "deny" the mask is the flavour's full access, so the deny mode below refuses
            // everything and not just writing.
            entry.mask = shareAccessMask(access, shareFlavour());
            entry.mode = access == QLatin1String("deny") ? kModeDeny : kModeAllow;
        }
        entry.inheritance = inheritance();
        entry.trusteeType = isUser ? kTrusteeUser : kTrusteeGroup;
        entry.name = name.toStdString();
        entry.sid = sid.toStdString();
        entries_->push_back(entry);
        return true;
    }

    // The SID is a constant, so this entry needs no lookup and does not depend on what the group
    // is called on a localized system.
    void appendAdministrators()
    {
        platform::AccessEntry entry;
        entry.mask = shareAccessMask(QStringLiteral("rw"), shareFlavour());
        entry.mode = kModeAllow;
        entry.inheritance = inheritance();
        entry.trusteeType = kTrusteeGroup;
        entry.name = kAdministratorsName;
        entry.sid = kBuiltinAdministratorsSid;
        entries_->push_back(entry);
    }

private:
    AclFlavour flavour_;
    std::vector<platform::AccessEntry>* entries_;
    QString* error_;
};

bool isUserEntry(const ShareAclEntry& entry) { return entry.type == QLatin1String("user"); }

// User entries name the user; everything else the Windows group of its principal.
QString mappedPrincipal(const ShareAclEntry& entry)
{
    return isUserEntry(entry) ? entry.principal : windowsGroupName(entry.principal);
}

QString guestAccess(const ShareConfig& share)
{
    // The first matching entry decides, in the order of the share's list; without one the guest
    // may only read.
    for (const ShareAclEntry& entry : share.acl) {
        if (entry.principal.compare(QLatin1String("guests"), Qt::CaseInsensitive) == 0 || isGuestGroup(entry.principal))
            return entry.access;
    }
    return QStringLiteral("ro");
}
} // namespace

unsigned shareAccessMask(const QString& access, bool shareFlavour)
{
    if (access == QLatin1String("ro"))
        return kReadMask;
    return shareFlavour ? kShareFullMask : kFolderFullMask;
}

QString winErrorText(unsigned code)
{
    const QString text = QString::fromStdString(platform::win32ErrorMessage(code)).trimmed();
    // A text that starts with "Win32 error " counts as no message, so such a code 12345 becomes
    // "WinError 12345".
    if (text.isEmpty() || text.startsWith(QLatin1String("Win32 error ")))
        return QStringLiteral("WinError %1").arg(code);
    return text;
}

// The error may hold text even when this returns true, because a skipped principal leaves its
// message there. Callers must go by the return value.
bool buildShareAccessEntries(const ShareConfig& share, AclFlavour flavour,
                             std::vector<platform::AccessEntry>* entries, QString* error)
{
    entries->clear();
    AccessBuilder builder(flavour, entries, error);
    // User denials go first because Windows checks entries in order, and an earlier denial beats a
    // later grant. Take a read-only user who is also in a read-write group: the group's share mask
    // 0x1301BF without the denied 0x010116 leaves 0x1200A9, which is the read mask.
    for (const ShareAclEntry& entry : share.acl) {
        if (!isUserEntry(entry) || entry.principal.isEmpty())
            continue;
        if (entry.access == QLatin1String("deny")) {
            if (!builder.append(entry.principal, entry.access, true, false))
                logWarn(QStringLiteral("skip user deny ACE %1").arg(entry.principal));
        } else if (entry.access == QLatin1String("ro")) {
            if (!builder.append(entry.principal, entry.access, true, true))
                logWarn(QStringLiteral("skip user ro-deny ACE %1").arg(entry.principal));
        }
    }
    // A read-only user comes up again here for the allow entry, while a fully denied user is
    // already done. Groups are handled in this pass only, including those set to "deny".
    for (const ShareAclEntry& entry : share.acl) {
        if (entry.principal.isEmpty() || (isUserEntry(entry) && entry.access == QLatin1String("deny")))
            continue;
        if (!builder.append(mappedPrincipal(entry), entry.access, isUserEntry(entry), false))
            logWarn(QStringLiteral("skip ACE %1").arg(entry.principal));
    }
    if (share.allowGuest) {
        QString sid;
        const QString access = guestAccess(share);
        // When the Guest account has no SID, its entry is left out and the build goes on.
        if (lookupAccountSid(QLatin1String(kGuestAccount), &sid)) {
            platform::AccessEntry entry;
            entry.mask = shareAccessMask(access, builder.shareFlavour());
            entry.mode = access == QLatin1String("deny") ? kModeDeny : kModeAllow;
            entry.inheritance = builder.inheritance();
            entry.trusteeType = kTrusteeUser;
            entry.name = kGuestAccount;
            entry.sid = sid.toStdString();
            entries->push_back(entry);
        }
    }
    builder.appendAdministrators();
    if (entries->empty())
        return setError(error, tr8("共享 %1 没有可解析的 ACL 主体").arg(share.name));
    return true;
}

bool applyShareFolderAcl(const ShareConfig& share, const QString& canonicalPath, QString* error)
{
    std::vector<platform::AccessEntry> entries;
    if (!buildShareAccessEntries(share, AclFlavour::Folder, &entries, error))
        return false;
    std::vector<platform::AccessEntry> acl;
    // The list is completed in memory first, so a failure up to this point returns before
    // setFolderDacl is called.
    unsigned code = platform::setEntriesInAcl(entries, canonicalPath.toStdString(), &acl);
    if (code != platform::kErrorSuccess)
        return setError(error, tr8("设置目录 ACL 失败: %1").arg(winErrorText(code)));
    code = platform::setFolderDacl(canonicalPath.toStdString(), acl, true);
    if (code != platform::kErrorSuccess)
        return setError(error, tr8("写入目录权限失败 (%1): %2").arg(canonicalPath, winErrorText(code)));
    return true;
}

bool buildShareSecurityDescriptor(const ShareConfig& share, std::vector<platform::AccessEntry>* acl, QString* error)
{
    std::vector<platform::AccessEntry> entries;
    if (!buildShareAccessEntries(share, AclFlavour::Share, &entries, error))
        return false;
    // Nothing is published here: the caller receives the finished list in acl and has to attach it
    // to the share.
    if (platform::setEntriesInAcl(entries, share.name.toStdString(), acl) != platform::kErrorSuccess)
        return setError(error, tr8("SetEntriesInAcl(share) 失败"));
    return true;
}
