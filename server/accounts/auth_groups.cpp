/*
 * Keeps the account store's groups in memory and mirrors them to their file. Creating, updating
 * and deleting follow one path under the group mutex: look the group up, refuse or copy the list,
 * change it, write the file, and put the copy back if the write fails. Methods ending in Locked
 * expect the caller to hold that mutex; it is not recursive, so calling a self-locking method from
 * inside would deadlock. The rename that moves members also takes the user mutex, first, and
 * stages both files in a batch that its caller commits.
 */
#include "server/accounts/auth_service.h"

#include "server/accounts/account_json.h"
#include "server/accounts/group_names.h"
#include "common/atomic_file.h"
#include "common/logger.h"

#include <QJsonArray>

namespace {
const char kInvalidNewGroup[] = "组名需为字母开头，仅含 a-z / 0-9 / _（将自动加前缀 kova_）";
const char kGroupExists[] = "群组已存在";
const char kNoSuchGroup[] = "群组不存在";
const char kBuiltinRename[] = "内置群组不可改名";
const char kInvalidRename[] = "组名格式无效";
const char kRenameTargetExists[] = "目标群组已存在";
const char kBuiltinDelete[] = "内置群组不可删除";

struct BuiltinGroup {
    const char* id;
    const char* description;
};

const BuiltinGroup kBuiltinGroups[] = {
    {kAdminGroupId, "管理员，默认可读写全部共享"},
    {kUsersGroupId, "普通用户"},
    {kFamilyGroupId, "家庭成员"},
    {kGuestsGroupId, "访客（可配合 allowGuest）"},
};

// The messages contain Chinese text in UTF-8, which a Latin-1 conversion would garble.
QString tr8(const char* text) { return QString::fromUtf8(text); }

void setError(QString* error, const char* text)
{
    if (error)
        *error = tr8(text);
}
} // namespace

int AuthService::indexOfGroupLocked(const QString& name) const
{
    // Normalising here lets callers pass a name as typed. Those that pass an id rely on
    // normalising it again leaving it unchanged.
    const QString id = normalizeGroupName(name);
    for (int i = 0; i < groups_.size(); ++i) {
        if (groups_[i].id == id)
            return i;
    }
    return -1;
}

QVector<GroupRecord> AuthService::groups() const
{
    QMutexLocker lock(&groupMutex_);
    return groups_;
}

// The index describes the list at the moment of the call, and another thread may shift it once the
// lock is released. Code that goes on to use an index calls indexOfGroupLocked under its own lock.
int AuthService::indexOfGroup(const QString& name) const
{
    QMutexLocker lock(&groupMutex_);
    return indexOfGroupLocked(name);
}

bool AuthService::hasGroup(const QString& name) const { return indexOfGroup(name) != -1; }

// An unknown name gives a default record, recognisable by its empty id.
GroupRecord AuthService::findGroup(const QString& name) const
{
    QMutexLocker lock(&groupMutex_);
    const int index = indexOfGroupLocked(name);
    return index < 0 ? GroupRecord() : groups_[index];
}

bool AuthService::createGroup(const QString& name, const QString& description, QString* error)
{
    const QString id = normalizeGroupName(name);
    if (!isValidGroupName(id)) {
        setError(error, kInvalidNewGroup);
        return false;
    }
    QMutexLocker lock(&groupMutex_);
    if (indexOfGroupLocked(id) >= 0) {
        setError(error, kGroupExists);
        return false;
    }
    // The copy shares its storage until the append detaches the list, and is what
    // commitGroupsLocked puts back if the write fails.
    const QVector<GroupRecord> before = groups_;
    groups_.append(GroupRecord{id, description.trimmed(), false});
    if (!commitGroupsLocked(before, error))
        return false;
    logInfo(QStringLiteral("Created group %1").arg(id));
    return true;
}

const char* AuthService::renameRefusalLocked(int index, const QString& newId) const
{
    const GroupRecord& current = groups_[index];
    // Keeping the id is not a rename. Tested first, this lets a built-in group take a new
    // description and keeps a group from clashing with itself in the last check.
    if (newId == current.id)
        return nullptr;
    return current.builtin                    ? kBuiltinRename
           : !isValidGroupName(newId)         ? kInvalidRename
           : indexOfGroupLocked(newId) >= 0   ? kRenameTargetExists
                                              : nullptr;
}

namespace {
// The id a change object asks for ("id", else "name"), or `current` when it asks for none.
QString requestedId(const QJsonObject& changes, const QString& current)
{
    if (changes.contains(QStringLiteral("id")))
        return normalizeGroupName(changes.value(QStringLiteral("id")).toString());
    if (changes.contains(QStringLiteral("name")))
        return normalizeGroupName(changes.value(QStringLiteral("name")).toString());
    return current;
}

void applyGroupChanges(GroupRecord& group, const QJsonObject& changes, const QString& newId)
{
    if (changes.contains(QStringLiteral("description")))
        group.description = changes.value(QStringLiteral("description")).toString();
    group.id = newId;
}
} // namespace

// Changes the group list alone: after a new id, user records still carry the old one. renameGroup
// is the variant that moves the members too.
bool AuthService::updateGroup(const QString& name, const QJsonObject& changes, QString* error)
{
    QMutexLocker lock(&groupMutex_);
    const int index = indexOfGroupLocked(name);
    if (index < 0) {
        setError(error, kNoSuchGroup);
        return false;
    }
    // The rename is checked before the description changes, so a refusal changes nothing.
    const QString newId = requestedId(changes, groups_[index].id);
    if (const char* refusal = renameRefusalLocked(index, newId)) {
        setError(error, refusal);
        return false;
    }
    const QVector<GroupRecord> before = groups_;
    applyGroupChanges(groups_[index], changes, newId);
    return commitGroupsLocked(before, error);
}

bool AuthService::renameGroup(const QString& name, const QJsonObject& changes, StateFileBatch& batch,
                              AccountsBefore* before, QString* error)
{
    // Taken before the group mutex, as the lock order asks, and held to the end so that the user
    // list cannot change between the snapshot, the move and the staging.
    QMutexLocker users(&userMutex_);
    before->users = usersBeforeLocked();
    {
        QMutexLocker lock(&groupMutex_);
        const int index = indexOfGroupLocked(name);
        if (index < 0) {
            setError(error, kNoSuchGroup);
            return false;
        }
        const QString oldId = groups_[index].id;
        const QString newId = requestedId(changes, oldId);
        if (const char* refusal = renameRefusalLocked(index, newId)) {
            setError(error, refusal);
            return false;
        }
        // Filled once the refusals are passed, so `before` is a complete snapshot only from here
        // on.
        before->groups = groups_;
        applyGroupChanges(groups_[index], changes, newId);
        if (!groupsFile_.stage(batch, recordsToJson(groups_, groupToJson), error)) {
            // No user has been moved yet, so putting the groups back is enough.
            groups_ = before->groups;
            return false;
        }
        for (UserRecord& user : users_) {
            // The stored group is normalised for the comparison, so a member recorded under
            // another spelling moves too. When only the description changes, newId equals oldId
            // and members stay in their group.
            if (normalizeGroupName(user.group) == oldId)
                user.group = newId;
        }
    }
    // The inner block has released the group mutex by now, because restoreAccounts takes it again
    // and it is not recursive. The user mutex is, so it can stay held.
    if (!usersFile_.stage(batch, recordsToJson(users_, userToJson), error)) {
        restoreAccounts(*before);
        return false;
    }
    return true;
}

void AuthService::restoreAccounts(const AccountsBefore& before)
{
    QMutexLocker users(&userMutex_);
    users_ = before.users.users;
    // The colliding names belong to that list of users and must go back together with it.
    collidingUsers_ = before.users.colliding;
    QMutexLocker lock(&groupMutex_);
    groups_ = before.groups;
}

// Users in the group are not looked at here; their records keep the deleted id.
bool AuthService::deleteGroup(const QString& name, QString* error)
{
    QMutexLocker lock(&groupMutex_);
    const int index = indexOfGroupLocked(name);
    if (index < 0) {
        setError(error, kNoSuchGroup);
        return false;
    }
    if (groups_[index].builtin) {
        setError(error, kBuiltinDelete);
        return false;
    }
    // Copied for the log line: after removeAt the index points at another group or past the end.
    const QString id = groups_[index].id;
    const QVector<GroupRecord> before = groups_;
    groups_.removeAt(index);
    if (!commitGroupsLocked(before, error))
        return false;
    logInfo(QStringLiteral("Deleted group %1").arg(id));
    return true;
}

bool AuthService::ensureBuiltinGroups()
{
    QMutexLocker lock(&groupMutex_);
    bool changed = false;
    for (const BuiltinGroup& builtin : kBuiltinGroups) {
        const int index = indexOfGroupLocked(QLatin1String(builtin.id));
        if (index < 0) {
            groups_.append(GroupRecord{QLatin1String(builtin.id), tr8(builtin.description), true});
            changed = true;
            continue;
        }
        // A group already stored under a built-in id is adopted: it gains the flag that bars
        // renaming and deletion, and keeps its own description unless that is empty.
        GroupRecord& group = groups_[index];
        if (!group.builtin) {
            group.builtin = true;
            changed = true;
        }
        if (group.description.isEmpty()) {
            group.description = tr8(builtin.description);
            changed = true;
        }
    }
    // A list that was already complete causes no write. When the write fails, the result is false
    // but the groups stay in memory.
    return changed ? saveGroupsLocked() : true;
}

bool AuthService::loadGroups()
{
    QMutexLocker lock(&groupMutex_);
    groups_.clear();
    QJsonArray array;
    const AccountFile::ReadResult result = groupsFile_.read(&array);
    // A missing file counts as success with an empty list, which ensureBuiltinGroups can then
    // fill. Other failures return false, also with the list empty.
    if (result != AccountFile::ReadResult::Loaded)
        return result == AccountFile::ReadResult::Missing;
    bool rewrite = false;
    for (const QJsonValue& element : array) {
        // Anything but an object reads as an empty one, so a malformed element gives an empty
        // rawId instead of stopping the load.
        const QJsonObject object = element.toObject();
        const QString rawId = object.value(QStringLiteral("id")).toString().trimmed().toLower();
        const QString id = migrateGroupId(rawId);
        if (id != rawId)
            rewrite = true;
        if (id.isEmpty())
            continue;
        // Two stored ids can become the same one after migration; the first keeps its description
        // and flag, later ones are dropped.
        if (indexOfGroupLocked(id) >= 0) {
            rewrite = true;
            continue;
        }
        groups_.append(GroupRecord{id, object.value(QStringLiteral("description")).toString(),
                                   object.value(QStringLiteral("builtin")).toBool(false)});
    }
    // One write after the loop covers the migrated and the dropped entries; its outcome does not
    // change the return value.
    if (rewrite)
        saveGroupsLocked();
    return true;
}

bool AuthService::saveGroups()
{
    QMutexLocker lock(&groupMutex_);
    return saveGroupsLocked();
}

bool AuthService::saveGroupsLocked(QString* error)
{
    return groupsFile_.write(recordsToJson(groups_, groupToJson), error);
}

// `before` must be copied under the same hold of the mutex as the change, or putting it back could
// discard another thread's change.
bool AuthService::commitGroupsLocked(const QVector<GroupRecord>& before, QString* error)
{
    if (saveGroupsLocked(error))
        return true;
    groups_ = before;
    return false;
}
