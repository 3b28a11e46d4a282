#include "server/accounts/auth_service.h"

#include "common/atomic_file.h"
#include "common/config.h"
#include "server/accounts/account_json.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/storage_folders.h"
#include "server/accounts/password_hash.h"
#include "server/accounts/user_names.h"
#include "server/sharing/windows_accounts.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>

namespace {
constexpr int kFailedLoginLimit = 10;
constexpr int kUnknownCodePollLimit = 30;
constexpr int kUnknownCodePollNetworkLimit = 60;
constexpr qint64 kAttemptWindowMs = 60000;
} // namespace

AuthService::AuthService()
    : failedLogins_(kFailedLoginLimit, kAttemptWindowMs),
      unknownCodePolls_(kUnknownCodePollLimit, kAttemptWindowMs),
      unknownCodePollsByNetwork_(kUnknownCodePollNetworkLimit, kAttemptWindowMs),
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

// A folder holding at least one file, at any depth.
bool holdsAFile(const QString& folder, const QStringList& patterns = {})
{
    QDirIterator it(folder, patterns, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    return it.hasNext();
}

// What only a running service writes into its data directory: its other account files, its
// certificates, its log, its trash lists, its sync metadata. Users gone while any of it is there
// were lost; a data directory without it is a fresh one, whatever the machine holds.
QStringList earlierRunTraces()
{
    QStringList found;
    for (const QString& path : {groupsFilePath(), sessionsFilePath(), terminalsFilePath()}) {
        if (keptOnDisk(path))
            found << QFileInfo(path).fileName();
    }
    const QString data = dataDir() + QLatin1Char('/');
    if (holdsAFile(certsDir()))
        found << QStringLiteral("certs/");
    if (Logger::instance().logFile() == logFilePath() && Logger::instance().foundEarlierLines())
        found << QStringLiteral("the log of an earlier run");
    if (holdsAFile(data + QStringLiteral("trash"), {QStringLiteral("*.json")}))
        found << QStringLiteral("trash/");
    if (holdsAFile(syncMetaDir()))
        found << QStringLiteral("sync-meta/");
    return found;
}

// Home folders in the storage root of no member of this data directory.
QStringList homesOfOthers(const QVector<UserRecord>& users)
{
    QStringList others;
    for (const QString& home : QDir(homesDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const bool known = std::any_of(users.begin(), users.end(), [&home](const UserRecord& user) {
            return user.username.compare(home, Qt::CaseInsensitive) == 0;
        });
        if (!known)
            others << home;
    }
    return others;
}
} // namespace

bool AuthService::initialize()
{
    // Groups gone while the other account files are there were lost, not never made.
    const bool groupsLost = !keptOnDisk(groupsFilePath())
        && (keptOnDisk(usersFilePath()) || keptOnDisk(sessionsFilePath()) || keptOnDisk(terminalsFilePath()));
    // So were users gone while the data directory holds what only a running service writes: a
    // fresh administrator with the published password would take the household's place. A data
    // directory without it starts afresh, also on a machine whose mirror holds accounts of another
    // one (they are offered for deletion on the admin page).
    const bool freshStart = !keptOnDisk(usersFilePath());
    if (freshStart) {
        const QStringList traces = earlierRunTraces();
        if (!traces.isEmpty()) {
            logError(QStringLiteral("%1 and its previous copy %2 are missing while %3 of this data directory %4 there: "
                                    "its accounts were lost. Restore %1 from a backup; or, for a fresh start, move the "
                                    "data directory %5 away (the Windows accounts left over are then offered for deletion "
                                    "on the admin page; userprune removes them); not starting")
                         .arg(usersFilePath(), previousCopyPath(usersFilePath()), traces.join(QStringLiteral(", ")),
                              traces.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"), dataDir()));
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

    if (freshStart) {
        const QStringList others = homesOfOthers(users());
        if (!others.isEmpty())
            logWarn(QStringLiteral("Found home folders of members not in this NAS in %1: %2; their files stay there")
                        .arg(homesDir(), others.join(QStringLiteral(", "))));
    }

    // The home folder carries the stored spelling of the name, and only a name that is
    // one safe path segment makes a folder at all.
    const UserRecord admin = findUser(adminName);
    const QString homeName = admin.username.isEmpty() ? adminName.trimmed() : admin.username;
    if (!userHomeDir(homeName).isEmpty())
        makeStorageFolders(userHomeDir(homeName));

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
