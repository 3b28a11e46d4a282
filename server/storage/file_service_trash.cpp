#include "server/storage/file_service.h"

#include "common/crash_point.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/storage_folders.h"
#include "common/storage_mark.h"
#include "server/storage/file_tree.h"
#include "server/storage/json_list_file.h"
#include "server/storage/path_text.h"
#include "server/storage/replacement_notes.h"
#include "server/storage/reserved_room.h"
#include "server/storage/resolved_path.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <cerrno>

#include <algorithm>
#include <cerrno>

namespace {
const int kMaxFavorites = 2000;
const int kMaxTrashEntries = 20000;
const int kMaxFavoritePathLength = 1024;
const qint64 kMissingItemGraceSeconds = 60;
const QString kFavorites = QStringLiteral("favorites");
const QString kTrash = QStringLiteral("trash");
// Beyond the list itself: thousands of further entries.
const qint64 kTrashRoomMargin = 1 << 20;

QString trashListsDir() { return dataDir() + QLatin1Char('/') + kTrash; }

// Room on the lists' disk for the next save, so that a delete works on a full disk: moving an
// item into the trash takes no new space, but its list does.
ReservedRoom trashRoom() { return ReservedRoom(trashListsDir() + QStringLiteral("/.room")); }

// A trash list save that finds the disk full goes through in the room kept for it.
bool saveTrashList(const QString& file, const QJsonArray& items)
{
    const qint64 room = QFileInfo(file).size() + kTrashRoomMargin;
    if (!writeJsonArrayFile(file, items)) {
        if (!trashRoom().release() || !writeJsonArrayFile(file, items))
            return false;
        logWarn(QStringLiteral("The disk of %1 is full: the trash list was saved in the room kept for it; "
                               "emptying the trash frees space").arg(file));
        // What the save left of the room is taken again at once: the disk may fill again
        // before the next delete.
        trashRoom().takeBack(room);
        return true;
    }
    // Grown back to its whole size as soon as the disk has the space.
    trashRoom().keep(QFileInfo(file).size() + kTrashRoomMargin);
    return true;
}

bool fail(QString* error, const char* code)
{
    if (error)
        *error = QString::fromLatin1(code);
    return false;
}

QJsonObject errorReply(const QString& code)
{
    QJsonObject reply;
    reply.insert(QStringLiteral("ok"), false);
    reply.insert(QStringLiteral("error"), code);
    return reply;
}

QString nowIso() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs); }

QString lastPart(const QString& path)
{
    const QString part = path.section(QLatin1Char('/'), -1);
    return part.isEmpty() ? path : part;
}

bool isValidTrashId(const QString& id)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9-]{8,64}$"));
    return pattern.match(id).hasMatch();
}

QDateTime parseIsoUtc(const QString& text)
{
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        time = QDateTime::fromString(text, Qt::ISODate);
    if (time.isValid() && time.timeSpec() == Qt::LocalTime)
        time.setTimeSpec(Qt::UTC); // a time without zone counts as UTC
    return time;
}

// Ids match in any letter case.
QString trashIdKey(const QString& id) { return id.toLower(); }

QJsonObject failure(const QString& id, const QString& code)
{
    QJsonObject item;
    item.insert(QStringLiteral("id"), id);
    item.insert(QStringLiteral("error"), code);
    return item;
}

// The answer to a batch over trash ids: ok when none failed, and the first failure's error
// when none succeeded.
QJsonObject batchReply(const QString& doneKey, const QJsonArray& done, const QJsonArray& failed)
{
    QJsonObject reply;
    reply.insert(QStringLiteral("ok"), failed.isEmpty());
    reply.insert(doneKey, done);
    reply.insert(QStringLiteral("failed"), failed);
    if (done.isEmpty() && !failed.isEmpty())
        reply.insert(QStringLiteral("error"), failed.first().toObject().value(QStringLiteral("error")));
    return reply;
}

// The items of a user's trash folder, each under its id.
QFileInfoList trashBodies(const QString& folder)
{
    QFileInfoList bodies;
    const QFileInfoList found = QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                              | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& info : found) {
        if (isValidTrashId(info.fileName()))
            bodies.append(info);
    }
    return bodies;
}

// An entry for an item in the trash folder that has none: its old place is unknown, so it
// comes back into the home under its id, or is purged.
QJsonObject entryForTrashBody(const QFileInfo& info)
{
    const QString id = info.fileName();
    const bool isDir = !info.isSymLink() && info.isDir();
    QJsonObject entry;
    entry.insert(QStringLiteral("id"), id);
    entry.insert(QStringLiteral("name"), id);
    entry.insert(QStringLiteral("path"), QStringLiteral("/home/") + id);
    entry.insert(QStringLiteral("isDir"), isDir);
    entry.insert(QStringLiteral("size"), double(isDir || info.isSymLink() ? 0 : info.size()));
    // The move into the trash was the item's last change of metadata.
    entry.insert(QStringLiteral("deletedAt"), info.metadataChangeTime().toUTC().toString(Qt::ISODateWithMs));
    return entry;
}

bool isInTrashFolder(const QString& path)
{
    const QString trash = trashRootDir();
    if (pathWithin(trash, path))
        return true;
    const QString resolved = resolvedPathOf(path);
    return !resolved.isEmpty() && isSameOrUnder(resolved, resolvedPathOf(trash));
}
} // namespace

QString FileService::metaFilePath(const QString& kind, const QString& user)
{
    return dataDir() + QLatin1Char('/') + kind + QLatin1Char('/') + sanitizeName(user) + QStringLiteral(".json");
}

// ---- favorites

QJsonObject FileService::addFavorite(const QString& user, const QString& path, bool admin)
{
    const QString normalized = normalizeLogicalPath(path);
    if (normalized.isEmpty() || normalized.size() > kMaxFavoritePathLength || isAbsolutePathLike(normalized))
        return errorReply(QStringLiteral("invalid_path"));
    QString error;
    const QString resolved = resolvePath(user, normalized, &error, admin);
    if (resolved.isEmpty())
        return errorReply(error.isEmpty() ? QStringLiteral("invalid_path") : error);
    const QFileInfo info(resolved);
    if (!entryExists(resolved))
        return errorReply(QStringLiteral("not_found"));

    QMutexLocker lock(&metaMutex_);
    const QString file = metaFilePath(kFavorites, user);
    QJsonArray items = readJsonArrayFile(file);
    for (const QJsonValue& value : items) {
        const QJsonObject entry = value.toObject();
        if (sameLogicalPath(normalizeLogicalPath(entry.value(QStringLiteral("path")).toString()), normalized)) {
            QJsonObject reply;
            reply.insert(QStringLiteral("ok"), true);
            reply.insert(QStringLiteral("item"), entry);
            return reply;
        }
    }
    if (items.size() >= kMaxFavorites)
        return errorReply(QStringLiteral("too_many"));
    QString name = info.fileName();
    if (name.isEmpty())
        name = lastPart(normalized);
    QJsonObject entry;
    entry.insert(QStringLiteral("path"), normalized);
    entry.insert(QStringLiteral("name"), name);
    entry.insert(QStringLiteral("isDir"), info.isDir());
    entry.insert(QStringLiteral("addedAt"), nowIso());
    items.append(entry);
    if (!writeJsonArrayFile(file, items))
        return errorReply(QStringLiteral("write_failed"));
    QJsonObject reply;
    reply.insert(QStringLiteral("ok"), true);
    reply.insert(QStringLiteral("item"), entry);
    return reply;
}

QJsonObject FileService::removeFavorites(const QString& user, const QStringList& paths)
{
    QStringList wanted;
    for (const QString& path : paths) {
        const QString normalized = normalizeLogicalPath(path);
        if (!normalized.isEmpty())
            wanted.append(normalized);
    }
    if (wanted.isEmpty())
        return errorReply(QStringLiteral("path_required"));
    QMutexLocker lock(&metaMutex_);
    const QString file = metaFilePath(kFavorites, user);
    const QJsonArray items = readJsonArrayFile(file);
    QJsonArray kept;
    int removed = 0;
    for (const QJsonValue& value : items) {
        const QString entryPath = normalizeLogicalPath(value.toObject().value(QStringLiteral("path")).toString());
        const bool drop = std::any_of(wanted.begin(), wanted.end(),
                                      [&entryPath](const QString& w) { return sameLogicalPath(entryPath, w); });
        if (drop)
            ++removed;
        else
            kept.append(value);
    }
    if (removed > 0 && !writeJsonArrayFile(file, kept))
        return errorReply(QStringLiteral("write_failed"));
    QJsonObject reply;
    reply.insert(QStringLiteral("ok"), true);
    reply.insert(QStringLiteral("removed"), removed);
    return reply;
}

QJsonObject FileService::listFavorites(const QString& user)
{
    QMutexLocker lock(&metaMutex_);
    const QJsonArray items = readJsonArrayFile(metaFilePath(kFavorites, user));
    QJsonObject reply;
    reply.insert(QStringLiteral("ok"), true);
    reply.insert(QStringLiteral("items"), sortByKeyDescending(items, QStringLiteral("addedAt")));
    return reply;
}

void FileService::repointFavorites(const QString& user, const QString& oldPath, const QString& newPath)
{
    const QString from = normalizeLogicalPath(oldPath);
    const QString to = normalizeLogicalPath(newPath);
    if (from.isEmpty() || to.isEmpty() || sameLogicalPath(from, to))
        return;
    QMutexLocker lock(&metaMutex_);
    const QString file = metaFilePath(kFavorites, user);
    QJsonArray items = readJsonArrayFile(file);
    bool changed = false;
    for (int i = 0; i < items.size(); ++i) {
        QJsonObject entry = items.at(i).toObject();
        const QString path = normalizeLogicalPath(entry.value(QStringLiteral("path")).toString());
        QString rest;
        if (!logicalPathUnder(path, from, &rest))
            continue;
        const QString moved = to + rest;
        entry.insert(QStringLiteral("path"), moved);
        entry.insert(QStringLiteral("name"), lastPart(moved));
        items.replace(i, entry);
        changed = true;
    }
    if (changed)
        writeJsonArrayFile(file, items);
}

void FileService::dropFavoritesUnder(const QString& user, const QString& path)
{
    const QString base = normalizeLogicalPath(path);
    if (base.isEmpty())
        return;
    QMutexLocker lock(&metaMutex_);
    const QString file = metaFilePath(kFavorites, user);
    const QJsonArray items = readJsonArrayFile(file);
    QJsonArray kept;
    for (const QJsonValue& value : items) {
        if (!logicalPathUnder(normalizeLogicalPath(value.toObject().value(QStringLiteral("path")).toString()), base))
            kept.append(value);
    }
    if (kept.size() != items.size())
        writeJsonArrayFile(file, kept);
}

// ---- trash

bool FileService::deleteToTrash(const QString& user, const QString& path, QString* error, bool admin)
{
    const QString resolved = resolvePath(user, path, error, admin);
    if (resolved.isEmpty())
        return false;
    return moveToTrash(user, path, resolved, error);
}

bool FileService::trashAbsolutePath(const QString& user, const QString& absolutePath, QString* logicalPath,
                                    QString* error)
{
    QString logical = toLogicalPath(user, absolutePath);
    if (logical.isEmpty())
        logical = cleanAbsolutePath(absolutePath);
    if (logicalPath)
        *logicalPath = logical;
    return moveToTrash(user, logical, absolutePath, error);
}

bool FileService::moveToTrash(const QString& user, const QString& logicalPath, const QString& absolutePath,
                              QString* error)
{
    // No entry is written while the disk is away: the trash could never hold its item.
    if (storageRootMissing())
        return fail(error, "storage_missing");
    const QString logical = normalizeLogicalPath(logicalPath);
    const QString item = cleanAbsolutePath(absolutePath);
    if (logical.isEmpty() || item.isEmpty() || !entryExists(item))
        return fail(error, "not_found");
    const QString rootCanonical = QFileInfo(storageRoot()).canonicalFilePath();
    if (!rootCanonical.isEmpty() && !isSymLinkEntry(item) && QFileInfo(item).canonicalFilePath() == rootCanonical)
        return fail(error, "cannot_delete_storage_root");
    if (isInTrashFolder(item) || isProtectedFolder(item))
        return fail(error, "forbidden");

    const QFileInfo info(item);
    const bool isDir = !info.isSymLink() && info.isDir();
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The trash folder is made on the marked disk before any entry names an item in it.
    if (!makeStorageFolders(userTrashDir(user)))
        return fail(error, errno == ENODEV ? "storage_missing" : "trash_failed");
    {
        QMutexLocker lock(&metaMutex_);
        const QString file = metaFilePath(kTrash, user);
        QJsonArray items = readTrashLocked(user);
        if (items.size() >= kMaxTrashEntries)
            return fail(error, "trash_full");
        QJsonObject entry;
        entry.insert(QStringLiteral("id"), id);
        entry.insert(QStringLiteral("name"), info.fileName());
        entry.insert(QStringLiteral("path"), logical);
        entry.insert(QStringLiteral("isDir"), isDir);
        entry.insert(QStringLiteral("size"), double(isDir || info.isSymLink() ? 0 : info.size()));
        entry.insert(QStringLiteral("deletedAt"), nowIso());
        items.append(entry);
        if (!saveTrashList(file, items))
            return fail(error, "write_failed");
    }
    crashPointForTests("trash-entry-saved");
    QString moveError;
    if (moveItem(item, userTrashDir(user) + QLatin1Char('/') + id, &moveError)) {
        forgetReplacement(item); // a replacing upload the page gave up
        dropFavoritesUnder(user, logical);
        return true;
    }
    const int cause = errno; // EBUSY: written into while it was copied, and kept whole
    dropTrashEntries(user, {trashIdKey(id)});
    logWarn(QStringLiteral("Trash move failed for %1 (%2)").arg(logical, moveError));
    errno = cause;
    return fail(error, moveError == QLatin1String("storage_missing") || storageRootMissing() ? "storage_missing"
                                                                                            : "trash_failed");
}

QJsonArray FileService::readTrashLocked(const QString& user) const
{
    const QString file = metaFilePath(kTrash, user);
    bool damaged = false;
    const QJsonArray items = readJsonArrayFile(file, &damaged);
    // Under a root whose disk is away the trash folder looks empty: nothing is rebuilt from it.
    if (!damaged || !hasStorageMark(storageRoot()))
        return items;
    // The items are still in the trash folder: give each an entry again, so it can be restored
    // (into the home, under its id, since its old place is lost with the list) or purged.
    const QString folder = userTrashDir(user);
    QJsonArray rebuilt;
    for (const QFileInfo& info : trashBodies(folder)) {
        if (rebuilt.size() >= kMaxTrashEntries)
            break;
        rebuilt.append(entryForTrashBody(info));
    }
    if (!hasStorageMark(storageRoot()))
        return items; // the disk went while its folder was read
    logWarn(QStringLiteral("Rebuilt the trash list of %1 from %2 item(s) in %3").arg(user).arg(rebuilt.size()).arg(folder));
    saveTrashList(file, rebuilt);
    return rebuilt;
}

QHash<QString, QJsonObject> FileService::trashEntriesById(const QString& user) const
{
    QMutexLocker lock(&metaMutex_);
    const QJsonArray items = readTrashLocked(user);
    QHash<QString, QJsonObject> entries;
    entries.reserve(items.size());
    for (const QJsonValue& value : items) {
        const QJsonObject entry = value.toObject();
        const QString key = trashIdKey(entry.value(QStringLiteral("id")).toString());
        if (!entries.contains(key)) // the first of equal ids answers, as a search from the top would
            entries.insert(key, entry);
    }
    return entries;
}

bool FileService::dropTrashEntries(const QString& user, const QSet<QString>& idKeys)
{
    if (idKeys.isEmpty())
        return true;
    QMutexLocker lock(&metaMutex_);
    // Read again: entries added while the batch ran stay.
    const QJsonArray items = readTrashLocked(user);
    QJsonArray kept;
    for (const QJsonValue& value : items) {
        if (!idKeys.contains(trashIdKey(value.toObject().value(QStringLiteral("id")).toString())))
            kept.append(value);
    }
    return kept.size() == items.size() || saveTrashList(metaFilePath(kTrash, user), kept);
}

int FileService::relocateTrashRoot(const QString& oldRoot, const QString& newRoot)
{
    const QString from = cleanAbsolutePath(oldRoot);
    const QString to = cleanAbsolutePath(newRoot);
    if (from.isEmpty() || to.isEmpty() || from == to)
        return 0;
    QMutexLocker lock(&metaMutex_);
    const QDir lists(trashListsDir());
    int moved = 0;
    for (const QString& name : lists.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        const QString file = lists.filePath(name);
        bool damaged = false;
        QJsonArray items = readJsonArrayFile(file, &damaged);
        if (damaged)
            continue; // rebuilt from the trash folder on its next read
        int changed = 0;
        for (int i = 0; i < items.size(); ++i) {
            QJsonObject entry = items.at(i).toObject();
            QString rest;
            // Items of the storage tree outside the logical roots (custom shares over WebDAV)
            // keep their absolute place.
            if (!relativePathUnder(from, cleanAbsolutePath(entry.value(QStringLiteral("path")).toString()), &rest))
                continue;
            entry.insert(QStringLiteral("path"), rest.isEmpty() ? to : to + QLatin1Char('/') + rest);
            items.replace(i, entry);
            ++changed;
        }
        if (changed > 0 && saveTrashList(file, items))
            moved += changed;
    }
    return moved;
}

void FileService::keepTrashRoom() const
{
    QMutexLocker lock(&metaMutex_);
    qint64 largest = 0;
    if (QDir().mkpath(trashListsDir())) {
        for (const QFileInfo& list : QDir(trashListsDir()).entryInfoList({QStringLiteral("*.json")}, QDir::Files))
            largest = std::max(largest, list.size());
    }
    trashRoom().keep(largest + kTrashRoomMargin);
}

int FileService::reconcileTrash()
{
    // Under a missing root every item would look gone.
    if (storageRootMissing() || !hasStorageMark(storageRoot()))
        return 0;
    QMutexLocker lock(&metaMutex_);
    QSet<QString> users;
    for (const QString& name : QDir(trashListsDir()).entryList({QStringLiteral("*.json")}, QDir::Files))
        users.insert(name.chopped(int(sizeof ".json") - 1));
    for (const QString& name : QDir(trashRootDir()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (sanitizeName(name) == name)
            users.insert(name);
    }
    int changed = 0;
    for (const QString& user : qAsConst(users))
        changed += reconcileTrashLocked(user);
    return changed;
}

int FileService::reconcileTrashLocked(const QString& user)
{
    const QString folder = userTrashDir(user);
    const QJsonArray items = readTrashLocked(user);
    QJsonArray kept;
    QSet<QString> listed;
    for (const QJsonValue& value : items) {
        const QString id = value.toObject().value(QStringLiteral("id")).toString();
        // Restored, purged, or never moved in before a kill: nothing is left to restore.
        if (!isValidTrashId(id) || !entryExists(folder + QLatin1Char('/') + id))
            continue;
        kept.append(value);
        listed.insert(trashIdKey(id));
    }
    const int dropped = items.size() - kept.size();
    int added = 0;
    for (const QFileInfo& body : trashBodies(folder)) {
        if (listed.contains(trashIdKey(body.fileName())) || kept.size() >= kMaxTrashEntries)
            continue;
        kept.append(entryForTrashBody(body));
        ++added;
    }
    if (dropped == 0 && added == 0)
        return 0;
    // Items gone with a disk that went meanwhile are not gone from the trash.
    if (storageRootMissing())
        return 0;
    if (!saveTrashList(metaFilePath(kTrash, user), kept)) {
        logWarn(QStringLiteral("The trash list of %1 could not be set right").arg(user));
        return 0;
    }
    logInfo(QStringLiteral("Trash of %1 set right: %2 entries without their item dropped, %3 items without an entry listed")
                .arg(user)
                .arg(dropped)
                .arg(added));
    return dropped + added;
}

QJsonObject FileService::listTrash(const QString& user)
{
    // Without its disk every item would look gone: the list is neither answered nor pruned.
    if (storageRootMissing())
        return errorReply(QStringLiteral("storage_missing"));
    QMutexLocker lock(&metaMutex_);
    const QString file = metaFilePath(kTrash, user);
    const QJsonArray items = readTrashLocked(user);
    // A disk gone since the check above keeps the list as it is too.
    if (storageRootMissing())
        return errorReply(QStringLiteral("storage_missing"));
    const QDateTime limit = QDateTime::currentDateTimeUtc().addSecs(-kMissingItemGraceSeconds);
    const QString folder = userTrashDir(user);
    QJsonArray kept;
    for (const QJsonValue& value : items) {
        const QJsonObject entry = value.toObject();
        const QString id = entry.value(QStringLiteral("id")).toString();
        if (!isValidTrashId(id))
            continue;
        if (!entryExists(folder + QLatin1Char('/') + id)) {
            const QDateTime deletedAt = parseIsoUtc(entry.value(QStringLiteral("deletedAt")).toString());
            if (deletedAt.isValid() && deletedAt < limit)
                continue;
        }
        kept.append(entry);
    }
    // Looked at again as entries are to go: items that went with the disk are not gone.
    if (kept.size() != items.size()) {
        if (storageRootMissing())
            return errorReply(QStringLiteral("storage_missing"));
        saveTrashList(file, kept);
    }
    QJsonObject reply;
    reply.insert(QStringLiteral("ok"), true);
    reply.insert(QStringLiteral("items"), sortByKeyDescending(kept, QStringLiteral("deletedAt")));
    return reply;
}

QJsonObject FileService::restoreFromTrash(const QString& user, const QStringList& ids, bool admin)
{
    // Without its disk every item would look gone: nothing is restored nor dropped.
    if (storageRootMissing())
        return errorReply(QStringLiteral("storage_missing"));
    QJsonArray restored, paths, failed;
    const QString folder = userTrashDir(user);
    const QHash<QString, QJsonObject> entries = trashEntriesById(user);
    QSet<QString> gone;
    for (const QString& given : ids) {
        const QString id = given.trimmed();
        if (!isValidTrashId(id)) {
            failed.append(failure(given, QStringLiteral("not_found")));
            continue;
        }
        const QJsonObject entry = entries.value(trashIdKey(id));
        const QString storedId = entry.value(QStringLiteral("id")).toString();
        const QString trashed = folder + QLatin1Char('/') + storedId;
        if (entry.isEmpty() || gone.contains(trashIdKey(id)) || !entryExists(trashed)) {
            // An item not there because its disk went since the look above is not lost.
            const bool away = !entry.isEmpty() && storageRootMissing();
            failed.append(failure(id, away ? QStringLiteral("storage_missing") : QStringLiteral("not_found")));
            continue;
        }
        const QString storedPath = entry.value(QStringLiteral("path")).toString();
        const QString normalized = normalizeLogicalPath(storedPath);
        QString target;
        if (isAbsolutePathLike(normalized)) {
            // A recorded absolute path: only back into the storage root, never the trash.
            const QString root = cleanAbsolutePath(storageRoot());
            if (isInTrashFolder(normalized) || !isSameOrUnder(normalized, root) || !staysInside(normalized, root)) {
                failed.append(failure(id, QStringLiteral("forbidden")));
                continue;
            }
            // Every folder on the way down from the root must be where its name puts it: one that
            // became a link since the delete (into another member's home) takes nothing back.
            if (!liesWhereNamedUnder(cleanAbsolutePath(QFileInfo(normalized).path()), root)) {
                failed.append(failure(id, QStringLiteral("path_escape")));
                continue;
            }
            target = normalized;
        } else {
            QString error;
            target = resolveFormerPath(user, storedPath, &error, admin);
            if (target.isEmpty()) {
                failed.append(failure(id, error.isEmpty() ? QStringLiteral("restore_failed") : error));
                continue;
            }
        }
        if (entryExists(target)) {
            const bool trashedIsFolder = !isSymLinkEntry(trashed) && QFileInfo(trashed).isDir();
            const bool emptyStandIn = entry.value(QStringLiteral("isDir")).toBool() && trashedIsFolder
                && !isSymLinkEntry(target) && QFileInfo(target).isDir() && isEmptyFolder(target)
                && QDir().rmdir(target);
            if (!emptyStandIn) {
                failed.append(failure(id, QStringLiteral("target_exists")));
                continue;
            }
        }
        bool leftBehind = false;
        QString moveError;
        if (!moveItem(trashed, target, &moveError, &leftBehind)) {
            const bool away = moveError == QLatin1String("storage_missing") || storageRootMissing();
            failed.append(failure(id, away ? QStringLiteral("storage_missing") : QStringLiteral("restore_failed")));
            continue;
        }
        crashPointForTests("trash-item-restored");
        // Whatever could not leave the trash keeps its entry, so it can still be purged.
        if (!leftBehind)
            gone.insert(trashIdKey(storedId));
        restored.append(id);
        paths.append(storedPath);
    }
    dropTrashEntries(user, gone);
    QJsonObject reply = batchReply(QStringLiteral("restored"), restored, failed);
    reply.insert(QStringLiteral("paths"), paths);
    return reply;
}

QJsonObject FileService::purgeTrash(const QString& user, const QStringList& ids)
{
    // Without its disk an item's absence would pass for its removal: the list stays as it is.
    if (storageRootMissing())
        return errorReply(QStringLiteral("storage_missing"));
    QJsonArray purged, failed;
    const QString folder = userTrashDir(user);
    // The list is read once and written once, however many ids come: a full trash is emptied
    // in one request.
    const QHash<QString, QJsonObject> entries = trashEntriesById(user);
    QSet<QString> gone;
    for (const QString& given : ids) {
        const QString id = given.trimmed();
        if (!isValidTrashId(id)) {
            failed.append(failure(given, QStringLiteral("not_found")));
            continue;
        }
        const QString storedId = entries.value(trashIdKey(id)).value(QStringLiteral("id")).toString();
        if (storedId.isEmpty()) {
            failed.append(failure(id, QStringLiteral("not_found")));
            continue;
        }
        const QString trashed = folder + QLatin1Char('/') + storedId;
        if (!removeItem(trashed)) {
            failed.append(failure(id, QStringLiteral("purge_failed")));
            continue;
        }
        // The mark looked at after the removal: an item that is not there, because its disk went
        // before or while it was removed, keeps its entry.
        if (storageRootMissing()) {
            failed.append(failure(id, QStringLiteral("storage_missing")));
            continue;
        }
        gone.insert(trashIdKey(storedId));
        purged.append(id);
    }
    dropTrashEntries(user, gone);
    return batchReply(QStringLiteral("purged"), purged, failed);
}
