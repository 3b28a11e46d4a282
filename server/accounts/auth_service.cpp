#include "server/accounts/auth_service.h"

#include "common/atomic_file.h"
#include "common/config.h"
#include "server/accounts/account_json.h"
#include "common/logger.h"
#include "common/storage_mark.h"
#include "common/paths.h"
#include "server/accounts/password_hash.h"
#include "server/accounts/user_names.h"
#include "server/sharing/owned_accounts.h"
#include "server/sharing/windows_accounts.h"

#include <QDir>
#include <QFileInfo>

namespace {
constexpr int kFailedLoginLimit = 10;
constexpr int kUnknownCodePollLimit = 30;
constexpr qint64 kAttemptWindowMs = 60000;
} // namespace

AuthService::AuthService()
    : failedLogins_(kFailedLoginLimit, kAttemptWindowMs),
      unknownCodePolls_(kUnknownCodePollLimit, kAttemptWindowMs),
      usersFile_(&usersFilePath, kUsersFileShape, AccountFile::OnBadFile::LeaveInPlace),
      groupsFile_(&groupsFilePath, kGroupsFileShape),
      sessionsFile_(&sessionsFilePath, kSessionsFileShape, AccountFile::OnBadFile::KeepAside,
                    AccountFile::OnFailedSave::Remove),
      terminalsFile_(&terminalsFilePath, kTerminalsFileShape)
{
}

void AuthService::setClock(Clock clock) { clock_ = std::move(clock); }

QDateTime AuthService::now() const { return clock_ ? clock_().toUTC() : QDateTime::currentDateTimeUtc(); }

namespace {
// The file or its previous copy is there.
bool keptOnDisk(const QString& path) { return QFileInfo::exists(path) || QFileInfo::exists(previousCopyPath(path)); }

// What an earlier life of this server left besides its users: the other account files, the
// accounts of the mirror and the home folders of members other than the first administrator.
QStringList earlierAccountState(const QString& firstAdmin)
{
    QStringList found;
    for (const QString& path : {groupsFilePath(), sessionsFilePath(), terminalsFilePath()}) {
        if (keptOnDisk(path))
            found << QFileInfo(path).fileName();
    }
    QStringList mirrored;
    for (const OwnedWindowsUser& user : listOwnedWindowsUsers())
        mirrored << user.username;
    if (!mirrored.isEmpty())
        found << QStringLiteral("the Windows accounts of %1").arg(mirrored.join(QStringLiteral(", ")));
    QStringList homes;
    for (const QString& home : QDir(homesDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (home.compare(firstAdmin.trimmed(), Qt::CaseInsensitive) != 0)
            homes << home;
    }
    if (!homes.isEmpty())
        found << QStringLiteral("the home folders of %1").arg(homes.join(QStringLiteral(", ")));
    return found;
}
} // namespace

bool AuthService::initialize()
{
    // Groups gone while the other account files are there were lost, not never made.
    const bool groupsLost = !keptOnDisk(groupsFilePath())
        && (keptOnDisk(usersFilePath()) || keptOnDisk(sessionsFilePath()) || keptOnDisk(terminalsFilePath()));
    // So were users gone while the other account files are there: a fresh administrator with the
    // published password would take the household's place. Only a data directory without account
    // state starts afresh (a share list may be written by hand before the first start).
    if (!keptOnDisk(usersFilePath())) {
        const QStringList others = earlierAccountState(Config::defaultAdminUser(Config::snapshot(Config::root())));
        if (!others.isEmpty()) {
            logError(QStringLiteral("%1 and its previous copy %2 are missing while %3 %4 there; restore %1 from a backup "
                                    "(or move the other state away for a fresh start); not starting")
                         .arg(usersFilePath(), previousCopyPath(usersFilePath()), others.join(QStringLiteral("; ")),
                              others.size() == 1 ? QStringLiteral("is") : QStringLiteral("are")));
            return false;
        }
    }
    // Without the real users nobody could sign in but a fresh default administrator with the
    // published password: a users file that exists and cannot be read stops the start.
    if (!loadUsers()) {
        logError(QStringLiteral("Cannot load the user accounts from %1; not starting").arg(usersFilePath()));
        return false;
    }
    loadGroups();
    if (groupsLost)
        logError(QStringLiteral("%1 is missing and has no previous copy; the groups start again from the built-in ones")
                     .arg(groupsFilePath()));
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
    if (isSafeUserName(homeName) && !storageRootMissing())
        QDir().mkpath(homesDir() + QLatin1Char('/') + homeName);

    logInfo(QStringLiteral("Auth service ready"));
    return true;
}

bool AuthService::attachAccount(AuthSession* session) const
{
    const UserRecord user = findUser(session->username);
    if (!mayUseAccount(user) || session->passwordStamp != passwordStamp(user))
        return false;
    session->accountName = user.username;
    return true;
}
