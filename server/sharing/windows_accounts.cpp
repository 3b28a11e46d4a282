/*
 * Mirrors product users and groups into the machine's local accounts. A change to an account first
 * passes an ownership test: a name that is not reserved and a marker in the account's comment; a
 * group is judged by its name prefix before deletion. ensureWindowsUser drives most of the rest in
 * order: groups, account and password, enabling, membership, logon right, hiding. A password lives
 * in two places, the machine and the SMB password database, so after a failed call the code asks
 * which of them refused it. Outcomes already reached, such as a group that exists or a user that
 * is gone, count as success, so calls can be repeated.
 */
#include "server/sharing/windows_accounts.h"

#include "platform/samba_backend.h"

#include "platform/local_accounts.h"
#include "platform/lsa_rights.h"
#include "platform/pending_passwords.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "common/atomic_file.h"
#include "common/logger.h"
#include "server/sharing/owned_accounts.h"

namespace {
// Holds one value per account name; a DWORD of 0 keeps that account off the logon screen.
// hideUserFromLogonScreen writes the value and deleteWindowsUser removes it.
const char kLogonScreenKey[]
    = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\SpecialAccounts\\UserList";
const char kBuiltinUsersGroup[] = "Users";
const char kNetworkLogonRight[] = "SeNetworkLogonRight";
const char kDenyNetworkLogonRight[] = "SeDenyNetworkLogonRight";
// Logon script runs, normal account, password never expires.
constexpr unsigned kMirroredUserFlags = platform::kUfScript | platform::kUfNormalAccount | platform::kUfDontExpirePasswd;

std::string utf8(const QString& text) { return text.toStdString(); }

QString tr8(const char* text) { return QString::fromUtf8(text); }

// The result is false whatever happens to the text, so callers can return it directly or end a
// condition with it. A null `error` drops the text.
bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// Every code but success reads as "no such user", a failed lookup included. windowsUserExists
// passes a null `user` because it needs the code alone.
bool readUser(const QString& name, platform::LocalUser* user)
{
    return platform::getLocalUser(utf8(name), user) == platform::kErrorSuccess;
}
} // namespace

bool windowsUserExists(const QString& name)
{
    return !name.isEmpty() && readUser(name, nullptr);
}

bool isKovaOwnedWindowsUser(const QString& name)
{
    // The reserved names are ruled out before the comment is read, so a marker on a system account
    // does not make it ours.
    if (name.isEmpty() || isReservedAccountName(name))
        return false;
    platform::LocalUser user;
    return readUser(name, &user) && hasKovaCommentMarker(QString::fromStdString(user.comment));
}

namespace {
// Why the machine holds no account of ours for `name`, where it tells: a name it refuses, or one
// its group of that name (a product group's machine name) already holds. Empty when it does not tell.
QString unmirroredCause(const QString& name)
{
    if (name.isEmpty())
        return QString();
    if (!platform::isValidWindowsUserName(utf8(name)))
        return QString::fromStdString(platform::win32ErrorMessage(platform::kNerrBadUsername));
    std::vector<std::string> members;
    // The members are not used: the call succeeding is what shows that a group of this name
    // exists.
    if (platform::localGroupMembers(utf8(name), &members) == platform::kErrorSuccess)
        return QStringLiteral("the machine's group %1 holds the name").arg(name);
    return QString();
}
} // namespace

// The checks run from the account itself to its password, and the first that fails gives the
// cause. When this returns true, `why` is left as the caller had it.
bool smbAccountReady(const QString& name, QString* why)
{
    const auto refused = [&](const QString& cause) {
        return fail(why, QStringLiteral("SMB cannot serve the account %1: %2").arg(name, cause));
    };
    platform::LocalUser user;
    // The order matters: `user.comment` is filled only once readUser has succeeded.
    if (isReservedAccountName(name) || !readUser(name, &user) || !hasKovaCommentMarker(QString::fromStdString(user.comment))) {
        const QString cause = unmirroredCause(name);
        // With no known cause the answer is still false, but `why` stays untouched, so a caller
        // should not expect a text with every refusal.
        return cause.isEmpty() ? false : refused(cause);
    }
    platform::SambaBackend& backend = platform::SambaBackend::instance();
    const std::string problem = backend.accountProblem(utf8(name));
    if (!problem.empty())
        return refused(QString::fromStdString(problem));
    // smbd answers a disabled account's every logon with ACCOUNT_DISABLED.
    if (user.flags & platform::kUfAccountDisable)
        return refused(QStringLiteral("the account is disabled"));
    std::string stale;
    // passwordMirrored runs first and fills `stale`; the right side reads it only after a false
    // answer.
    return backend.passwordMirrored(utf8(name), &stale) || refused(QString::fromStdString(stale));
}

namespace {
// The machine holds the account with this password, so a call that set it failed only in the
// SMB password database: what that said, in `error`.
bool onlySmbRefusedPassword(const QString& name, const QString& password, QString* error)
{
    // If the machine does not take the password either, the setting itself failed, and the caller
    // reports its own error code instead.
    if (!platform::checkLocalUserPassword(utf8(name), utf8(password)))
        return false;
    const std::string refusal = platform::SambaBackend::instance().passwordRefusal(utf8(name));
    // fail returns false, so negating it stores the text and makes the whole answer true. With no
    // refusal on record the answer is false and `error` is not written.
    return !refusal.empty() && !fail(error, tr8("SMB 无法使用 %1 的新密码: %2").arg(name, QString::fromStdString(refusal)));
}
} // namespace

bool holdWindowsPasswordChange(const QString& name, bool* held, QString* error)
{
    *held = false;
    // An account that is not ours has no mirror to shut, so the change may go ahead with `held`
    // false, and releaseWindowsPasswordChange then does nothing. Unlike `error`, `held` must not
    // be null.
    if (!isKovaOwnedWindowsUser(name))
        return true;
    std::string cause;
    if (!platform::markPasswordPending(utf8(name), &cause, held))
        return fail(error, saveFailureText(QStringLiteral("passwords-pending.json"), QString::fromStdString(cause)));
    return true;
}

void releaseWindowsPasswordChange(const QString& name, bool held)
{
    if (!held)
        return;
    // The mark goes before the backend is told; the other way round, the notice would go out while
    // the mark still stands.
    platform::clearPasswordPending(utf8(name));
    platform::SambaBackend::instance().machineChanged();
}

// The same test as isKovaOwnedWindowsUser, with a separate text for each refusal. A change to what
// counts as ours belongs in both.
bool requireOwnedWindowsUser(const QString& name, QString* error)
{
    if (isReservedAccountName(name))
        return fail(error, tr8("拒绝操作保留/系统账户: %1").arg(name));
    platform::LocalUser user;
    if (!readUser(name, &user))
        return fail(error, tr8("Windows 用户不存在: %1").arg(name));
    if (!hasKovaCommentMarker(QString::fromStdString(user.comment)))
        return fail(error, tr8("拒绝修改系统原有账户 %1（非柚光匣创建，comment 未标记为 KOVA）").arg(name));
    return true;
}

bool ensureLocalGroup(const QString& group, QString* error)
{
    const QString windowsName = windowsGroupName(group);
    const unsigned code = platform::addLocalGroup(platform::LocalGroup{utf8(windowsName), kAccountComment, {}});
    // Two different codes can say that the group is already there, and both count as success.
    if (code == platform::kErrorSuccess || code == platform::kErrorAliasExists || code == platform::kNerrGroupExists)
        return true;
    return fail(error, tr8("创建本地组 %1 失败: %2").arg(windowsName, accountErrorText(code)));
}

bool deleteKovaGroup(const QString& group, QString* error) { return deleteOwnedLocalGroup(windowsGroupName(group), error); }

bool deleteOwnedLocalGroup(const QString& windowsName, QString* error)
{
    // The prefix is the only proof of ownership asked for here; unlike for accounts, the group's
    // comment is not read.
    if (!hasProductGroupPrefix(windowsName))
        return fail(error, tr8("拒绝删除非柚光匣组: %1").arg(windowsName));
    const unsigned code = platform::deleteLocalGroup(utf8(windowsName));
    if (code == platform::kErrorSuccess || code == platform::kNerrGroupNotFound)
        return true;
    return fail(error, tr8("删除本地组 %1 失败: %2").arg(windowsName, accountErrorText(code)));
}

bool setWindowsUserPassword(const QString& name, const QString& password, QString* error)
{
    if (!requireOwnedWindowsUser(name, error))
        return false;
    const unsigned code = platform::setLocalUserPassword(utf8(name), utf8(password));
    if (code != platform::kErrorSuccess) {
        // The account waits for its new password: SMB refuses it from now on.
        platform::SambaBackend::instance().machineChanged();
        // Both paths return false and differ only in the text. A caller that must tell them apart
        // asks onlySmbRefusedPassword again, as ensureWindowsUser does.
        if (onlySmbRefusedPassword(name, password, error))
            return false;
        return fail(error, tr8("设置 Windows 密码失败: %1").arg(accountErrorText(code)));
    }
    return true;
}

bool setWindowsUserEnabled(const QString& name, bool enabled, QString* error)
{
    if (!requireOwnedWindowsUser(name, error))
        return false;
    platform::LocalUser user;
    unsigned code = platform::getLocalUser(utf8(name), &user);
    if (code != platform::kErrorSuccess)
        return fail(error, tr8("读取 Windows 用户失败: %1").arg(accountErrorText(code)));
    // Only the disable bit changes. The other flags go back as they were read, so a password set
    // never to expire stays that way.
    const unsigned flags = enabled ? (user.flags & ~platform::kUfAccountDisable) : (user.flags | platform::kUfAccountDisable);
    code = platform::setLocalUserFlags(utf8(name), flags);
    if (code != platform::kErrorSuccess)
        return fail(error, tr8("启用/禁用 Windows 用户失败: %1").arg(accountErrorText(code)));
    return true;
}

bool addWindowsUserToGroup(const QString& name, const QString& group, QString* error)
{
    // Ownership is tested first, so a refused name does not leave a new group behind.
    if (!requireOwnedWindowsUser(name, error) || !ensureLocalGroup(group, error))
        return false;
    const QString windowsName = windowsGroupName(group);
    const unsigned code = platform::addLocalGroupMember(utf8(windowsName), utf8(name));
    if (code == platform::kErrorSuccess || code == platform::kErrorMemberInAlias)
        return true;
    return fail(error, tr8("将 %1 加入 %2 失败: %3").arg(name, windowsName, accountErrorText(code)));
}

bool moveWindowsUserToGroup(const QString& name, const QString& group, QString* error)
{
    if (!requireOwnedWindowsUser(name, error))
        return false;
    // The old groups go even when the new one cannot be joined (its name is an account's): a
    // member never keeps the access of the group he left.
    const bool joined = addWindowsUserToGroup(name, group, error);
    const QString kept = windowsGroupName(group);
    for (const QString& other : ownedGroupsOfUser(name)) {
        // Windows group names ignore case; an exact comparison could remove the user from the
        // group just joined. Moving a member of A and B to B removes A only, but if joining B
        // failed, both are removed.
        if (joined && other.compare(kept, Qt::CaseInsensitive) == 0)
            continue;
        const unsigned code = platform::removeLocalGroupMember(utf8(other), utf8(name));
        // A membership that has gone in the meantime is as good as removed.
        if (code != platform::kErrorSuccess && code != platform::kErrorMemberNotInAlias)
            return fail(error, tr8("将 %1 移出 %2 失败: %3").arg(name, other, accountErrorText(code)));
    }
    return joined;
}

bool lookupAccountSid(const QString& name, QString* sid)
{
    std::string text;
    // An empty SID text counts as not found. `sid` may be null when only the existence of the name
    // matters.
    if (platform::lookupAccountSid(utf8(name), &text) != platform::kErrorSuccess || text.empty())
        return false;
    if (sid)
        *sid = QString::fromStdString(text);
    return true;
}

bool grantNetworkLogon(const QString& name, QString* error)
{
    if (!requireOwnedWindowsUser(name, error))
        return false;
    QString sid;
    if (!lookupAccountSid(name, &sid))
        return fail(error, tr8("找不到账户 SID: %1").arg(name));
    if (platform::openLsaPolicy() != platform::kErrorSuccess)
        return fail(error, tr8("打开 LSA 失败"));
    // In Windows the deny right overrides the matching allow right, so granting alone would not
    // let the account in. The result is not checked, since an account without the deny right has
    // nothing to remove.
    platform::removeAccountRight(utf8(sid), kDenyNetworkLogonRight);
    if (platform::addAccountRight(utf8(sid), kNetworkLogonRight) != platform::kErrorSuccess)
        return fail(error, tr8("授予网络登录权限失败"));
    return true;
}

bool hideUserFromLogonScreen(const QString& name, QString* error)
{
    if (name.isEmpty())
        return fail(error, tr8("用户名为空"));
    if (!isKovaOwnedWindowsUser(name))
        return fail(error, tr8("跳过隐藏非柚光匣账户: %1").arg(name));
    // Hidden already (every member is, at each start): the machine is not written again.
    platform::RegistryValue hidden;
    if (platform::queryRegistryValue(kLogonScreenKey, utf8(name), &hidden) == platform::kErrorSuccess
        && hidden.type == "REG_DWORD" && hidden.data == 0)
        return true;
    // The key may not exist yet, and the value below needs it.
    unsigned code = platform::createRegistryKey(kLogonScreenKey);
    if (code != platform::kErrorSuccess)
        return fail(error, tr8("创建 SpecialAccounts 注册表失败: %1").arg(accountErrorText(code)));
    code = platform::setRegistryValue(kLogonScreenKey, utf8(name), platform::RegistryValue{"REG_DWORD", 0});
    if (code != platform::kErrorSuccess)
        return fail(error, tr8("隐藏登录列表用户失败: %1").arg(accountErrorText(code)));
    return true;
}

bool ensureWindowsUser(const QString& name, const QString& password, const QString& group, QString* error)
{
    if (name.isEmpty() || password.isEmpty())
        return fail(error, tr8("用户名和密码不能为空"));
    if (isReservedAccountName(name))
        return fail(error, tr8("用户名与 Windows 保留/系统账户冲突: %1").arg(name));
    // These results are ignored: only the user's own group, checked next, can stop the call.
    for (const QString& productGroup : productGroupNames())
        ensureLocalGroup(productGroup);
    if (!ensureLocalGroup(group, error)) {
        // An account already there leaves the groups it had all the same.
        if (isKovaOwnedWindowsUser(name))
            moveWindowsUserToGroup(name, group);
        return false;
    }

    // The machine holds the account and its password, the SMB password database does not
    // (yet): the account is made whole all the same, so that once the database takes the
    // password he has everything a creation that went through gives.
    QString smbRefusal;
    if (windowsUserExists(name)) {
        // An existing account that the system did not create is never taken over.
        if (!isKovaOwnedWindowsUser(name))
            return fail(error, tr8("Windows 已存在同名账户 %1，且非柚光匣创建；拒绝改密/占用，请更换用户名").arg(name));
        // setWindowsUserPassword has already put its text in `smbRefusal`, so the second call
        // passes null to keep it. If only SMB refused, the steps go on with that text set, and the
        // last line returns it as the failure.
        if (!setWindowsUserPassword(name, password, &smbRefusal) && !onlySmbRefusedPassword(name, password, nullptr))
            return fail(error, smbRefusal);
        // A disabled account is switched on again by each such call; a user who should stay
        // disabled must be disabled afterwards.
        if (!setWindowsUserEnabled(name, true, error))
            return false;
    } else {
        platform::LocalUser user;
        user.name = utf8(name);
        // The marker has to be there from creation: moveWindowsUserToGroup and the steps after it
        // refuse an account without it.
        user.comment = kAccountComment;
        user.flags = kMirroredUserFlags;
        user.privilege = platform::kUserPrivUser;
        const unsigned code = platform::addLocalUser(user, utf8(password));
        // A failure code does not prove that the account is missing: it may exist with this
        // password while only the SMB database refused.
        if (code != platform::kErrorSuccess && !onlySmbRefusedPassword(name, password, &smbRefusal))
            return fail(error, tr8("创建 Windows 用户失败: %1").arg(accountErrorText(code)));
        logInfo(QStringLiteral("Created Windows user for SMB (KOVA-owned): %1").arg(name));
    }

    platform::addLocalGroupMember(kBuiltinUsersGroup, utf8(name));
    // Membership decides what the user can reach, so a failure here ends the call, while the logon
    // right and the hiding below only log a warning.
    if (!moveWindowsUserToGroup(name, group, error))
        return false;
    QString warning;
    if (!grantNetworkLogon(name, &warning))
        logWarn(warning);
    if (hideUserFromLogonScreen(name, &warning))
        logInfo(QStringLiteral("Hidden Windows user from login screen: %1").arg(name));
    else
        logWarn(warning);
    return smbRefusal.isEmpty() || fail(error, smbRefusal);
}

bool deleteWindowsUser(const QString& name, QString* error)
{
    if (name.isEmpty())
        return fail(error, tr8("用户名为空"));
    if (isReservedAccountName(name))
        return fail(error, tr8("拒绝删除保留/系统账户: %1").arg(name));
    // Nothing to delete is success, and it is settled before the ownership test, which a missing
    // user would fail.
    if (!windowsUserExists(name))
        return true;
    if (!isKovaOwnedWindowsUser(name))
        return fail(error, tr8("拒绝删除系统原有账户 %1（非柚光匣创建）；仅移除了柚光匣侧用户记录").arg(name));
    const unsigned code = platform::deleteLocalUser(utf8(name));
    if (code != platform::kErrorSuccess && code != platform::kNerrUserNotFound)
        return fail(error, tr8("删除 Windows 用户失败: %1").arg(accountErrorText(code)));
    // A value left behind would also hide an account created later under the same name. The
    // account is already gone here, so a failure does not change the result.
    if (platform::openRegistryKey(kLogonScreenKey, true) == platform::kErrorSuccess)
        platform::deleteRegistryValue(kLogonScreenKey, utf8(name));
    logInfo(QStringLiteral("Deleted KOVA-owned Windows user: %1").arg(name));
    return true;
}
