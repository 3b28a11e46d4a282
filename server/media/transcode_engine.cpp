/*
 * Keeps the list of transcode jobs and runs them through one ffmpeg process at a time. Requests
 * change a job's status under mutex_, save the list, and post pump, a kill or a purge to the
 * engine's thread, which owns the process. pump, also called by a timer, marks the next queued job
 * running, makes room in the cache, probes the source and starts the run; members take turns.
 * mutex_ also covers the probe cache and currentJobId_. It is released before calls that lock it
 * themselves, and job pointers are not used past that point.
 */
#include "server/media/transcode_engine.h"

#include "common/atomic_file.h"
#include "common/config.h"
#include "common/logger.h"
#include "common/paths.h"
#include "server/media/video_files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {
constexpr int kPumpIntervalMs = 1500;
constexpr int kScanIntervalMs = 600000;
constexpr int kFirstScanDelayMs = 800;
constexpr int kScanAfterEnableMs = 200;
// File times this close count as equal: with the same size, a difference of 1500 ms is no change
// and 2500 ms is.
constexpr qint64 kMtimeSlackMs = 2000;
constexpr int kProcessReapMs = 3000;
constexpr int kGuessReapMs = 3000;
// A run's share of time while another member's job waits; KOVA_TRANSCODE_TURN_MS in tests.
constexpr int kTurnMs = 60000;
// A run that keeps no segment in this many turns' time gives its turn up all the same.
constexpr int kTurnsForARunThatKeepsNothing = 10;
// Bounds the memory of who was served when; pump forgets it all at this size.
constexpr int kRememberedTurns = 256;

const QString kQueued = QStringLiteral("queued");
const QString kRunning = QStringLiteral("running");
const QString kReady = QStringLiteral("ready");
const QString kFailed = QStringLiteral("failed");
const QString kPaused = QStringLiteral("paused");
const QString kCancelled = QStringLiteral("cancelled");
const QString kSkipped = QStringLiteral("skipped");

// What most sources turn out to be: with sound, in TV range. A fresh run starts on this guess
// while the probe runs, and stands when the probe agrees.
ProbeInfo likelyProbe()
{
    ProbeInfo guess;
    guess.hasAudio = true;
    return guess;
}

// The probe's skip rules of pump().
bool skippedBy(const ProbeInfo& probe, const QString& quality)
{
    // A failed probe skips nothing. In the 4k rule a 1920x1080 source is skipped, while 2560x1440
    // is not because of its height, nor is 3840x1080 because of its width; height 0 means unknown
    // and does not skip. pump writes out the same tests, so the two must change together.
    if (!probe.ok)
        return false;
    return sourceCompatible(probe, quality)
           || (quality == QLatin1String("4k") && probe.height >= 1 && probe.height <= 1399 && probe.width < 3000);
}

qint64 mtimeMsOf(const QFileInfo& info) { return info.lastModified().toMSecsSinceEpoch(); }

// A value of 0, below 0 or not a number falls back to 60 seconds.
int turnMs()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("KOVA_TRANSCODE_TURN_MS", &ok);
    return ok && ms > 0 ? ms : kTurnMs;
}

QJsonObject failure(const char* code)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QLatin1String(code)}};
}

QJsonObject withOk(QJsonObject object)
{
    object.insert(QStringLiteral("ok"), true);
    return object;
}

// Sources in a user's home share their logical path with every other user's home: their
// jobs are keyed by the file itself, so two users' files never share a job.
bool isPerUserPath(const QString& logicalPath)
{
    // Empty parts are skipped and case is ignored, so "/Home/a.mp4" and "home/a.mp4" both give
    // "home".
    const QString root = logicalPath.section(QLatin1Char('/'), 0, 0, QString::SectionSkipEmpty).toLower();
    return root == QLatin1String("home") || root == QLatin1String("homes");
}
} // namespace

TranscodeEngine::TranscodeEngine() = default;

TranscodeEngine::~TranscodeEngine()
{
    // shutdown only posts its kill, and a posted call is dropped with the object, so the process
    // is ended here directly. It is disconnected first, so that its end calls nothing in an engine
    // being destroyed.
    shutdown();
    if (process_) {
        process_->disconnect(this);
        if (process_->state() != QProcess::NotRunning) {
            process_->kill();
            process_->waitForFinished(kProcessReapMs);
        }
        delete process_;
        process_ = nullptr;
    }
}

// The pointer leads into jobs_: it holds while mutex_ is held and until the list gains or loses an
// entry.
TranscodeJob* TranscodeEngine::findJob(const QString& id)
{
    if (id.isEmpty())
        return nullptr;
    for (TranscodeJob& job : jobs_) {
        if (job.id == id)
            return &job;
    }
    return nullptr;
}

const TranscodeJob* TranscodeEngine::findJob(const QString& id) const
{
    return const_cast<TranscodeEngine*>(this)->findJob(id);
}

// Several jobs can match, since the id also depends on the source's time and size and an edited
// file gets a new one. The latest changed wins.
TranscodeJob* TranscodeEngine::findJobByPathQuality(const QString& path, const QString& absPath, const QString& quality)
{
    TranscodeJob* best = nullptr;
    for (TranscodeJob& job : jobs_) {
        if (job.path != path || job.absPath != absPath || job.quality != quality)
            continue;
        if (!best || job.updatedAt > best->updatedAt)
            best = &job;
    }
    return best;
}

// Compares the source with what the job recorded. A missing file fails the job, a changed one
// sends it back to the queue to begin anew with the new size and time, and a job without a
// recorded size is left alone. The caller holds mutex_ and reads the status afterwards to see the
// outcome.
void TranscodeEngine::checkSource(TranscodeJob& job)
{
    const QFileInfo info(job.absPath);
    if (!info.exists()) {
        job.status = kFailed;
        job.error = QStringLiteral("source_missing");
        return;
    }
    if (job.sourceSize <= 0)
        return;
    const bool changed = info.size() != job.sourceSize || std::llabs(mtimeMsOf(info) - job.sourceMtimeMs) > kMtimeSlackMs;
    if (!changed)
        return;
    job.status = kQueued;
    job.progress = 0;
    job.doneSec = 0;
    job.failedAtSec = -1;
    job.playable = false;
    job.restart = true;
    job.sourceSize = info.size();
    job.sourceMtimeMs = mtimeMsOf(info);
}

// Asking twice for the same file and quality finds the same job, as the id is made from the path,
// time, size and quality. Just a failed or cancelled job is queued again; a paused one stays
// paused and a ready one is returned as it is.
QJsonObject TranscodeEngine::enqueue(const QString& path, const QString& absPath, const QString& quality,
                                     const QString& owner)
{
    const QString q = normalizeQuality(quality);
    if (q == QLatin1String("original") || q == QLatin1String("auto"))
        return failure("quality_required");
    const QFileInfo info(absPath);
    if (!info.exists() || !info.isFile())
        return failure("not_found");
    if (!isVideoFile(absPath))
        return failure("not_video");

    QMutexLocker lock(&mutex_);
    const QString id = transcodeJobId(isPerUserPath(path) ? info.absoluteFilePath() : path, mtimeMsOf(info),
                                      info.size(), q);
    if (TranscodeJob* job = findJob(id)) {
        checkSource(*job);
        if (job->status != kFailed && job->status != kCancelled)
            return withOk(jobJson(*job));
        job->status = kQueued;
        job->error.clear();
        job->autoResume = false;
        job->updatedAt = nowMs();
        // A request without an owner, as enqueueAsync makes, leaves the job with the member it
        // had.
        if (!owner.isEmpty())
            job->owner = owner;
        saveJobs();
        // The answer is built before the lock opens, because job must not be read afterwards.
        const QJsonObject answer = withOk(jobJson(*job));
        lock.unlock();
        postPump();
        return answer;
    }
    TranscodeJob job;
    job.id = id;
    job.path = path;
    job.absPath = absPath;
    job.quality = q;
    job.owner = owner;
    job.status = kQueued;
    job.sourceSize = info.size();
    job.sourceMtimeMs = mtimeMsOf(info);
    job.createdAt = job.updatedAt = nowMs();
    jobs_.prepend(job);
    // A dropped record takes its output along, except the one ffmpeg is writing: that run
    // cleans up after itself when it ends.
    QStringList droppedDirs;
    // New jobs go in at the front, so the ones put in longest ago leave first. A folder is kept if
    // another record with the same id still needs it.
    while (jobs_.size() > kMaxJobs) {
        const TranscodeJob dropped = jobs_.takeLast();
        if (dropped.id != currentJobId_ && !findJob(dropped.id))
            droppedDirs << jobDirFor(dropped.id);
    }
    saveJobs();
    lock.unlock();
    for (const QString& dir : droppedDirs)
        postPurge(dir);
    postPump();
    return withOk(jobJson(job));
}

// The output stays, so the job can go on later. autoResume marks a pause that setEnabled(true)
// undoes by itself; without it the job waits for resumeJob.
bool TranscodeEngine::pauseJob(const QString& id, bool autoResume)
{
    QMutexLocker lock(&mutex_);
    TranscodeJob* job = findJob(id);
    if (!job || (job->status != kRunning && job->status != kQueued))
        return false;
    // Taken before the status is overwritten, because the test needs the old one.
    const bool active = job->id == currentJobId_ && job->status == kRunning;
    job->status = kPaused;
    job->autoResume = autoResume;
    job->error.clear();
    job->updatedAt = nowMs();
    saveJobs();
    lock.unlock();
    if (active)
        QMetaObject::invokeMethod(this, [this] { killRunningProcess(); }, Qt::QueuedConnection);
    return true;
}

bool TranscodeEngine::resumeJob(const QString& id)
{
    QMutexLocker lock(&mutex_);
    TranscodeJob* job = findJob(id);
    if (!job || job->status != kPaused)
        return false;
    job->status = kQueued;
    job->autoResume = false;
    job->error.clear();
    job->updatedAt = nowMs();
    saveJobs();
    lock.unlock();
    postPump();
    return true;
}

bool TranscodeEngine::cancelJob(const QString& id)
{
    QMutexLocker lock(&mutex_);
    TranscodeJob* job = findJob(id);
    // Failed and paused jobs can be cancelled too, which frees what they had written.
    if (!job || job->status == kReady || job->status == kSkipped)
        return false;
    // The status is not asked here, unlike in pauseJob: a job just paused may still have its
    // process ending, and its folder must not be purged under it.
    const bool active = job->id == currentJobId_;
    job->status = kCancelled;
    forgetOutput(*job);
    saveJobs();
    const QString dir = jobDirFor(job->id);
    lock.unlock();
    if (active)
        QMetaObject::invokeMethod(this, [this] { killRunningProcess(); }, Qt::QueuedConnection);
    else
        postPurge(dir);
    return true;
}

bool TranscodeEngine::deleteJob(const QString& id)
{
    QMutexLocker lock(&mutex_);
    TranscodeJob* job = findJob(id);
    if (!job || job->status == kRunning)
        return false;
    // Taken first, since removing the entry leaves job dangling.
    const QString dir = jobDirFor(job->id);
    for (int i = 0; i < jobs_.size(); ++i) {
        if (jobs_.at(i).id == id) {
            jobs_.removeAt(i);
            break;
        }
    }
    saveJobs();
    lock.unlock();
    postPurge(dir);
    return true;
}

void TranscodeEngine::purgeDir(const QString& dir)
{
    if (dir.isEmpty())
        return;
    // Only a job's own folder, directly in the cache: never the cache itself or anything else.
    const QFileInfo target(dir);
    const QString cache = QFileInfo(transcodeCacheDir()).absoluteFilePath();
    // With the cache at /c, the parent of /c/x is /c and passes; /c itself and /c/x/y have other
    // parents and are refused.
    if (target.absolutePath() != cache || !isJobDirName(target.fileName()))
        return;
    // Only the link goes; a recursive removal could reach what it points to.
    if (target.isSymLink()) {
        QFile::remove(target.absoluteFilePath());
        return;
    }
    QDir(target.absoluteFilePath()).removeRecursively();
}

void TranscodeEngine::postPump() { QMetaObject::invokeMethod(this, "pump", Qt::QueuedConnection); }

void TranscodeEngine::postPurge(const QString& dir)
{
    QMetaObject::invokeMethod(this, "purgeDir", Qt::QueuedConnection, Q_ARG(QString, dir));
}

// A process still starting counts as active, so no second one is begun beside it.
bool TranscodeEngine::runActive() const
{
    return process_ && process_->state() != QProcess::NotRunning;
}

// Picks the job whose owner was served longest ago; an owner with no remembered turn counts as 0
// and goes first. With A at turn 5, B at 3 and C new, the order is C, B, A. On a tie the job
// nearer the front of the list wins. The caller holds mutex_.
TranscodeJob* TranscodeEngine::nextQueuedJob()
{
    TranscodeJob* next = nullptr;
    quint64 nextTurn = 0;
    for (TranscodeJob& candidate : jobs_) {
        if (candidate.status != kQueued)
            continue;
        const quint64 turn = lastTurnOf_.value(candidate.owner, 0);
        if (!next || turn < nextTurn) {
            next = &candidate;
            nextTurn = turn;
        }
    }
    return next;
}

// Hands the process over once a turn is up and another member waits. At the usual 60 seconds, a
// run that has kept nothing new may go on for up to 10 minutes.
void TranscodeEngine::endTurnIfDue()
{
    if (!turnClock_.isValid() || turnClock_.elapsed() < turnMs())
        return;
    QMutexLocker lock(&mutex_);
    TranscodeJob* job = findJob(currentJobId_);
    if (!job || job->status != kRunning)
        return;
    // A run stopped before it kept a segment starts again from the same place: on a busy machine
    // no member would get anywhere. It keeps its turn until it has kept one, within a bound.
    if (job->doneSec <= turnStartDoneSec_ && turnClock_.elapsed() < qint64(turnMs()) * kTurnsForARunThatKeepsNothing)
        return;
    const QString owner = job->owner;
    // The owner's own queued jobs do not count: they gain nothing from a change of turn.
    const bool otherWaits = std::any_of(jobs_.cbegin(), jobs_.cend(), [&owner](const TranscodeJob& other) {
        return other.status == kQueued && other.owner != owner;
    });
    if (!otherWaits)
        return;
    // Its run's end keeps the segments of a job found queued again, as after a pause.
    job->status = kQueued;
    job->updatedAt = nowMs();
    saveJobs();
    logInfo(QStringLiteral("Transcode turn over for %1 %2: another member's job runs first").arg(job->quality, job->path));
    lock.unlock();
    // Without a valid clock, further pumps leave the ending run alone until the next turn starts.
    turnClock_.invalidate();
    killRunningProcess();
}

void TranscodeEngine::pump()
{
    if (stopping_.load() || !enabled_.load())
        return;
    if (runActive()) {
        endTurnIfDue();
        return;
    }
    if (findFfmpeg().isEmpty())
        return;
    QMutexLocker lock(&mutex_);
    TranscodeJob* job = nextQueuedJob();
    if (!job)
        return;
    checkSource(*job);
    if (job->status != kQueued)
        return;
    // After this everyone counts as not yet served, so the order starts afresh; no job is lost.
    if (lastTurnOf_.size() >= kRememberedTurns)
        lastTurnOf_.clear();
    // The serial only grows, so the member served now goes behind those with remembered turns.
    lastTurnOf_.insert(job->owner, ++turnSerial_);
    turnClock_.start();
    turnStartDoneSec_ = job->doneSec;
    job->status = kRunning;
    job->error.clear();
    job->updatedAt = nowMs();
    // Id and path are copied for the steps without the lock. The job is already marked running, so
    // a pause or cancel arriving meanwhile shows when it is looked up again.
    const QString id = job->id;
    const QString absPath = job->absPath;
    saveJobs();
    lock.unlock();
    keepCacheWithinBounds(id);

    ProbeInfo probe;
    // True means the run is going or the matter is settled; on false the probe is filled in and
    // the ordinary path goes on.
    if (!cachedProbe(absPath, &probe) && runWhileProbing(id, absPath, &probe))
        return;

    lock.relock();
    job = findJob(id);
    if (!job || job->status != kRunning)
        return;
    job->durationSec = probe.durationSec;
    job->sourceWidth = probe.width;
    job->sourceHeight = probe.height;
    if (probe.ok) {
        if (sourceCompatible(probe, job->quality)) {
            job->status = kSkipped;
            job->error = QStringLiteral("source_compatible");
            job->progress = 1;
            saveJobs();
            lock.unlock();
            postPump();
            return;
        }
        // A 1920x1080 source asked for in 4k ends as skipped, and a 1080p job takes its place for
        // the same owner.
        if (job->quality == QLatin1String("4k") && probe.height >= 1 && probe.height <= 1399 && probe.width < 3000) {
            job->status = kSkipped;
            job->error = QStringLiteral("source_below_4k");
            job->progress = 1;
            saveJobs();
            // enqueue locks mutex_ and may add to the list, so it works from a copy.
            const TranscodeJob copy = *job;
            lock.unlock();
            enqueue(copy.path, copy.absPath, QStringLiteral("1080p"), copy.owner);
            return;
        }
    }
    const TranscodeJob copy = *job;
    lock.unlock();
    startRun(copy, probe);
}

// Saves the wait for the probe by starting ffmpeg on likelyProbe's guess. Returns true when pump
// has nothing more to do, false when pump must start the run itself with the probe given back.
bool TranscodeEngine::runWhileProbing(const QString& id, const QString& absPath, ProbeInfo* probe)
{
    PendingProbe pending(absPath);
    const QString dir = jobDirFor(id);
    TranscodeJob copy;
    {
        // An explicit restart counts as fresh even with old segments in the folder, since they are
        // not to be kept.
        QMutexLocker lock(&mutex_);
        if (const TranscodeJob* job = findJob(id))
            copy = *job;
    }
    // Only a run from second 0: a wrong guess must not touch what a resumed run keeps.
    const bool fresh = copy.status == kRunning
                       && (copy.restart
                           || (readSegmentsJson(dir).isEmpty() && !QFileInfo::exists(dir + QStringLiteral("/part.m3u8"))));
    if (!fresh) {
        *probe = pending.result();
        storeProbe(absPath, *probe);
        return false;
    }
    const ProbeInfo guess = likelyProbe();
    startRun(copy, guess);
    *probe = pending.result();
    storeProbe(absPath, *probe);

    QMutexLocker lock(&mutex_);
    if (currentJobId_ != id)
        return true; // ffmpeg did not start: the job has failed already
    TranscodeJob* job = findJob(id);
    if (!job)
        return true; // dropped meanwhile: the run cleans up when it ends
    // The whole argument lists are compared, so whatever the probe would change in the command
    // makes the guess wrong. Both start at 0 because only fresh runs get here.
    const bool stands = !skippedBy(*probe, copy.quality)
                        && buildFfmpegArgs(copy, *probe, 0, 0) == buildFfmpegArgs(copy, guess, 0, 0);
    if (stands) {
        job->durationSec = probe->durationSec;
        job->sourceWidth = probe->width;
        job->sourceHeight = probe->height;
        saveJobs();
        return true;
    }
    // A wrong guess. Cancelled meanwhile: the run's end settles that as usual. Otherwise the
    // run goes without a trace (its end settles no job), and pump goes on with the probe as if
    // no run had been tried.
    if (job->status == kCancelled) {
        lock.unlock();
        killRunningProcess();
        return true;
    }
    currentJobId_.clear();
    lock.unlock();
    killRunningProcess();
    // The process must have let go of the folder before it is emptied and before pump starts the
    // next run.
    if (process_)
        process_->waitForFinished(kGuessReapMs);
    // Done at once, not posted: a posted purge would come after pump had started the real run in
    // this same folder and would delete its output.
    purgeTranscodeOutput(dir);
    return false;
}

void TranscodeEngine::sweepTick()
{
    constexpr int kPumpsPerSweep = 10;  // 15 s
    constexpr int kSweepsPerCount = 20; // 5 min
    if (++pumpsSinceSweep_ < kPumpsPerSweep)
        return;
    pumpsSinceSweep_ = 0;
    endJobsWithoutSource();
    // Measuring walks each job's folder, so it waits for the twentieth sweep unless the disk is
    // short of room, which brings it forward. Either way the count begins again.
    if (++sweepsSinceCount_ < kSweepsPerCount && !cacheDiskShort())
        return;
    sweepsSinceCount_ = 0;
    keepCacheWithinBounds();
}

void TranscodeEngine::ensureProbe(const QString& absPath)
{
    if (stopping_.load() || cachedProbe(absPath))
        return;
    storeProbe(absPath, probeFile(absPath));
}

void TranscodeEngine::enqueueAsync(const QString& logicalPath, const QString& absPath, const QString& quality)
{
    enqueue(logicalPath, absPath, quality);
}

// Turning off pauses the current job with autoResume, and turning on queues such jobs again, so
// they continue by themselves. Jobs paused by hand stay paused.
void TranscodeEngine::setEnabled(bool on)
{
    enabled_.store(on);
    if (on) {
        int resumed = 0;
        {
            QMutexLocker lock(&mutex_);
            for (TranscodeJob& job : jobs_) {
                if (job.status == kPaused && job.autoResume) {
                    job.status = kQueued;
                    job.autoResume = false;
                    job.updatedAt = nowMs();
                    ++resumed;
                }
            }
            if (resumed)
                saveJobs();
        }
        if (resumed)
            logInfo(QStringLiteral("Transcode resume: %1 job(s) continue from last segment").arg(resumed));
        QTimer::singleShot(kScanAfterEnableMs, this, &TranscodeEngine::scanMediaLibrary);
        postPump();
        return;
    }
    QString current;
    {
        QMutexLocker lock(&mutex_);
        // Copied out because pauseJob takes mutex_ itself.
        current = currentJobId_;
    }
    if (!current.isEmpty()) {
        logInfo(QStringLiteral("Transcode stop: pausing current job"));
        pauseJob(current, true);
    }
}

// The flags go up first, so pump starts nothing more. The running job is saved as paused with
// autoResume before its process is killed, so a later setEnabled(true) picks it up.
void TranscodeEngine::shutdown()
{
    stopping_.store(true);
    enabled_.store(false);
    {
        QMutexLocker lock(&mutex_);
        TranscodeJob* job = findJob(currentJobId_);
        if (job && job->status == kRunning) {
            job->status = kPaused;
            job->autoResume = true;
            job->updatedAt = nowMs();
            saveJobs();
        }
    }
    QMetaObject::invokeMethod(this, [this] { killRunningProcess(); }, Qt::QueuedConnection);
}

// Must run on the engine's thread, since the timers are made there as its children. A second call
// reads the jobs again but adds no second pair of timers.
void TranscodeEngine::startWorker()
{
    QDir().mkpath(transcodeCacheDir());
    loadJobs();
    removeStrayJobDirs();
    const int count = listMediaVideos().size();
    {
        QMutexLocker lock(&mutex_);
        videoCount_ = count;
    }
    if (!pumpTimer_) {
        pumpTimer_ = new QTimer(this);
        pumpTimer_->setInterval(kPumpIntervalMs);
        connect(pumpTimer_, &QTimer::timeout, this, [this] {
            // Sweeping first means a job found without its source is dropped before pump could
            // choose it.
            sweepTick();
            pump();
        });
        pumpTimer_->start();
        scanTimer_ = new QTimer(this);
        scanTimer_->setInterval(kScanIntervalMs);
        connect(scanTimer_, &QTimer::timeout, this, &TranscodeEngine::autoScanTick);
        scanTimer_->start();
    }
    logInfo(QStringLiteral("Transcode worker ready"));
    if (enabled_.load())
        QTimer::singleShot(kFirstScanDelayMs, this, &TranscodeEngine::scanMediaLibrary);
}

// An entry holds while the file keeps its size and, within 2 seconds, its time. A failed probe
// holds for one minute only, so a file that was still being copied is tried again. On false, out
// is left as it was.
bool TranscodeEngine::cachedProbe(const QString& absPath, ProbeInfo* out)
{
    const QFileInfo info(absPath);
    if (!info.exists())
        return false;
    QMutexLocker lock(&mutex_);
    const auto it = probeCache_.constFind(probeKey(absPath));
    if (it == probeCache_.constEnd())
        return false;
    if (info.size() != it->size || std::llabs(mtimeMsOf(info) - it->mtimeMs) > kMtimeSlackMs)
        return false;
    if (!it->info.ok && nowMs() - it->probedAtMs > 60000)
        return false;
    if (out)
        *out = it->info;
    return true;
}

void TranscodeEngine::storeProbe(const QString& absPath, const ProbeInfo& info)
{
    const QFileInfo file(absPath);
    if (!file.exists())
        return;
    QMutexLocker lock(&mutex_);
    // Past 512 entries the cache is emptied as a whole; the cost is a new probe for files asked
    // about again.
    if (probeCache_.size() > 512)
        probeCache_.clear();
    probeCache_.insert(probeKey(absPath), ProbeCacheEntry{info, mtimeMsOf(file), file.size(), nowMs()});
}

// Different spellings share one entry: "/a//b/../c.mp4" becomes "/a/c.mp4".
QString TranscodeEngine::probeKey(const QString& absPath) { return QDir::cleanPath(absPath); }

// Callers can check files on disk with this copy without holding the lock, but by then a job may
// have changed, so they act on it by id.
QList<TranscodeJob> TranscodeEngine::jobsSnapshot() const
{
    QMutexLocker lock(&mutex_);
    return jobs_;
}
