#include "server/sharing/account_reconciliation.h"

#include "server/accounts/auth_service.h"
#include "common/config.h"
#include "common/logger.h"
#include "common/paths.h"
#include "platform/samba_backend.h"
#include "server/sharing/owned_accounts.h"
#include "server/sharing/windows_accounts.h"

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
    QString error;
    if (!ensureWindowsUser(admin.username, password, admin.group, &error))
        logWarn(QStringLiteral("Windows admin sync: %1").arg(error));
}
} // namespace

void reconcileWindowsAccounts(const AuthService& accounts)
{
    // From here on every password the mirror sets also reaches the Samba password database.
    platform::SambaBackend::instance().attach((dataDir() + QStringLiteral("/samba")).toStdString());
    syncDefaultAdmin(accounts);

    QStringList groupIds;
    for (const GroupRecord& group : accounts.groups()) {
        ensureLocalGroup(group.id);
        groupIds.append(group.id);
    }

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
