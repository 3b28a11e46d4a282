/*
 * Keeps the user accounts in memory and in a JSON file, and checks names and passwords against
 * them. The Locked methods defined here, and commitUsersAndEndSessions, expect the caller to hold
 * userMutex_, which guards users_ and collidingUsers_. createUser, updateUser, setPassword and
 * deleteUser copy both first, edit the list in memory, then commit: the whole list is written, and
 * the copy is put back if writing fails. Edits that set a password, disable or delete a user go on
 * to end sessions under sessionMutex_. That lock is taken while userMutex_ is held, so code
 * needing both must keep this order or risk a deadlock.
 */
#include "server/accounts/auth_service.h"

#include "server/accounts/account_json.h"
#include "server/accounts/group_names.h"
#include "server/accounts/name_characters.h"
#include "common/crash_point.h"
#include "common/logger.h"
#include "server/accounts/password_hash.h"
#include "server/accounts/user_names.h"
#include "server/sharing/account_names.h"

#include <QJsonArray>

#include <algorithm>
#include <limits>

namespace {
const char kEmptyNameOrPassword[] = "用户名和密码不能为空";
const char kReservedName[] = "用户名与 Windows 保留/系统账户冲突: %1";
const char kUnsafeName[] = "用户名无效：不能是 . 或 ..，也不能包含 / \\ 或控制字符";
const char kNameTooLong[] = "用户名不能超过 %1 个字符";
const char kHiddenCharacter[] = "用户名不能包含不可见字符或控制字符";
const char kUserExists[] = "用户已存在";
const char kSameFolderName[] = "用户名 %1 与已有用户 %2 对应同一个名称: %3";
const char kNoSuchUser[] = "用户不存在";
const char kEmptyPassword[] = "密码不能为空";
const char kBadGroupName[] = "组名无效";

// The messages above hold Chinese text as UTF-8 bytes; reading them as Latin-1 would garble them.
QString tr8(const char* text) { return QString::fromUtf8(text); }

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// A blank group falls back to the ordinary users group, so no record built through here is left
// without one: "Family" gives "kova_family", "  " gives the users id.
QString groupOrUsers(const QString& group)
{
    const QString id = normalizeGroupName(group);
    return id.isEmpty() ? QLatin1String(kUsersGroupId) : id;
}

// A JSON number as a whole byte count; values beyond the 64-bit range are clamped.
qint64 wholeBytes(double value)
{
    // Just under 2^63 (about 9.223e18), because casting a double outside the qint64 range is
    // undefined. 1e19 becomes the maximum, while 1536.9 is cut to 1536.
    constexpr double kLimit = 9.2e18;
    if (value >= kLimit)
        return std::numeric_limits<qint64>::max();
    if (value <= -kLimit)
        return std::numeric_limits<qint64>::min();
    return qint64(value);
}

void setNewPassword(UserRecord& user, const QString& password)
{
    // The salt has to be replaced first, since the hash on the next line is computed from it.
    // verifyPassword repeats that computation with the stored salt.
    user.salt = newSalt();
    user.passwordHash = hashPassword(password, user.salt);
}

UserRecord userFromJson(const QJsonObject& object)
{
    UserRecord user;
    user.username = object.value(QStringLiteral("username")).toString();
    user.passwordHash = object.value(QStringLiteral("passwordHash")).toString();
    user.salt = object.value(QStringLiteral("salt")).toString();
    // Missing fields get defaults so that a sparse record still loads: the users group, a quota of
    // -1, and enabled. A group that is present but blank also ends up as the users group.
    user.group = groupOrUsers(object.value(QStringLiteral("group")).toString(QLatin1String(kUsersGroupId)));
    user.quotaBytes = wholeBytes(object.value(QStringLiteral("quotaBytes")).toDouble(-1));
    user.enabled = object.value(QStringLiteral("enabled")).toBool(true);
    return user;
}
} // namespace

// Finds the first user whose folder name equals the one this name would get, ignoring case; -1
// when the folder is free. Both sides go through userFolderName, so different names can still
// match.
int AuthService::indexOfFolderOwnerLocked(const QString& name) const
{
    const QString folder = userFolderName(name);
    for (int i = 0; i < users_.size(); ++i) {
        if (userFolderName(users_[i].username).compare(folder, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

// An empty username is what findUser returns for an unknown name, so that case is refused here
// too. The enabled flag comes from the caller's copy of the record, but the collision set is read
// live; its keys are lower-case.
bool AuthService::mayUseAccount(const UserRecord& user) const
{
    QMutexLocker lock(&userMutex_);
    return !user.username.isEmpty() && user.enabled && !collidingUsers_.contains(user.username.toLower());
}

// The first pass compares the spelling as stored, the second the composed forms, so if a list
// holds both spellings of one name, each is found by its own. The index is good only while
// userMutex_ stays held and users_ keeps its order.
int AuthService::indexOfUserLocked(const QString& name) const
{
    for (int i = 0; i < users_.size(); ++i) {
        if (users_[i].username.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    // One name however its accents were composed, as creation tells twins apart: "Émile" typed
    // on a Mac (NFD) is the member stored as "Émile" (NFC).
    const QString composed = name.normalized(QString::NormalizationForm_C);
    for (int i = 0; i < users_.size(); ++i) {
        if (users_[i].username.normalized(QString::NormalizationForm_C).compare(composed, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

QVector<UserRecord> AuthService::users() const
{
    QMutexLocker lock(&userMutex_);
    // Returns a copy, so the caller can go through it without the lock; changing it does not touch
    // the accounts.
    return users_;
}

UserRecord AuthService::findUser(const QString& name) const
{
    QMutexLocker lock(&userMutex_);
    const int index = indexOfUserLocked(name);
    return index < 0 ? UserRecord() : users_[index];
}

bool AuthService::userExists(const QString& name) const { return !findUser(name).username.isEmpty(); }

bool AuthService::verifyPassword(const QString& name, const QString& password) const
{
    const UserRecord user = findUser(name);
    // The order matters: an unknown, disabled or colliding user is refused before the hashes are
    // compared, so the empty record of an unknown name never gets that far.
    return mayUseAccount(user) && hashPassword(password, user.salt) == user.passwordHash;
}

int AuthService::userCountInGroup(const QString& group) const
{
    const QString id = normalizeGroupName(group);
    QMutexLocker lock(&userMutex_);
    // Both sides are normalized, so asking for "Family" counts the members of "kova_family".
    return int(std::count_if(users_.begin(), users_.end(),
                             [&](const UserRecord& user) { return normalizeGroupName(user.group) == id; }));
}

bool AuthService::createUser(const QString& name, const QString& password, const QString& group, qint64 quotaBytes,
                             QString* error)
{
    QMutexLocker lock(&userMutex_);
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || password.isEmpty()) {
        setError(error, tr8(kEmptyNameOrPassword));
        return false;
    }
    // Judged as given: trimming would quietly drop a trailing U+0085 or tab.
    if (hasUnwritableNameCharacter(name)) {
        setError(error, QString::fromLatin1(kUnwritableNameCode));
        return false;
    }
    // size() counts UTF-16 units, so a character outside the basic plane, such as an emoji, uses
    // up two of the allowed length.
    if (trimmed.size() > kMaxUserNameLength) {
        setError(error, tr8(kNameTooLong).arg(kMaxUserNameLength));
        return false;
    }
    if (isReservedAccountName(trimmed)) {
        setError(error, tr8(kReservedName).arg(trimmed));
        return false;
    }
    if (!isSafeUserName(trimmed)) {
        setError(error, tr8(kUnsafeName));
        return false;
    }
    if (hasHiddenCharacter(trimmed)) {
        setError(error, tr8(kHiddenCharacter));
        return false;
    }
    // "Émile" typed on one keyboard and on another may differ in their code points only: the
    // second would be a twin nobody can tell from the first.
    const QString composed = trimmed.normalized(QString::NormalizationForm_C);
    // Has to come before the folder check: the same name also has the same folder, and would
    // otherwise be reported as a clash between two names instead of an existing user.
    const bool twin = std::any_of(users_.begin(), users_.end(), [&](const UserRecord& user) {
        return user.username.normalized(QString::NormalizationForm_C).compare(composed, Qt::CaseInsensitive) == 0;
    });
    if (twin) {
        setError(error, tr8(kUserExists));
        return false;
    }
    // "alice." would live in alice's folders, "q?r" in those of "q:r": say whose.
    if (const int owner = indexOfFolderOwnerLocked(trimmed); owner >= 0) {
        setError(error, tr8(kSameFolderName).arg(trimmed, users_[owner].username, userFolderName(trimmed)));
        return false;
    }
    UserRecord user;
    user.username = trimmed;
    setNewPassword(user, password);
    user.group = groupOrUsers(group);
    user.quotaBytes = quotaBytes;
    // Taken before the append, so a failed write removes the new user from memory again.
    const UsersBefore before = usersBeforeLocked();
    users_.append(user);
    return commitUsersLocked(before, error);
}

bool AuthService::updateUser(const QString& name, const QJsonObject& changes, QString* error, const QString& keepToken)
{
    QMutexLocker lock(&userMutex_);
    const int index = indexOfUserLocked(name);
    if (index < 0) {
        setError(error, tr8(kNoSuchUser));
        return false;
    }
    // Everything is checked before anything changes, so a refused update leaves the record whole.
    const bool changesPassword = changes.contains(QStringLiteral("password"));
    // A password that is null or not a string reads as empty here, and is refused below instead of
    // being ignored.
    const QString password = changes.value(QStringLiteral("password")).toString();
    if (changesPassword && password.isEmpty()) {
        setError(error, tr8(kEmptyPassword));
        return false;
    }
    // The copy must come before the reference. Qt containers share their data until a non-const
    // access detaches them, so writing through a reference taken earlier would change the copy as
    // well and leave nothing to go back to.
    const UsersBefore before = usersBeforeLocked();
    UserRecord& user = users_[index];
    // A field that is absent or of the wrong JSON type leaves the stored value alone: a quotaBytes
    // of "100" as text changes nothing.
    const QJsonValue group = changes.value(QStringLiteral("group"));
    if (group.isString())
        user.group = groupOrUsers(group.toString());
    const QJsonValue quota = changes.value(QStringLiteral("quotaBytes"));
    if (quota.isDouble())
        user.quotaBytes = wholeBytes(quota.toDouble());
    const QJsonValue enabled = changes.value(QStringLiteral("enabled"));
    if (enabled.isBool())
        user.enabled = enabled.toBool();
    if (changesPassword)
        setNewPassword(user, password);
    // Tests the resulting state, not the change: any update to a user who is or stays disabled
    // ends sessions, while a new group or quota for an enabled one does not.
    if (changesPassword || !user.enabled)
        return commitUsersAndEndSessions(before, user.username, error, keepToken);
    return commitUsersLocked(before, error);
}

bool AuthService::setPassword(const QString& name, const QString& password, QString* error, const QString& keepToken)
{
    QMutexLocker lock(&userMutex_);
    if (password.isEmpty()) {
        setError(error, tr8(kEmptyPassword));
        return false;
    }
    const int index = indexOfUserLocked(name);
    if (index < 0) {
        setError(error, tr8(kNoSuchUser));
        return false;
    }
    const UsersBefore before = usersBeforeLocked();
    setNewPassword(users_[index], password);
    return commitUsersAndEndSessions(before, users_[index].username, error, keepToken);
}

bool AuthService::deleteUser(const QString& name, QString* error)
{
    QMutexLocker lock(&userMutex_);
    const int index = indexOfUserLocked(name);
    if (index < 0) {
        setError(error, tr8(kNoSuchUser));
        return false;
    }
    // Copied because the record is removed below, and because the given name may differ from the
    // stored one in case or accents.
    const QString stored = users_[index].username;
    const UsersBefore before = usersBeforeLocked();
    users_.removeAt(index);
    // A mark left behind would make mayUseAccount refuse a later user created under this name. If
    // the commit fails, the mark comes back with the list.
    collidingUsers_.remove(stored.toLower());
    if (!commitUsersAndEndSessions(before, stored, error))
        return false;
    {
        // His devices go with him: a revoked one must not lock out a new member given his name.
        QMutexLocker sessions(&sessionMutex_);
        const auto his = [&](const QString& owner) { return isSameAccount(owner, stored); };
        QString terminalsError;
        // sessionMutex_ was released when the commit returned, so it can be taken again here. A
        // failed save is only logged: the account is already gone from the file, so the deletion
        // still counts as done.
        if (dropTerminalsLocked(his) > 0 && !saveTerminalsNowLocked(&terminalsError))
            logWarn(QStringLiteral("The devices of deleted user %1 could not be forgotten on disk yet: %2")
                        .arg(stored, terminalsError));
    }
    logInfo(QStringLiteral("Deleted user %1").arg(stored));
    return true;
}

bool AuthService::moveUsersToGroup(const QString& from, const QString& to, QString* error)
{
    const QString fromId = normalizeGroupName(from);
    const QString toId = normalizeGroupName(to);
    // An empty target must be refused, or the members would be left with no group at all.
    if (fromId.isEmpty() || toId.isEmpty()) {
        setError(error, tr8(kBadGroupName));
        return false;
    }
    QMutexLocker lock(&userMutex_);
    bool changed = false;
    for (UserRecord& user : users_) {
        if (normalizeGroupName(user.group) == fromId) {
            user.group = toId;
            changed = true;
        }
    }
    // Nobody to move counts as success and leaves the file untouched.
    return changed ? saveUsersLocked(error) : true;
}

bool AuthService::bootstrapAdmin(const QString& name, const QString& password)
{
    QMutexLocker lock(&userMutex_);
    // A name already present counts as done: its password and group stay as they are, so calling
    // this again does not reset a password changed since.
    if (indexOfUserLocked(name) >= 0)
        return true;
    if (isReservedAccountName(name)) {
        logWarn(QStringLiteral("Default admin username '%1' is a reserved Windows name; skip bootstrap").arg(name));
        return false;
    }
    if (!isSafeUserName(name)) {
        logWarn(QStringLiteral("Default admin username '%1' cannot name a folder; skip bootstrap").arg(name));
        return false;
    }
    if (password.isEmpty()) {
        logWarn(QStringLiteral("Default admin password is empty; skip bootstrap"));
        return false;
    }
    // Without this check the new administrator would share the folders of an existing user whose
    // name differs but maps to the same folder.
    if (const int owner = indexOfFolderOwnerLocked(name); owner >= 0) {
        logWarn(QStringLiteral("Default admin username '%1' has the folder name of user '%2'; skip bootstrap")
                    .arg(name, users_[owner].username));
        return false;
    }
    // The published default password must not come back while someone else administers.
    const bool haveAdministrator = std::any_of(users_.begin(), users_.end(),
                                               [](const UserRecord& user) { return isAdminGroup(user.group); });
    if (haveAdministrator) {
        logInfo(QStringLiteral("Default admin '%1' not created: another administrator exists").arg(name));
        return true;
    }
    UserRecord admin;
    admin.username = name;
    setNewPassword(admin, password);
    admin.group = QLatin1String(kAdminGroupId);
    users_.append(admin);
    logInfo(QStringLiteral("Created default admin user '%1'").arg(name));
    return saveUsersLocked();
}

bool AuthService::loadUsers()
{
    QMutexLocker lock(&userMutex_);
    users_.clear();
    collidingUsers_.clear();
    QJsonArray array;
    const AccountFile::ReadResult result = usersFile_.read(&array);
    // A missing file is a valid start with no users. Any other failure returns false, with the
    // list already emptied above.
    if (result != AccountFile::ReadResult::Loaded)
        return result == AccountFile::ReadResult::Missing;
    bool migrated = false;
    for (const QJsonValue& element : array) {
        const QJsonObject object = element.toObject();
        const UserRecord user = userFromJson(object);
        const QString rawGroup = object.value(QStringLiteral("group")).toString(QLatin1String(kUsersGroupId));
        // Detects ids that normalizing really changed: "lumo_family" loads as "kova_family" and
        // triggers a save, while "KOVA_USERS" differs only in case and does not.
        if (user.group != rawGroup.trimmed().toLower())
            migrated = true;
        if (user.username.isEmpty())
            continue;
        // A user whose folders are an earlier user's is kept, but may not sign in.
        const int owner = indexOfFolderOwnerLocked(user.username);
        // The user is not in the list yet, so it cannot match itself. File order decides: the
        // first holder of a folder keeps the right to sign in.
        if (owner >= 0) {
            logError(QStringLiteral("User '%1' has the folder name of user '%2'; it cannot log in")
                         .arg(user.username, users_[owner].username));
            collidingUsers_.insert(user.username.toLower());
        }
        users_.append(user);
    }
    // Written once after the loop, when the list is complete; saving earlier would cut the file
    // down to the users read so far.
    if (migrated)
        saveUsersLocked();
    return true;
}

bool AuthService::saveUsers()
{
    QMutexLocker lock(&userMutex_);
    return saveUsersLocked();
}

bool AuthService::saveUsersLocked(QString* error)
{
    return usersFile_.write(recordsToJson(users_, userToJson), error);
}

AuthService::UsersBefore AuthService::usersBeforeLocked() const { return UsersBefore{users_, collidingUsers_}; }

bool AuthService::commitUsersLocked(const UsersBefore& before, QString* error)
{
    if (saveUsersLocked(error))
        return true;
    // Told that the change failed, nobody finds it in force: memory goes back to what is on disk.
    users_ = before.users;
    collidingUsers_ = before.colliding;
    return false;
}

// Sessions end only after the write succeeded, so a refused change signs nobody out. username may
// refer into users_, which a failed commit replaces; it is read only on the success path, where
// the list is unchanged.
bool AuthService::commitUsersAndEndSessions(const UsersBefore& before, const QString& username, QString* error,
                                            const QString& keepToken)
{
    if (!commitUsersLocked(before, error))
        return false;
    // Looked up again to get the stamp of the record as saved. After a deletion there is no
    // record, and the stamp stays empty.
    const int index = indexOfUserLocked(username);
    const QString stamp = index < 0 ? QString() : passwordStamp(users_[index]);
    crashPointForTests("account-saved");
    QMutexLocker lock(&sessionMutex_);
    endSessionsOfUserLocked(username, keepToken, stamp);
    return true;
}
