/*
 * Rescans run as background jobs, one per scope at a time: rescanJobBody lets rescanScope rebuild
 * the item list from disk, then has resolveEntryMetadata read the times that the walk put off.
 * Both copy what they need under mutex_, do the slow disk work without it and lock again to store
 * the result, so edits can arrive in between. mergeConcurrentEdits and the checks in
 * applyMetadataBatch reconcile those edits. A scope must be in scopeLists_ before it can be
 * rescanned, which is why markScopeStale calls ensureScopeLoaded first.
 */
#include "server/photos/photo_classifier.h"

#include "common/paths.h"
#include "server/photos/capture_time.h"
#include "server/photos/photo_cache_files.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>

// Keeping scope lists current: loading them from their cache files, deciding by directory
// stamps whether a folder changed, walking a changed folder while reusing what is known of
// unchanged files, folding in notifications that arrived meanwhile, and reading deferred
// capture times newest first in batches.

namespace {
constexpr int kMetadataBatch = 200;

qint64 modifiedMs(const QFileInfo& info) { return info.lastModified().toMSecsSinceEpoch(); }

bool isExistingFile(const QString& path) { return !path.isEmpty() && QFileInfo(path).isFile(); }
} // namespace

// Maps the root and its subfolders to their modification times. Adding, removing or renaming a
// file changes the time of the folder holding it, so two equal maps let rescanScope skip the walk.
// A missing root gives an empty map.
DirStamps directoryStamps(const QString& root)
{
    DirStamps stamps;
    const QFileInfo rootInfo(root);
    if (!rootInfo.isDir())
        return stamps;
    stamps.insert(root, modifiedMs(rootInfo));
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        stamps.insert(it.filePath(), modifiedMs(it.fileInfo()));
    }
    return stamps;
}

// Swaps root for prefix, or returns an empty string when the path lies outside. With root
// "/srv/media" and prefix "/media/", "/srv/media/a/b.jpg" becomes "/media/a/b.jpg", while
// "/srv/media2/x.jpg" is refused because the character after the root is "2". The root itself
// yields the bare prefix. Case is ignored when matching the root, but the remainder keeps its
// spelling. cleanedPath must arrive cleaned, as only root is cleaned here.
QString mapUnderRoot(const QString& cleanedPath, const QString& root, const QString& prefix)
{
    const QString cleanedRoot = QDir::cleanPath(root);
    // Any string starts with an empty one, so an empty root would otherwise claim every absolute
    // path.
    if (cleanedRoot.isEmpty() || !cleanedPath.startsWith(cleanedRoot, Qt::CaseInsensitive))
        return QString();
    if (cleanedPath.size() > cleanedRoot.size()) {
        const QChar next = cleanedPath.at(cleanedRoot.size());
        // A backslash is part of a name: "root\\x" is a sibling, and "a\\b.jpg" one file.
        if (next != QLatin1Char('/'))
            return QString();
    }
    QString rest = cleanedPath.mid(cleanedRoot.size());
    while (rest.startsWith(QLatin1Char('/')))
        rest.remove(0, 1);
    return prefix + rest;
}

// Tries homes, then the shared roots, then backup; the first match wins. The two outputs are
// written on success alone.
bool photoLogicalPath(const QString& absolutePath, QString* logicalPath, QString* owner)
{
    const QString path = QDir::cleanPath(absolutePath);
    // The roots are siblings under the storage root; homes is listed only for paths inside it.
    if (!mapUnderRoot(path, homesDir(), QStringLiteral("/")).isEmpty()) {
        const QStringList folders = QDir(homesDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
        for (const QString& folder : folders) {
            // The folder name goes to owner and drops out of the logical path: "pics/a.jpg" in the
            // homes folder "u1" becomes "/home/pics/a.jpg" with owner "u1".
            const QString mapped = mapUnderRoot(path, homesDir() + QLatin1Char('/') + folder, QStringLiteral("/home/"));
            if (!mapped.isEmpty()) {
                *logicalPath = mapped;
                *owner = folder;
                return true;
            }
        }
    }
    const struct {
        QString root;
        QString prefix;
    } shared[] = {{mediaDir(), QStringLiteral("/media/")}, {publicDir(), QStringLiteral("/public/")}};
    for (const auto& candidate : shared) {
        const QString mapped = mapUnderRoot(path, candidate.root, candidate.prefix);
        if (!mapped.isEmpty()) {
            *logicalPath = mapped;
            *owner = QStringLiteral("*");
            return true;
        }
    }
    // "/backup/u1/phone/a.jpg" splits at the slashes into "", "backup", "u1" and so on, so section
    // 2 is the owner "u1".
    const QString mapped = mapUnderRoot(path, backupDir(), QStringLiteral("/backup/"));
    if (mapped.isEmpty())
        return false;
    *logicalPath = mapped;
    *owner = mapped.section(QLatin1Char('/'), 2, 2);
    return true;
}

// Brings a finished walk up to date with what happened while it ran. snapshot is the list before
// the walk, current the list now, and fresh the walk's result, which is corrected in place.
void mergeConcurrentEdits(const PhotoItems& snapshot, const PhotoItems& current, PhotoItems& fresh)
{
    for (auto it = current.cbegin(); it != current.cend(); ++it) {
        const PhotoIndexEntry& edited = it.value();
        auto found = fresh.find(it.key());
        if (found == fresh.end()) {
            // In the list now but not found by the walk: the file may have arrived after its
            // folder was read, so it is kept if it exists and otherwise left out.
            if (isExistingFile(backupPhysicalPath(edited.path)))
                fresh.insert(it.key(), edited);
            continue;
        }
        PhotoIndexEntry& walked = found.value();
        // A time learnt during the walk replaces the one the walk came up with, provided that size
        // and modification time show both entries describe the same state of the file.
        if (walked.size == edited.size && walked.mtimeMs == edited.mtimeMs && edited.metadataRead
            && edited.takenMs > 0) {
            walked.takenMs = edited.takenMs;
            walked.metadataRead = true;
            if (edited.durationMs > 0)
                walked.durationMs = edited.durationMs;
        }
    }
    // Drops files deleted during the walk: in the snapshot, no longer in the current list and gone
    // from disk. A path the snapshot lacked is a new find and stays. The paths are collected first
    // because removing them inside the loop would upset the iterator.
    QStringList removed;
    for (auto it = fresh.cbegin(); it != fresh.cend(); ++it) {
        if (!current.contains(it.key()) && snapshot.contains(it.key())
            && !isExistingFile(backupPhysicalPath(it.key())))
            removed << it.key();
    }
    for (const QString& path : qAsConst(removed))
        fresh.remove(path);
}

// Returns true once the scope's list is in memory, reading its cache file if needed. With a blank
// name or no usable cache file it returns false and creates no list.
bool PhotoClassifier::ensureScopeLoaded(const QString& user, const QString& device)
{
    if (user.trimmed().isEmpty() || device.trimmed().isEmpty())
        return false;
    const QString key = scopeKey(user, device);
    {
        QMutexLocker lock(&mutex_);
        if (scopeLists_.contains(key))
            return true;
    }
    ScopeListSnapshot snapshot;
    if (!readScopeList(key, &snapshot))
        return false;
    {
        // The cache file was read without the lock, so another thread may have loaded the scope
        // meanwhile. Its list may already hold newer edits and must not be overwritten.
        QMutexLocker lock(&mutex_);
        if (scopeLists_.contains(key))
            return true;
        readFileListVersions();
        PhotoScopeList list;
        list.user = user;
        list.device = device;
        list.dirStamps = snapshot.dirStamps;
        list.items = snapshot.items;
        list.version = snapshot.version;
        list.stale = snapshot.stale;
        const QString owner = sanitizeBackupName(user, QStringLiteral("user"));
        for (PhotoIndexEntry& item : list.items)
            item.owner = owner;
        const qint64 stored = fileListVersions_.value(key).version;
        // The list and the version table are stored separately and can disagree. A number above
        // both is then taken, so it matches neither: stored 12 and snapshot 10 give 13. The
        // signature stays empty until bumpScopeVersion fills it, and stale forces a full walk.
        if (stored != snapshot.version) {
            list.version = qMax(stored, snapshot.version) + 1;
            fileListVersions_.insert(key, FileListVersion{list.version, QByteArray()});
            writeFileListVersions();
            list.stale = true;
            list.dirty = true;
            scheduleListSave();
        }
        scopeLists_.insert(key, list);
    }
    // Called after the lock is released, since it takes mutex_ itself.
    scheduleScopeRescan(user, device);
    return true;
}

// Starts at most one job per scope. Requests made while it runs are noted in rescanPending_, where
// several of them merge into one further round.
void PhotoClassifier::scheduleScopeRescan(const QString& user, const QString& device)
{
    if (user.trimmed().isEmpty() || device.trimmed().isEmpty() || shuttingDown_.load())
        return;
    const QString key = scopeKey(user, device);
    {
        QMutexLocker lock(&mutex_);
        if (!scopeLists_.contains(key))
            return;
        if (rescanRunning_.contains(key)) {
            rescanPending_.insert(key);
            return;
        }
        rescanRunning_.insert(key);
    }
    rescanPool_.start([this, user, device] { rescanJobBody(user, device); });
}

void PhotoClassifier::rescanJobBody(const QString& user, const QString& device)
{
    const QString key = scopeKey(user, device);
    for (;;) {
        if (!shuttingDown_.load())
            rescanScope(user, device, false);
        if (!shuttingDown_.load())
            resolveEntryMetadata(user, device);
        // Taking the pending mark and clearing the running mark share one lock. Split apart, a
        // request arriving between them would find a running job, leave its mark and get no round.
        QMutexLocker lock(&mutex_);
        const bool pending = rescanPending_.remove(key);
        if (shuttingDown_.load() || !pending || !scopeLists_.contains(key)) {
            rescanRunning_.remove(key);
            return;
        }
    }
}

// Replaces a scope's items with the result of a new walk, unless the folder stamps show no change.
// force, a stale list or missing stored stamps rule out that shortcut.
void PhotoClassifier::rescanScope(const QString& user, const QString& device, bool force)
{
    const QString key = scopeKey(user, device);
    PhotoItems snapshotItems;
    DirStamps storedStamps;
    bool walkAll = force;
    {
        QMutexLocker lock(&mutex_);
        const auto it = scopeLists_.constFind(key);
        if (it == scopeLists_.cend())
            return;
        snapshotItems = it->items;
        storedStamps = it->dirStamps;
        walkAll = walkAll || it->stale;
    }
    // Stamps are taken before the walk. A folder that changes during it is then stored with its
    // older time, and the next comparison notices the difference.
    const DirStamps stamps = directoryStamps(backupScopeFolder(user, device));
    if (!walkAll && !storedStamps.isEmpty() && stamps == storedStamps)
        return;
    QVector<PhotoIndexEntry> images;
    QVector<PhotoIndexEntry> videos;
    scanFileEntry(user, device, &images, &videos, snapshotItems.isEmpty() ? nullptr : &snapshotItems, true);
    PhotoItems fresh;
    fresh.reserve(qMax(1, images.size() + videos.size()));
    for (const PhotoIndexEntry& entry : qAsConst(images))
        fresh.insert(entry.path, entry);
    for (const PhotoIndexEntry& entry : qAsConst(videos))
        fresh.insert(entry.path, entry);

    // Held to the end, so that no edit can fall between merging the current items and replacing
    // them.
    QMutexLocker lock(&mutex_);
    const auto it = scopeLists_.find(key);
    if (it == scopeLists_.end())
        return;
    PhotoScopeList& list = it.value();
    mergeConcurrentEdits(snapshotItems, list.items, fresh);
    const QByteArray newSig = scopeListSignature(fresh);
    const bool changed = newSig != scopeListSignature(list.items);
    qint64 candidate = list.version;
    // The walk replaces items without logging single changes, so the change log cannot lead to the
    // new version and is dropped. A changed list at version 7 proposes 8; an unversioned one
    // proposes 0, which bumpScopeVersion raises to at least 1.
    if (changed) {
        changeLogs_.remove(key);
        candidate = list.version < 1 ? 0 : list.version + 1;
    }
    const qint64 version = bumpScopeVersion(key, newSig, candidate);
    if (version != list.version)
        changeLogs_.remove(key);
    list.dirStamps = stamps;
    list.items = fresh;
    list.version = version;
    // With another request waiting, the flag stays set so that the next round walks even if the
    // stamps match.
    if (!rescanPending_.contains(key))
        list.stale = false;
    list.user = user;
    list.device = device;
    list.orderValid = false;
    list.order.clear();
    list.dirty = true;
    scheduleListSave();
}

// Appends the scope's photos and videos to the two lists, taking over metadata from previous where
// size and modification time still match. deferMetadata leaves the reading of file contents to
// resolveEntryMetadata.
void PhotoClassifier::scanFileEntry(const QString& user, const QString& device, QVector<PhotoIndexEntry>* images,
                                    QVector<PhotoIndexEntry>* videos, const PhotoItems* previous, bool deferMetadata)
{
    if (!images || !videos)
        return;
    CaptureMap captures;
    {
        QMutexLocker lock(&mutex_);
        captures = captureMapFor(scopeKey(user, device));
    }
    const QString root = backupScopeFolder(user, device);
    if (!QFileInfo(root).isDir())
        return;
    const QString owner = sanitizeBackupName(user, QStringLiteral("user"));
    // A link inside the scope may lead into another member's backup: never listed.
    QDirIterator it(root, QDir::Files | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString absolute = it.next();
        const QFileInfo info = it.fileInfo();
        const QString name = info.fileName();
        const bool image = isTimelineImage(name);
        if (!image && !isPhotoVideoFile(name))
            continue;
        PhotoIndexEntry entry;
        QString logicalOwner;
        if (!photoLogicalPath(absolute, &entry.path, &logicalOwner))
            continue;
        // The owner comes from the user name, as in ensureScopeLoaded, so walked and loaded items
        // agree; the one derived from the path is not used.
        entry.owner = owner;
        entry.size = info.size();
        entry.mtimeMs = modifiedMs(info);
        const PhotoIndexEntry* known = nullptr;
        if (previous) {
            const auto found = previous->constFind(entry.path);
            if (found != previous->cend() && found->size == entry.size && found->mtimeMs == entry.mtimeMs)
                known = &found.value();
        }
        // A known file keeps its values even if they are still unread, as long as reading is
        // deferred. A new or changed file then gets a provisional time, and without deferral the
        // metadata is read on the spot.
        if (known && (known->metadataRead || deferMetadata)) {
            entry.takenMs = known->takenMs;
            entry.durationMs = known->durationMs;
            entry.metadataRead = known->metadataRead;
        } else if (!known && deferMetadata) {
            qint64 taken = fileNameDate(name);
            if (!isPlausibleTakenMs(taken))
                taken = captures.value(normalisePhotoPath(entry.path), 0);
            entry.takenMs = isPlausibleTakenMs(taken) ? taken : 0;
            // A plausible date settles an image. A video stays unread even with a date, so
            // resolveEntryMetadata still passes it to readVideoMetadata.
            entry.metadataRead = image && entry.takenMs > 0;
        } else {
            readVideoMetadata(entry, absolute, image, captures);
        }
        (image ? images : videos)->append(entry);
    }
}

void PhotoClassifier::resolveEntryMetadata(const QString& user, const QString& device)
{
    const QString key = scopeKey(user, device);
    QVector<PhotoIndexEntry> pending;
    CaptureMap captures;
    {
        QMutexLocker lock(&mutex_);
        const auto it = scopeLists_.constFind(key);
        if (it == scopeLists_.cend())
            return;
        for (const PhotoIndexEntry& item : it->items) {
            if (!item.metadataRead)
                pending.append(item);
        }
        if (pending.isEmpty())
            return;
        captures = captureMapFor(key);
    }
    // Newest files come first, so a shutdown midway leaves the oldest ones waiting.
    std::sort(pending.begin(), pending.end(),
              [](const PhotoIndexEntry& a, const PhotoIndexEntry& b) { return a.mtimeMs > b.mtimeMs; });
    QVector<PhotoIndexEntry> batch;
    for (PhotoIndexEntry entry : qAsConst(pending)) {
        if (shuttingDown_.load())
            break;
        const QString file = backupPhysicalPath(entry.path);
        if (!isExistingFile(file))
            continue;
        readVideoMetadata(entry, file, isTimelineImage(QFileInfo(file).fileName()), captures);
        batch.append(entry);
        // With 450 files, two batches of 200 are stored in the loop and the last 50 by the call
        // after it, which also saves partial work on shutdown.
        if (batch.size() >= kMetadataBatch)
            applyMetadataBatch(batch, key);
    }
    applyMetadataBatch(batch, key);
}

// Stores the read times in the live list and empties the batch on every path, so the caller can go
// on filling it.
void PhotoClassifier::applyMetadataBatch(QVector<PhotoIndexEntry>& batch, const QString& key)
{
    if (batch.isEmpty())
        return;
    QMutexLocker lock(&mutex_);
    const auto it = scopeLists_.find(key);
    if (it == scopeLists_.end()) {
        batch.clear();
        return;
    }
    PhotoScopeList& list = it.value();
    bool touched = false;
    for (const PhotoIndexEntry& read : qAsConst(batch)) {
        const auto item = list.items.find(read.path);
        // Skips entries that were removed, got their metadata another way or changed on disk since
        // they were copied; the values read no longer apply to them.
        if (item == list.items.end() || item->metadataRead || item->size != read.size || item->mtimeMs != read.mtimeMs)
            continue;
        touched = true;
        // Equal values flip just the flag, without a new version or log record. Changed ones go
        // through recordEntryChange one by one, so three changes at version 20 end at 23.
        if (item->takenMs == read.takenMs && item->durationMs == read.durationMs) {
            item->metadataRead = true;
            continue;
        }
        item->takenMs = read.takenMs;
        item->durationMs = read.durationMs;
        item->metadataRead = true;
        recordEntryChange(key, &list, item.value(), false);
    }
    // Also needed when only flags flipped, as recordEntryChange has not marked the list for saving
    // in that case.
    if (touched) {
        list.orderValid = false;
        list.order.clear();
        list.dirty = true;
        scheduleListSave();
    }
    batch.clear();
}

// Forces a full walk of the scope that holds the path, whatever the folder stamps say. Paths that
// are not backup paths are ignored.
void PhotoClassifier::markScopeStale(const QString& logicalPath)
{
    QString user;
    QString device;
    if (!parseBackupPath(logicalPath, &user, &device))
        return;
    ensureScopeLoaded(user, device);
    {
        QMutexLocker lock(&mutex_);
        const auto it = scopeLists_.find(scopeKey(user, device));
        if (it == scopeLists_.end())
            return;
        it->stale = true;
        it->user = user;
        it->device = device;
        it->dirty = true;
        scheduleListSave();
    }
    scheduleScopeRescan(user, device);
}
