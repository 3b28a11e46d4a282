#include "server/accounts/auth_service.h"

#include "server/app/config.h"
#include "server/app/logger.h"
#include "server/app/paths.h"
#include "server/accounts/user_names.h"
#include "server/sharing/windows_accounts.h"

#include <QDir>

AuthService::AuthService()
    : usersFile_(&usersFilePath),
      groupsFile_(&groupsFilePath),
      sessionsFile_(&sessionsFilePath),
      terminalsFile_(&terminalsFilePath)
{
}

void AuthService::setClock(Clock clock) { clock_ = std::move(clock); }

QDateTime AuthService::now() const { return clock_ ? clock_().toUTC() : QDateTime::currentDateTimeUtc(); }

bool AuthService::initialize()
{
    loadUsers();
    loadGroups();
    ensureBuiltinGroups();
    loadSessions();
    loadTerminals();

    const QJsonObject config = Config::snapshot(Config::root());
    const QString adminName = Config::defaultAdminUser(config);
    bootstrapAdmin(adminName, Config::defaultAdminPassword(config));

    for (const GroupRecord& group : groups())
        ensureLocalGroup(group.id);

    // The home folder carries the stored spelling of the name, and only a name that is
    // one safe path segment makes a folder at all.
    const UserRecord admin = findUser(adminName);
    const QString homeName = admin.username.isEmpty() ? adminName.trimmed() : admin.username;
    if (isSafeUserName(homeName))
        QDir().mkpath(homesDir() + QLatin1Char('/') + homeName);

    logInfo(QStringLiteral("Auth service ready"));
    return true;
}

bool AuthService::attachAccount(AuthSession* session) const
{
    const UserRecord user = findUser(session->username);
    if (user.username.isEmpty() || !user.enabled)
        return false;
    session->accountName = user.username;
    return true;
}
