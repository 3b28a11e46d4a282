/*
 * Applies single file events to the scope lists in memory. A path is brought to the list's key
 * form by indexPath and split into user and device, and the scope is loaded before mutex_ is
 * taken; lists, capture maps and change logs are then touched under that lock. Edits of single
 * entries go through recordEntryChange, while cases that cannot be expressed that way end in a
 * stale mark or a scheduled rescan. A move is a removal followed by a write, with the capture time
 * carried across.
 */
#include "server/photos/photo_classifier.h"

#include "server/photos/capture_time.h"

#include <QDateTime>
#include <QFileInfo>

// What the file API tells the library: a single photo or video, or a removed folder of up to
// 200 listed files, changes the list at once and shows in deltas; anything else marks the list
// stale for a rescan. User-set capture times go into the scope's capture map and the entry.

namespace {
// The limit is inclusive: 200 listed files in a removed folder are recorded one by one, 201 make
// the list stale and drop its change log.
constexpr int kMaxFolderRemovals = 200;

QString nameOf(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

// Callers spell the root and scope folders as they like; the list keys paths as the walk does.
QString indexPath(const QString& path) { return indexedBackupPath(normalisePhotoPath(path)); }

qint64 folderModifiedMs(const QString& folder) { return QFileInfo(folder).lastModified().toMSecsSinceEpoch(); }

// Refreshes the stamp of the file's folder when the list keeps one for it.
void refreshFolderStamp(PhotoScopeList& list, const QString& file)
{
    const QString folder = QFileInfo(file).absolutePath();
    const auto stamp = list.dirStamps.find(folder);
    if (stamp != list.dirStamps.end())
        stamp.value() = folderModifiedMs(folder);
}
} // namespace

void PhotoClassifier::onFileWritten(const QString& path, qint64 takenHint)
{
    const QString p = indexPath(path);
    QString user;
    QString device;
    if (!parseBackupPath(p, &user, &device))
        return;
    const QString name = nameOf(p);
    if (!isTimelineImage(name) && !isPhotoVideoFile(name)) {
        markScopeStale(p);
        return;
    }
    const QString file = backupPhysicalPath(p);
    const QFileInfo info(file);
    if (!info.exists() || !info.isFile()) {
        markScopeStale(p);
        return;
    }
    ensureScopeLoaded(user, device);
    const QString key = scopeKey(user, device);
    bool metadataRead = false;
    {
        QMutexLocker lock(&mutex_);
        const auto it = scopeLists_.find(key);
        if (it == scopeLists_.end() || it->version < 1)
            return;
        PhotoScopeList& list = it.value();
        // value() gives a copy, or a blank entry for a new path, so an overwritten file keeps the
        // fields not set below, its earlier takenMs among them.
        PhotoIndexEntry entry = list.items.value(p);
        entry.path = p;
        entry.owner = sanitizeBackupName(user, QStringLiteral("user"));
        entry.size = info.size();
        entry.mtimeMs = info.lastModified().toMSecsSinceEpoch();
        // The first plausible source wins: the caller's hint, the time already in the entry, the
        // user-set time, then the date in the file name. Keeping the entry's own time leaves
        // metadataRead as it was; the other three set it, which avoids the rescan at the end.
        if (isPlausibleTakenMs(takenHint)) {
            entry.takenMs = takenHint;
            entry.metadataRead = true;
        } else if (!isPlausibleTakenMs(entry.takenMs)) {
            const qint64 userSet = captureMapFor(key).value(p, 0);
            const qint64 candidate = isPlausibleTakenMs(userSet) ? userSet : fileNameDate(name);
            if (isPlausibleTakenMs(candidate)) {
                entry.takenMs = candidate;
                entry.metadataRead = true;
            }
        }
        list.user = user;
        list.device = device;
        list.items.insert(p, entry);
        refreshFolderStamp(list, file);
        recordEntryChange(key, &list, entry, false);
        metadataRead = entry.metadataRead;
    }
    if (!metadataRead)
        scheduleScopeRescan(user, device);
}

void PhotoClassifier::onFileRemoved(const QString& path)
{
    const QString p = indexPath(path);
    QString user;
    QString device;
    if (!parseBackupPath(p, &user, &device))
        return;
    ensureScopeLoaded(user, device);
    const QString key = scopeKey(user, device);
    {
        QMutexLocker lock(&mutex_);
        // Runs ahead of the list checks, so capture times are handled even when the scope has no
        // usable list.
        moveCaptureTimes(p, QString());
        const auto it = scopeLists_.find(key);
        if (it == scopeLists_.end() || it->version < 1)
            return;
        PhotoScopeList& list = it.value();
        list.user = user;
        list.device = device;
        const auto item = list.items.find(p);
        if (item != list.items.end()) {
            // Copied because erase destroys the entry that recordEntryChange still needs.
            const PhotoIndexEntry entry = item.value();
            list.items.erase(item);
            refreshFolderStamp(list, backupPhysicalPath(p));
            recordEntryChange(key, &list, entry, true);
            return;
        }
        // The closing slash keeps a removed Cam folder from matching files under Camera. Keys are
        // gathered first because take() must not change the hash during the iteration.
        const QString below = p + QLatin1Char('/');
        QStringList inside;
        for (auto entry = list.items.cbegin(); entry != list.items.cend(); ++entry) {
            if (entry.key().startsWith(below))
                inside << entry.key();
        }
        if (!inside.isEmpty() && inside.size() <= kMaxFolderRemovals) {
            for (const QString& listed : qAsConst(inside))
                recordEntryChange(key, &list, list.items.take(listed), true);
            return;
        }
        // Reached when the list holds nothing under the path, or too much. In the second case the
        // removals were not recorded singly, so the log does not account for them and is
        // discarded.
        list.stale = true;
        list.dirty = true;
        scheduleListSave();
        if (inside.size() > kMaxFolderRemovals)
            changeLogs_.remove(key);
    }
    scheduleScopeRescan(user, device);
}

void PhotoClassifier::onFileMoved(const QString& source, const QString& target)
{
    const QString s = indexPath(source);
    QString user;
    QString device;
    if (parseBackupPath(s, &user, &device))
        ensureScopeLoaded(user, device);
    qint64 carried = 0;
    {
        QMutexLocker lock(&mutex_);
        // Must come before onFileRemoved, which passes the same source with an empty target, and
        // before onFileWritten, which looks up the user-set time under the target path.
        moveCaptureTimes(s, indexPath(target));
        for (const PhotoScopeList& list : qAsConst(scopeLists_)) {
            const auto item = list.items.constFind(s);
            if (item != list.items.cend() && item->metadataRead && item->takenMs > 0) {
                carried = item->takenMs;
                break;
            }
        }
    }
    // Both calls lock mutex_ themselves, so the block above has to end first. The hint stays 0
    // when no list holds a read time for the source.
    onFileRemoved(source);
    onFileWritten(target, carried);
}

void PhotoClassifier::refreshAllScopes()
{
    QVector<QPair<QString, QString>> scopes;
    {
        QMutexLocker lock(&mutex_);
        for (const PhotoScopeList& list : qAsConst(scopeLists_)) {
            if (!list.user.isEmpty() && !list.device.isEmpty() && list.version >= 1)
                scopes.append({list.user, list.device});
        }
    }
    for (const auto& scope : qAsConst(scopes))
        scheduleScopeRescan(scope.first, scope.second);
}

bool PhotoClassifier::setCaptureTime(const QString& path, qint64 takenMs)
{
    if (!isPlausibleTakenMs(takenMs))
        return false;
    const QString p = indexPath(path);
    QString user;
    QString device;
    if (!parseBackupPath(p, &user, &device))
        return false;
    ensureScopeLoaded(user, device);
    const QString key = scopeKey(user, device);
    QMutexLocker lock(&mutex_);
    CaptureMap& captures = captureMapFor(key);
    // An unchanged time counts as success and causes neither a save nor a recorded change.
    if (captures.value(p, 0) == takenMs)
        return true;
    captures.insert(p, takenMs);
    dirtyCaptureScopes_.insert(key);
    scheduleListSave();
    // Without a list the time is still kept in the capture map, hence true.
    const auto it = scopeLists_.find(key);
    if (it == scopeLists_.end())
        return true;
    const auto item = it->items.find(p);
    if (item != it->items.end() && item->takenMs != takenMs) {
        item->takenMs = takenMs;
        item->metadataRead = true;
        recordEntryChange(key, &it.value(), item.value(), false);
    }
    return true;
}
