/*
 * Keeps the transcode output within its share of the disk and ends jobs that have lost their
 * source. keepCacheWithinBounds measures the job folders, picks the longest unchanged jobs until
 * the limits hold, and hands them to evictJobs; if that is not enough it stops the current run.
 * dropJobs removes records altogether, while evictJobs keeps them as failed. Both change the job
 * list under mutex_ and post the deletion of folders after releasing it, so disk space comes back
 * later than the records change.
 */
#include "server/media/transcode_engine.h"

#include "common/logger.h"
#include "common/paths.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>

namespace {
// The cache holds at most this much, and at most a quarter of its disk...
constexpr qint64 kMaxCacheBytes = 64LL * 1024 * 1024 * 1024;
constexpr int kMaxCacheShareOfDisk = 4;
// ...and leaves at least a tenth of the disk (at most 2 GiB) free for the members' files.
constexpr qint64 kFreeFloorBytes = 2LL * 1024 * 1024 * 1024;
constexpr int kFreeFloorShareOfDisk = 10;

// Hidden files count, links do not: what a link points to takes no room in this folder.
qint64 folderBytes(const QString& dir)
{
    qint64 total = 0;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// Tight when either limit is broken: too much used by the cache, or too little free on the disk,
// whoever filled it.
struct CacheRoom {
    qint64 used = 0;
    qint64 free = 0;
    qint64 maxUsed = 0;
    qint64 minFree = 0;
    bool tight() const { return used > maxUsed || free < minFree; }
};

// On a 100 GiB disk the cache may use 25 GiB and must leave 2 GiB free; on a 10 GiB disk the
// figures are 2.5 GiB and 1 GiB. From 256 GiB upwards the fixed 64 GiB applies.
CacheRoom cacheRoom(qint64 used)
{
    QStorageInfo disk(transcodeCacheDir());
    disk.refresh();
    CacheRoom room;
    room.used = used;
    room.free = disk.bytesAvailable();
    const qint64 size = disk.bytesTotal();
    room.maxUsed = std::min(kMaxCacheBytes, size / kMaxCacheShareOfDisk);
    room.minFree = std::min(kFreeFloorBytes, size / kFreeFloorShareOfDisk);
    return room;
}
} // namespace

// A folder now standing at the source's path counts as gone too.
bool TranscodeEngine::sourceGone(const TranscodeJob& job)
{
    const QFileInfo source(job.absPath);
    return !source.exists() || !source.isFile();
}

void TranscodeEngine::dropJobs(const QStringList& ids, const QString& why)
{
    if (ids.isEmpty())
        return;
    QStringList dirs;
    bool current = false;
    {
        QMutexLocker lock(&mutex_);
        for (const QString& id : ids) {
            // Searched by index because the entry is removed in place; the log line has to read it
            // first, and the loop stops since the list has shifted.
            for (int i = 0; i < jobs_.size(); ++i) {
                if (jobs_.at(i).id != id)
                    continue;
                logInfo(QStringLiteral("Transcode %1 %2 ends: %3").arg(jobs_.at(i).quality, jobs_.at(i).path, why));
                jobs_.removeAt(i);
                // The run's end purges the output of the job it was writing.
                if (id == currentJobId_)
                    current = true;
                else
                    dirs << jobDirFor(id);
                break;
            }
        }
        saveJobs();
    }
    // The process belongs to the engine's thread, so the kill is posted there, and after the lock
    // is released.
    if (current)
        QMetaObject::invokeMethod(this, [this] { killRunningProcess(); }, Qt::QueuedConnection);
    for (const QString& dir : dirs)
        postPurge(dir);
}

void TranscodeEngine::evictJobs(const QStringList& ids)
{
    if (ids.isEmpty())
        return;
    QStringList dirs;
    {
        QMutexLocker lock(&mutex_);
        for (const QString& id : ids) {
            TranscodeJob* job = findJob(id);
            // The current job is passed over even if the caller named it, as its run is still
            // writing to the folder.
            if (!job || id == currentJobId_)
                continue;
            logInfo(QStringLiteral("Transcode %1 %2 ends: the transcode cache is full").arg(job->quality, job->path));
            // The record stays, so that whoever asked for it sees why its output is gone.
            job->status = QStringLiteral("failed");
            job->error = QStringLiteral("cache_full");
            forgetOutput(*job);
            dirs << jobDirFor(id);
        }
        saveJobs();
    }
    for (const QString& dir : dirs)
        postPurge(dir);
}

void TranscodeEngine::endJobsWithoutSource()
{
    // A storage disk that is away says nothing about the files on it.
    if (!QFileInfo(storageRoot()).isDir())
        return;
    QStringList gone;
    for (const TranscodeJob& job : jobsSnapshot()) {
        if (sourceGone(job))
            gone << job.id;
    }
    dropJobs(gone, QStringLiteral("its source is gone"));
}

// With 0 passed as used, just the free space is tested. That needs no walk through the folders, so
// sweepTick can afford it often.
bool TranscodeEngine::cacheDiskShort()
{
    return cacheRoom(0).tight();
}

void TranscodeEngine::keepCacheWithinBounds(const QString& starting, const QString& finished)
{
    QList<TranscodeJob> jobs = jobsSnapshot();
    QString current;
    {
        QMutexLocker lock(&mutex_);
        current = currentJobId_;
    }
    QHash<QString, qint64> sizes;
    qint64 used = 0;
    for (const TranscodeJob& job : jobs) {
        const qint64 bytes = folderBytes(jobDirFor(job.id));
        sizes.insert(job.id, bytes);
        used += bytes;
    }
    CacheRoom room = cacheRoom(used);
    if (!room.tight())
        return;
    // The least recently changed go first, the job that has just finished last; the one being
    // written (or about to be) never.
    std::stable_sort(jobs.begin(), jobs.end(), [&finished](const TranscodeJob& a, const TranscodeJob& b) {
        if ((a.id == finished) != (b.id == finished))
            return b.id == finished;
        return a.updatedAt < b.updatedAt;
    });
    QStringList evicted;
    for (auto it = jobs.cbegin(); it != jobs.cend() && room.tight(); ++it) {
        // A job without output is skipped, since failing it would free nothing. The starting job
        // is named apart because it is not yet in currentJobId_.
        if (it->id == current || it->id == starting || sizes.value(it->id) == 0)
            continue;
        evicted << it->id;
        // The folders are deleted later, so the gain is reckoned here. With a 64 GiB limit, 70
        // used and folders of 4 and 3, the loop passes 66 and stops at 63.
        room.used -= sizes.value(it->id);
        room.free += sizes.value(it->id);
    }
    evictJobs(evicted);
    if (!room.tight() || current.isEmpty())
        return;
    {
        // Looked up afresh: the job may have been paused, cancelled or dropped during the
        // measuring, and then its run is already being ended. cacheFull_ is set before the kill so
        // that it stands when the process ends.
        QMutexLocker lock(&mutex_);
        TranscodeJob* job = findJob(current);
        if (!job || job->status != QLatin1String("running"))
            return;
        cacheFull_ = true;
    }
    logWarn(QStringLiteral("Transcode stopped: no room left in the transcode cache"));
    killRunningProcess();
}
