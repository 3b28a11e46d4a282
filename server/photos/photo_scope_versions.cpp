/*
 * Edits raise a scope's version in memory through recordEntryChange, while full rescans settle it
 * with bumpScopeVersion, which compares signatures and writes the version file at once. Changed
 * lists and capture maps are marked dirty, and scheduleListSave gathers them into one delayed
 * saveListsAndCaptures, which copies under mutex_ and writes the lists and maps after releasing
 * it. The other methods that touch shared state take no lock themselves and rely on the caller
 * holding mutex_.
 */
#include "server/photos/photo_classifier.h"

#include "common/atomic_file.h"
#include "common/logger.h"
#include "common/paths.h"
#include "server/photos/capture_time.h"
#include "server/photos/photo_cache_files.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

// List versions and their signatures, the change log, the coalesced save job, the user-set
// capture times with the one-time migration of the old capture.json, and the two index lookups.

namespace {
constexpr int kMaxChangeRecords = 4000;
// Twenty steps of 100 ms delay a save by about two seconds, so that edits in a burst share one
// write; the short steps let a shutdown cut the wait.
constexpr int kSaveWaitSteps = 20;
constexpr int kSaveWaitStepMs = 100;

QString fileListVersionsPath() { return photoIndexDir() + QStringLiteral("/file-list-versions.json"); }
} // namespace

// Loads the version table once, on first need. The flag is set before the file is opened, so a
// missing or unreadable file is not tried again and the table starts empty.
void PhotoClassifier::readFileListVersions()
{
    if (fileListVersionsLoaded_)
        return;
    fileListVersionsLoaded_ = true;
    QFile file(fileListVersionsPath());
    if (!file.open(QIODevice::ReadOnly))
        return;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    file.close();
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        // Rewritten at the next version change: keep what was there for a look first.
        keepAsideBadFile(fileListVersionsPath(), QStringLiteral("not a JSON object"));
        return;
    }
    const QJsonObject stored = document.object();
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        const QJsonObject member = it.value().toObject();
        // JSON numbers are doubles, which hold whole numbers exactly up to 2^53. A value that is
        // no object, or has no version, comes out as 0 and is skipped.
        const qint64 version = qint64(member.value(QStringLiteral("version")).toDouble());
        if (version <= 0)
            continue;
        fileListVersions_.insert(it.key(), FileListVersion{version, member.value(QStringLiteral("sig")).toString().toLatin1()});
    }
}

// Writes the whole table, including versions that recordEntryChange had raised in memory only, so
// the dirty flag can be cleared whichever scope caused the write.
void PhotoClassifier::writeFileListVersions()
{
    fileListVersionsDirty_ = false;
    QJsonObject stored;
    for (auto it = fileListVersions_.cbegin(); it != fileListVersions_.cend(); ++it) {
        stored.insert(it.key(), QJsonObject{{QStringLiteral("version"), double(it->version)},
                                            {QStringLiteral("sig"), QString::fromLatin1(it->sig)}});
    }
    QDir().mkpath(photoIndexDir());
    writeFileAtomic(fileListVersionsPath(), QJsonDocument(stored).toJson(QJsonDocument::Compact));
}

// Settles the version for a list with signature sig and stores both. With version 5 and signature
// A stored, A and candidate 5 stay at 5, while B and candidate 5 give 6. An empty stored signature
// means the version was raised without computing one: candidate 5 is accepted as it is, but
// candidate 3 gives 6. With nothing stored, candidate 0 ends as 1.
qint64 PhotoClassifier::bumpScopeVersion(const QString& key, const QByteArray& sig, qint64 candidate)
{
    readFileListVersions();
    const FileListVersion stored = fileListVersions_.value(key);
    const qint64 sv = stored.version;
    const QByteArray& ssig = stored.sig;
    qint64 result = 0;
    if (sv >= 1 && ssig == sig)
        result = qMax(sv, candidate);
    else if (sv >= 1 && ssig.isEmpty() && sv <= candidate)
        result = candidate;
    else if (sv < 1)
        result = candidate;
    else
        result = qMax(candidate, sv + 1);
    result = qMax<qint64>(result, 1);
    // Nothing new to store, so the file write is spared.
    if (result == sv && sig == ssig)
        return result;
    fileListVersions_.insert(key, FileListVersion{result, sig});
    writeFileListVersions();
    return result;
}

// Gives a single edit its own version and logs it. It costs no file write: the version table is
// only marked dirty and goes out with the next save.
void PhotoClassifier::recordEntryChange(const QString& key, PhotoScopeList* list, const PhotoIndexEntry& entry,
                                        bool removed)
{
    if (!list)
        return;
    qint64 current = list->version;
    // A list without a version continues from the stored one: stored 8 makes this change version
    // 9.
    if (current < 1) {
        readFileListVersions();
        current = fileListVersions_.value(key).version;
    }
    list->version = current + 1;
    // The old signature no longer fits the edited items, so it is left empty until the next full
    // rescan computes one.
    fileListVersions_.insert(key, FileListVersion{list->version, QByteArray()});
    fileListVersionsDirty_ = true;
    list->orderValid = false;
    list->order.clear();
    list->dirty = true;
    scheduleListSave();
    QList<ScopeChange>& log = changeLogs_[key];
    log.append(ScopeChange{list->version, removed, entry});
    // The oldest records go first, so the log keeps the latest 4000 versions it recorded.
    while (log.size() > kMaxChangeRecords)
        log.removeFirst();
}

// Queues one save job; further calls are absorbed until that job clears the flag. The flag has no
// lock of its own, so the caller must hold mutex_.
void PhotoClassifier::scheduleListSave()
{
    if (listSaveScheduled_)
        return;
    listSaveScheduled_ = true;
    savePool_.start([this] {
        for (int step = 0; step < kSaveWaitSteps && !shuttingDown_.load(); ++step)
            QThread::msleep(kSaveWaitStepMs);
        saveListsAndCaptures();
    });
}

void PhotoClassifier::saveListsAndCaptures()
{
    QVector<QPair<QString, ScopeListSnapshot>> lists;
    QVector<QPair<QString, CaptureMap>> captures;
    bool legacyPending = false;
    {
        QMutexLocker lock(&mutex_);
        // Cleared under the same lock that takes the copies. An edit made after that finds the
        // flag down and queues another save.
        listSaveScheduled_ = false;
        for (auto it = scopeLists_.begin(); it != scopeLists_.end(); ++it) {
            PhotoScopeList& list = it.value();
            // A list without a version is not written and stays dirty until it has one.
            if (!list.dirty || list.version <= 0)
                continue;
            list.dirty = false;
            lists.append({it.key(), ScopeListSnapshot{list.user, list.device, list.version, list.stale,
                                                      list.dirStamps, list.items}});
        }
        if (fileListVersionsDirty_)
            writeFileListVersions();
        for (const QString& key : qAsConst(dirtyCaptureScopes_))
            captures.append({key, captureMaps_.value(key)});
        dirtyCaptureScopes_.clear();
        legacyPending = legacyCaptureFilePending_;
        legacyCaptureFilePending_ = false;
    }
    for (const auto& list : qAsConst(lists)) {
        if (!writeScopeList(list.first, list.second))
            logWarn(QStringLiteral("Photo list save failed: %1").arg(list.first));
    }
    bool allCapturesWritten = true;
    for (const auto& capture : qAsConst(captures)) {
        if (writeCaptureMap(capture.first, capture.second))
            continue;
        allCapturesWritten = false;
        logWarn(QStringLiteral("Photo capture save failed: %1").arg(capture.first));
        // Marked dirty again, so the next save retries this map.
        QMutexLocker lock(&mutex_);
        dirtyCaptureScopes_.insert(capture.first);
    }
    if (!legacyPending)
        return;
    // The old file goes only after the maps taken in this save are on disk. Otherwise it stays and
    // the pending flag is set again, because it may hold the sole stored copy of those times.
    if (allCapturesWritten) {
        QFile::remove(captureFile());
    } else {
        QMutexLocker lock(&mutex_);
        legacyCaptureFilePending_ = true;
    }
}

// Loads a scope's map on first use, after the old file has been migrated. The reference points
// into captureMaps_, so scanFileEntry and resolveEntryMetadata copy the map before they unlock.
CaptureMap& PhotoClassifier::captureMapFor(const QString& key)
{
    migrateLegacyCaptures();
    auto it = captureMaps_.find(key);
    if (it == captureMaps_.end())
        it = captureMaps_.insert(key, readCaptureMap(key));
    return it.value();
}

void PhotoClassifier::migrateLegacyCaptures()
{
    if (legacyCapturesMigrated_)
        return;
    // Must be set before the loop: captureMapFor calls back into this method and would otherwise
    // recurse without end.
    legacyCapturesMigrated_ = true;
    QFile file(captureFile());
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonObject legacy = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    for (auto it = legacy.begin(); it != legacy.end(); ++it) {
        const qint64 ms = qint64(it.value().toDouble());
        const QString path = normalisePhotoPath(it.key());
        QString user;
        QString device;
        if (!isPlausibleTakenMs(ms) || !parseBackupPath(path, &user, &device))
            continue;
        const QString key = scopeKey(user, device);
        CaptureMap& map = captureMapFor(key);
        // A time already in the scope's own map wins over the migrated one.
        if (map.contains(path))
            continue;
        map.insert(path, ms);
        dirtyCaptureScopes_.insert(key);
    }
    legacyCaptureFilePending_ = true;
    scheduleListSave();
}

// Carries the capture times of a file, or of a whole folder, to a new path. An empty target, or
// one outside the backups, just removes them. Moving ".../old" to ".../new" turns ".../old/a.jpg"
// into ".../new/a.jpg".
void PhotoClassifier::moveCaptureTimes(const QString& from, const QString& to)
{
    QString user;
    QString device;
    if (!parseBackupPath(from, &user, &device))
        return;
    const QString sourceKey = scopeKey(user, device);
    QString targetKey;
    if (!to.isEmpty() && parseBackupPath(to, &user, &device))
        targetKey = scopeKey(user, device);
    CaptureMap& source = captureMapFor(sourceKey);
    // The added slash keeps a sibling such as ".../old2/a.jpg" from matching ".../old".
    const QString below = from + QLatin1Char('/');
    QVector<QPair<QString, qint64>> taken;
    for (auto it = source.begin(); it != source.end();) {
        if (it.key() == from) {
            taken.append({to, it.value()});
        } else if (it.key().startsWith(below)) {
            taken.append({to + it.key().mid(from.size()), it.value()});
        } else {
            ++it;
            continue;
        }
        it = source.erase(it);
    }
    if (taken.isEmpty())
        return;
    dirtyCaptureScopes_.insert(sourceKey);
    scheduleListSave();
    if (targetKey.isEmpty())
        return;
    // Inserted only after the source loop is done, because both paths may lie in one scope and so
    // share one map.
    CaptureMap& target = captureMapFor(targetKey);
    for (const auto& moved : qAsConst(taken))
        target.insert(moved.first, moved.second);
    dirtyCaptureScopes_.insert(targetKey);
    scheduleListSave();
}

// The pointer leads into indexes_ and holds only as long as that entry stays in place.
const UserDeviceIndex* PhotoClassifier::findScopeIndex(const QString& user, const QString& device) const
{
    if (user.trimmed().isEmpty() || device.trimmed().isEmpty())
        return nullptr;
    const auto it = indexes_.constFind(scopeKey(user, device));
    return it == indexes_.cend() ? nullptr : &it.value();
}

// Compares sanitised, lower-case names, so spellings that differ in case count as one user. The
// result is empty if none match.
QVector<const UserDeviceIndex*> PhotoClassifier::userScopeIndexes(const QString& user) const
{
    const QString wanted = sanitizeBackupName(user, QStringLiteral("user")).toLower();
    QVector<const UserDeviceIndex*> found;
    for (auto it = indexes_.cbegin(); it != indexes_.cend(); ++it) {
        if (sanitizeBackupName(it->user, QStringLiteral("user")).toLower() == wanted)
            found.append(&it.value());
    }
    return found;
}
