/*
 * Answers what is asked of the transcode engine: how a video is to be played, which file a stream
 * request means, and how the jobs stand. playInfo starts from an answer that names the raw file
 * and turns to an HLS playlist once a job for the same path, file and quality can be played. Jobs
 * are read under mutex_, and a pointer to one is good only while that lock is held; rangeCheck may
 * let go of it, so its callers look the job up again. Follow-up work, such as a new job or a
 * sweep, is posted to the engine's thread.
 */
#include "server/media/transcode_engine.h"

#include "server/media/play_answer.h"
#include "server/media/video_files.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace {
const QString kRecode = QStringLiteral("recode");

// A running job counts once it is marked playable, so watching can start before the transcode
// ends. A queued or paused job does not count, whatever its playable flag says.
bool playableNow(const TranscodeJob& job)
{
    return job.status == QLatin1String("ready") || (job.status == QLatin1String("running") && job.playable);
}

// The object is taken by value, so the caller's base answer stays as it was and nested calls can
// build variants of it.
QJsonObject with(QJsonObject object, const QString& key, const QJsonValue& value)
{
    object.insert(key, value);
    return object;
}

// Lays the job's state over an answer that still carries the raw file's url and playable true: the
// original can be played now and the job followed by its id.
QJsonObject fallbackFor(QJsonObject base, const TranscodeJob& job)
{
    base.insert(QStringLiteral("status"), job.status);
    base.insert(QStringLiteral("jobId"), job.id);
    base.insert(QStringLiteral("progress"), job.progress);
    base.insert(QStringLiteral("fallback"), true);
    return base;
}

// Says playable true whatever state the job is in, so callers test playableNow first. For a
// running job doneSec may still be short of durationSec.
QJsonObject hlsPlayJson(const TranscodeJob& job, const QJsonArray& qualities)
{
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("quality"), job.quality},
                       {QStringLiteral("status"), job.status},
                       {QStringLiteral("playable"), true},
                       {QStringLiteral("mime"), QStringLiteral("application/vnd.apple.mpegurl")},
                       {QStringLiteral("url"), QStringLiteral("/api/media/hls/%1/index.m3u8").arg(job.id)},
                       {QStringLiteral("jobId"), job.id},
                       {QStringLiteral("progress"), job.progress},
                       {QStringLiteral("durationSec"), job.durationSec},
                       {QStringLiteral("doneSec"), job.doneSec},
                       {QStringLiteral("sourceWidth"), job.sourceWidth},
                       {QStringLiteral("sourceHeight"), job.sourceHeight},
                       {QStringLiteral("qualities"), qualities}};
}

// Goes by the suffix alone, in either case: CLIP.MOV applies, clip.mp4 does not and is spared the
// probe.
bool rangeCheckApplies(const QString& absPath)
{
    const QString suffix = QFileInfo(absPath).suffix().toLower();
    return suffix == QLatin1String("mov") || suffix == QLatin1String("mjpeg");
}
} // namespace

// Slashes, spaces and ampersands are encoded too, so the whole path stays one query value: "/a
// b.mp4" becomes "%2Fa%20b.mp4".
QString rawFileUrl(const QString& logicalPath)
{
    return QStringLiteral("/api/files/raw?path=") + QString::fromLatin1(QUrl::toPercentEncoding(logicalPath));
}

QJsonObject basePlayAnswer(const QString& logicalPath)
{
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("quality"), QStringLiteral("original")},
                       {QStringLiteral("status"), QStringLiteral("original")},
                       {QStringLiteral("playable"), true},
                       {QStringLiteral("mime"), QString()},
                       {QStringLiteral("url"), rawFileUrl(logicalPath)},
                       {QStringLiteral("jobId"), QString()},
                       {QStringLiteral("progress"), 1}};
}

// The caller holds mutex_. The set removes doubles when several jobs have the same quality, and
// the second loop gives the order of transcodeProfiles() instead of the order of the jobs.
QJsonArray TranscodeEngine::availableQualities(const QString& path, const QString& absPath) const
{
    QSet<QString> found;
    for (const TranscodeJob& job : jobs_) {
        if (job.path == path && job.absPath == absPath && playableNow(job))
            found.insert(job.quality);
    }
    QJsonArray qualities;
    for (const QString& profile : transcodeProfiles()) {
        if (found.contains(profile))
            qualities.append(profile);
    }
    return qualities;
}

// Sends a finished job back to the queue when its source proves to be full range and the job has
// rangeRev below 1. Called with the lock held. On true the lock has been released and the caller
// must touch no job; on false it is held again, but it may have been open in between, so earlier
// job pointers are stale. jobGone tells that the job vanished during that gap.
bool TranscodeEngine::rangeCheck(QMutexLocker& lock, const QString& jobId, const QString& absPath,
                                 const ProbeInfo* known, bool* jobGone)
{
    *jobGone = false;
    TranscodeJob* job = findJob(jobId);
    if (!job || job->status != QLatin1String("ready") || job->rangeRev >= 1 || !rangeCheckApplies(absPath))
        return false;
    ProbeInfo probe;
    // A probe the caller already has saves the unlock below, but a failed one says nothing about
    // the range and is not used.
    if (known && known->ok) {
        probe = *known;
    } else {
        // Probing reads the file and can be slow, and cachedProbe and storeProbe take mutex_
        // themselves, so the lock is open meanwhile.
        lock.unlock();
        const bool cached = cachedProbe(absPath, &probe);
        if (!cached || !probe.ok) {
            probe = probeFile(absPath);
            storeProbe(absPath, probe);
        }
        lock.relock();
        job = findJob(jobId);
        if (!job) {
            *jobGone = true;
            return false;
        }
    }
    // The status and rangeRev are tested a second time because another thread may have requeued or
    // changed the job while the lock was open.
    if (!probe.fullRange || job->status != QLatin1String("ready") || job->rangeRev >= 1)
        return false;
    // Back to the state of a job not yet begun. With restart set, runWhileProbing treats the next
    // run as one from second 0 even if old segments are still there.
    job->status = QStringLiteral("queued");
    job->restart = true;
    job->playable = false;
    job->progress = 0;
    job->doneSec = 0;
    job->error.clear();
    saveJobs();
    lock.unlock();
    postPump();
    return true;
}

// Gives a playable url in each case but one: when rangeCheck requeues the job, the answer is
// "recode" with playable false. A named quality only reports on jobs that exist; "auto" picks the
// target itself, may answer that the source will do as it is, and otherwise asks for a job.
QJsonObject TranscodeEngine::playInfo(const QString& path, const QString& absPath, const QString& quality)
{
    const QString q = normalizeQuality(quality);
    QJsonArray qualities;
    {
        // A scope of its own, since the file checks and the probe further down run without the
        // lock.
        QMutexLocker lock(&mutex_);
        qualities = availableQualities(path, absPath);
    }
    QJsonObject base = basePlayAnswer(path);
    const QString qualitiesKey = QStringLiteral("qualities");
    const QFileInfo source(absPath);
    if (q == QLatin1String("original") || !source.exists() || !isVideoFile(absPath))
        return with(base, qualitiesKey, qualities);
    const QJsonObject recode = with(with(with(with(base, QStringLiteral("status"), kRecode), QStringLiteral("playable"), false),
                                         QStringLiteral("fallback"), true),
                                    qualitiesKey, qualities);

    if (q != QLatin1String("auto")) {
        const QJsonObject fallback = with(with(base, QStringLiteral("fallback"), true), qualitiesKey, qualities);
        // The list holds just the qualities that can be played now, so a quality still queued or
        // paused gets the original with fallback set, and no job is started for it.
        if (!qualities.contains(q))
            return fallback;
        QMutexLocker lock(&mutex_);
        TranscodeJob* job = findJobByPathQuality(path, absPath, q);
        if (!job)
            return fallback;
        updatePlayable(*job);
        // The id is copied because job may dangle once rangeCheck has opened the lock; the lookup
        // afterwards goes by this copy.
        const QString id = job->id;
        bool gone = false;
        if (rangeCheck(lock, id, absPath, nullptr, &gone))
            return recode;
        job = gone ? nullptr : findJob(id);
        if (!job)
            return fallback;
        if (playableNow(*job))
            return hlsPlayJson(*job, qualities);
        return with(fallbackFor(base, *job), qualitiesKey, qualities);
    }

    const QString target = autoQuality();
    ProbeInfo probe;
    if (!cachedProbe(absPath, &probe)) {
        probe = probeFile(absPath);
        storeProbe(absPath, probe);
    }
    // A failed probe leaves the size and duration out and cannot show the source to be compatible,
    // so the request goes on to a job.
    if (probe.ok) {
        base.insert(QStringLiteral("durationSec"), probe.durationSec);
        base.insert(QStringLiteral("sourceWidth"), probe.width);
        base.insert(QStringLiteral("sourceHeight"), probe.height);
        if (sourceCompatible(probe, target)) {
            base.insert(QStringLiteral("status"), QStringLiteral("skipped"));
            base.insert(QStringLiteral("reason"), QStringLiteral("source_compatible"));
            return with(base, qualitiesKey, qualities);
        }
    }
    // Posted, not called, so the new job may not be in the list yet at the lookup below. That play
    // then gets the original, and a later one finds the job.
    if (enabled_.load())
        QMetaObject::invokeMethod(this, "enqueueAsync", Qt::QueuedConnection, Q_ARG(QString, path),
                                  Q_ARG(QString, absPath), Q_ARG(QString, target));
    QMutexLocker lock(&mutex_);
    TranscodeJob* job = findJobByPathQuality(path, absPath, target);
    if (!job)
        return with(base, qualitiesKey, qualities);
    updatePlayable(*job);
    const QString id = job->id;
    bool gone = false;
    if (rangeCheck(lock, id, absPath, &probe, &gone))
        return recode;
    job = gone ? nullptr : findJob(id);
    if (!job)
        return with(base, qualitiesKey, qualities);
    // A skipped job will bring no stream, so the plain original is given without the fallback mark
    // or a job to follow.
    if (job->status == QLatin1String("skipped"))
        return with(base, qualitiesKey, qualities);
    if (playableNow(*job))
        return hlsPlayJson(*job, qualities);
    return with(fallbackFor(base, *job), qualitiesKey, qualities);
}

// Gives the real path of one file of a job's stream, or an empty string for a malformed name, an
// unknown job, a lost source or a file that is not there.
QString TranscodeEngine::hlsFilePath(const QString& jobId, const QString& name) const
{
    if (!isJobDirName(jobId) || !isHlsFileName(name))
        return QString();
    QMutexLocker lock(&mutex_);
    const TranscodeJob* job = findJob(jobId);
    if (!job)
        return QString();
    if (sourceGone(*job)) {
        // Its source went since the last sweep: nothing of it is served from now on.
        QMetaObject::invokeMethod(const_cast<TranscodeEngine*>(this), "endJobsWithoutSource", Qt::QueuedConnection);
        return QString();
    }
    const QString dir = jobDirFor(jobId);
    const QFileInfo file(dir + QLatin1Char('/') + name);
    if (!file.exists() || !file.isFile())
        return QString();
    // Links are resolved on both sides before they are compared, so a link that leads out of the
    // job's folder is refused. The slash added to the folder matters: without it "/c/ab" would
    // also match "/c/abc/x".
    const QString canonicalFile = file.canonicalFilePath();
    const QString canonicalDir = QFileInfo(dir).canonicalFilePath();
    if (canonicalFile.isEmpty() || canonicalDir.isEmpty())
        return QString();
    if (canonicalFile == canonicalDir || canonicalFile.startsWith(canonicalDir + QLatin1Char('/')))
        return canonicalFile;
    return QString();
}

QString TranscodeEngine::jobPath(const QString& jobId) const
{
    QMutexLocker lock(&mutex_);
    const TranscodeJob* job = findJob(jobId);
    return job ? job->path : QString();
}

QString TranscodeEngine::jobAbsPath(const QString& jobId) const
{
    QMutexLocker lock(&mutex_);
    const TranscodeJob* job = findJob(jobId);
    return job ? job->absPath : QString();
}

// Works on a snapshot, so the lock is not held during the file checks. Jobs with a lost source are
// left out at once, while their removal is posted and happens later.
QList<TranscodeJob> TranscodeEngine::liveJobs() const
{
    QList<TranscodeJob> live;
    bool ended = false;
    for (const TranscodeJob& job : jobsSnapshot()) {
        if (sourceGone(job))
            ended = true;
        else
            live.append(job);
    }
    if (ended)
        QMetaObject::invokeMethod(const_cast<TranscodeEngine*>(this), "endJobsWithoutSource", Qt::QueuedConnection);
    return live;
}

// An empty filter lets each live job through.
QJsonArray TranscodeEngine::jobsJson(const JobFilter& visible) const
{
    QJsonArray array;
    for (const TranscodeJob& job : liveJobs()) {
        if (!visible || visible(job))
            array.append(jobJson(job));
    }
    return array;
}

QJsonObject TranscodeEngine::statusJson(const JobFilter& visible) const
{
    constexpr int kListedJobs = 30;
    const QList<TranscodeJob> jobs = liveJobs();
    int videoCount = 0;
    {
        QMutexLocker lock(&mutex_);
        videoCount = videoCount_;
    }
    QHash<QString, int> counts;
    QJsonArray listed;
    int visibleCount = 0;
    // The first 30 the caller may see: other users' newer jobs must not push theirs out,
    // and the job count says how many of theirs there are, not of everyone's.
    for (const TranscodeJob& job : qAsConst(jobs)) {
        // Counted before the filter, so the per-status numbers cover the live jobs of all users,
        // unlike jobCount and the list.
        counts[job.status] += 1;
        if (visible && !visible(job))
            continue;
        ++visibleCount;
        if (listed.size() < kListedJobs)
            listed.append(jobJson(job));
    }
    const QString ffmpeg = findFfmpeg();
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("videoCount"), videoCount},
                       {QStringLiteral("transcodeQueue"), counts.value(QStringLiteral("queued")) + counts.value(QStringLiteral("running"))},
                       {QStringLiteral("jobCount"), visibleCount},
                       {QStringLiteral("running"), counts.value(QStringLiteral("running"))},
                       {QStringLiteral("queued"), counts.value(QStringLiteral("queued"))},
                       {QStringLiteral("ready"), counts.value(QStringLiteral("ready"))},
                       {QStringLiteral("paused"), counts.value(QStringLiteral("paused"))},
                       {QStringLiteral("skipped"), counts.value(QStringLiteral("skipped"))},
                       {QStringLiteral("enabled"), enabled_.load()},
                       {QStringLiteral("ffmpegReady"), !ffmpeg.isEmpty()},
                       {QStringLiteral("ffmpegPath"), ffmpeg},
                       {QStringLiteral("processPriority"), configuredPriority()},
                       {QStringLiteral("jobs"), listed}};
}
