#include "server/sharing/account_reconciliation.h"

#include "server/accounts/auth_service.h"
#include "common/config.h"
#include "common/logger.h"
#include "common/atomic_file.h"
#include "common/paths.h"
#include "platform/local_accounts.h"
#include "platform/machine_state.h"
#include "platform/pending_passwords.h"
#include "platform/samba_backend.h"
#include "server/sharing/owned_accounts.h"
#include "server/sharing/windows_accounts.h"

#include <QFileInfo>
#include <QJsonArray>

namespace {
// The published default password reaches Windows only while the store's administrator
// still uses it; a changed password, a disabled or a deleted administrator is left alone.
void syncDefaultAdmin(const AuthService& accounts)
{
    const QJsonObject config = Config::snapshot(Config::root());
    const QString name = Config::defaultAdminUser(config);
    const QString password = Config::defaultAdminPassword(config);
    if (!accounts.verifyPassword(name, password)) {
        logInfo(QStringLiteral("Windows admin sync skipped: '%1' does not use the default password").arg(name));
        return;
    }
    const UserRecord admin = accounts.findUser(name);
    // An account of that name with a password of its own belongs to another data directory on
    // this machine, or to an earlier one: the published password never replaces it. The first
    // password set here takes the account over.
    if (isKovaOwnedWindowsUser(admin.username)
        && !platform::checkLocalUserPassword(admin.username.toStdString(), password.toStdString())) {
        logWarn(QStringLiteral("Windows admin sync skipped: the Windows account '%1' has a password of its own (another "
                               "data directory's on this machine, or an earlier one's); it takes this one's once a new "
                               "password is set here")
                    .arg(admin.username));
        return;
    }
    QString error;
    if (!ensureWindowsUser(admin.username, password, admin.group, &error))
        logWarn(QStringLiteral("Windows admin sync: %1").arg(error));
}
// A run that ended inside a change (a group rename, a disable) may have left the mirror ahead of
// the records: each marked account goes back to its record's group alone, and a disabled
// record's account is disabled.
void followRecords(const AuthService& accounts)
{
    for (const OwnedWindowsUser& owned : listOwnedWindowsUsers()) {
        const UserRecord user = accounts.findUser(owned.username);
        if (user.username.isEmpty())
            continue; // a stray account, reported below
        const QString group = windowsGroupName(user.group);
        if (owned.groups.size() != 1 || owned.groups.first().compare(group, Qt::CaseInsensitive) != 0) {
            QString error;
            if (moveWindowsUserToGroup(owned.username, user.group, &error))
                logWarn(QStringLiteral("Windows account %1 was in %2; back in %3 as its record says")
                            .arg(owned.username, owned.groups.join(QStringLiteral(", ")), group));
            else
                logWarn(QStringLiteral("Windows account %1 left %2 but is in no group: %3")
                            .arg(owned.username, owned.groups.join(QStringLiteral(", ")), error));
        }
        if (!user.enabled && !owned.disabled) {
            QString error;
            if (setWindowsUserEnabled(owned.username, false, &error))
                logWarn(QStringLiteral("Windows account %1 is disabled as its record says").arg(owned.username));
            else
                logWarn(QStringLiteral("Windows account %1 stays enabled: %2").arg(owned.username, error));
        }
    }
}
} // namespace

void settleAccountMirror()
{
    for (const std::string& leftover : platform::MachineState::removeWriteLeftovers())
        logInfo(QStringLiteral("Removed %1, left by an earlier run").arg(QString::fromStdString(leftover)));
    const QString users = usersFilePath();
    if (!platform::MachineState::onDisk() && (QFileInfo::exists(users) || QFileInfo::exists(previousCopyPath(users)))) {
        logError(QStringLiteral("The account mirror %1 and its previous copy are missing while the accounts are there: "
                                "the Windows accounts are made again, without SMB passwords; set each member's password "
                                "again for SMB")
                     .arg(QString::fromStdString(platform::MachineState::filePath())));
    }
    platform::MachineState::settle();
    // A marks file of passwords not yet on the machine that cannot be read is settled now too,
    // saying so in this log, before SMB serves anyone.
    platform::pendingPasswords();
}

void followMembersOverSmb(const AuthService& accounts)
{
    std::vector<std::string> names;
    for (const UserRecord& user : accounts.users())
        names.push_back(user.username.toStdString());
    platform::SambaBackend::instance().setHouseholdAccounts(names);
}

void reconcileWindowsAccounts(const AuthService& accounts)
{
    // From here on every password the mirror sets also reaches the Samba password database.
    platform::SambaBackend::instance().attach((dataDir() + QStringLiteral("/samba")).toStdString());
    followMembersOverSmb(accounts);
    syncDefaultAdmin(accounts);

    QStringList groupIds;
    for (const GroupRecord& group : accounts.groups()) {
        QString error;
        if (!ensureLocalGroup(group.id, &error))
            logWarn(QStringLiteral("Group %1 gives its members nothing over SMB: %2").arg(group.id, error));
        groupIds.append(group.id);
    }

    followRecords(accounts);

    QStringList userNames;
    for (const UserRecord& user : accounts.users()) {
        userNames.append(user.username);
        if (!isKovaOwnedWindowsUser(user.username))
            continue;
        QString error;
        if (!hideUserFromLogonScreen(user.username, &error))
            logWarn(QStringLiteral("Hide login user %1: %2").arg(user.username, error));
    }

    const QJsonObject stray = windowsAccountsJson(userNames, groupIds);
    const int strayUsers = stray.value(QStringLiteral("users")).toArray().size();
    const int strayGroups = stray.value(QStringLiteral("groups")).toArray().size();
    if (strayUsers > 0 || strayGroups > 0) {
        logWarn(QStringLiteral("Found leftover LUMO Windows accounts not in this NAS: %1 user(s), %2 group(s). "
                               "Confirm deletion in Web → 用户与群组.")
                    .arg(strayUsers)
                    .arg(strayGroups));
    }
}
