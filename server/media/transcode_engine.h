#pragma once
#include "server/media/probe.h"
#include "server/media/transcode_job.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QProcess>

#include <atomic>
#include <functional>

class QFileSystemWatcher;
class QTimer;

QString scaleFilter(const QString& profile);

// Whether a job may be shown to the asking user (their own resolution of its logical path
// leads to its source). Called without the engine's lock.
using JobFilter = std::function<bool(const TranscodeJob& job)>;

// The transcoding engine: the job list, the probe cache and the one ffmpeg run. It lives on
// a thread of its own; requests from other threads change the list under the mutex and post
// the slow work to that thread.
class TranscodeEngine : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxJobs = 250;

    TranscodeEngine();
    ~TranscodeEngine() override;
    TranscodeEngine(const TranscodeEngine&) = delete;
    TranscodeEngine& operator=(const TranscodeEngine&) = delete;

    // Requests, from any thread.
    // `owner` is the member asking: members take turns at the one ffmpeg run.
    QJsonObject enqueue(const QString& path, const QString& absPath, const QString& quality,
                        const QString& owner = QString());
    bool pauseJob(const QString& id, bool autoResume);
    bool resumeJob(const QString& id);
    bool cancelJob(const QString& id);
    bool deleteJob(const QString& id);
    void shutdown();

    // Answers, from any thread.
    QJsonObject playInfo(const QString& path, const QString& absPath, const QString& quality);
    QJsonArray jobsJson(const JobFilter& visible = JobFilter()) const;
    QJsonObject statusJson(const JobFilter& visible = JobFilter()) const;
    QString hlsFilePath(const QString& jobId, const QString& name) const;
    QString jobPath(const QString& jobId) const;
    QString jobAbsPath(const QString& jobId) const;
    QList<TranscodeJob> jobsSnapshot() const;
    // The jobs whose sources are still there; the others are ended soon after.
    QList<TranscodeJob> liveJobs() const;
    bool isEnabled() const { return enabled_.load(); }

    // The probe cache; the probe itself runs without the lock.
    bool cachedProbe(const QString& absPath, ProbeInfo* out = nullptr);
    void storeProbe(const QString& absPath, const ProbeInfo& info);

    static QJsonObject jobJson(const TranscodeJob& job);
    static QStringList buildFfmpegArgs(const TranscodeJob& job, const ProbeInfo& probe, double offset,
                                       unsigned startNumber);
    static QString probeKey(const QString& absPath);

    // Video files under the media root as (logical path, absolute path).
    static QList<QPair<QString, QString>> listMediaVideos();

public slots:
    void startWorker();
    void setEnabled(bool on);
    void scanMediaLibrary();
    void pump();
    void ensureProbe(const QString& absPath);
    void enqueueAsync(const QString& logicalPath, const QString& absPath, const QString& quality);
    void purgeDir(const QString& dir);
    void applyPriority();
    void onProcReadyRead();
    void onProcFinished(int exitCode, QProcess::ExitStatus status);
    void onJobDirChanged();
    // A transcode ends with its source: deleted, moved away or purged.
    void endJobsWithoutSource();

private:
    // Callers hold mutex_ for these.
    TranscodeJob* findJob(const QString& id);
    const TranscodeJob* findJob(const QString& id) const;
    TranscodeJob* findJobByPathQuality(const QString& path, const QString& absPath, const QString& quality);
    QJsonArray availableQualities(const QString& path, const QString& absPath) const;
    void checkSource(TranscodeJob& job);
    void saveJobs();
    void finishJob(const QString& status, const QString& error, double doneSec);

    void loadJobs();
    void removeStrayJobDirs();
    void autoScanTick();
    void startRun(TranscodeJob job, const ProbeInfo& probe);
    void killRunningProcess();
    // Ends the jobs (records and output); the running one's output goes when its run ends.
    void dropJobs(const QStringList& ids, const QString& why);
    static bool sourceGone(const TranscodeJob& job);
    // Keeps the cache under its byte bound and the disk above its free floor: the output of
    // the jobs changed least recently goes first, that of `finished` (the run that has just
    // ended) last, never that of the run or of `starting` (the job about to run); a job whose
    // output goes fails with "cache_full", and a run that still finds no room fails so too.
    void keepCacheWithinBounds(const QString& starting = QString(), const QString& finished = QString());
    // Fails the jobs with "cache_full" and removes their output; the records stay.
    void evictJobs(const QStringList& ids);
    // The queued job that runs next: the first in list order of the member whose turn came
    // longest ago (or never). Caller holds mutex_.
    TranscodeJob* nextQueuedJob();
    // Ends the run's turn when it has had its share of time, has kept a segment in it, and
    // another member's job waits: the job goes back to the queue with its segments and resumes
    // after them later.
    void endTurnIfDue();
    // The free-space floor alone, without counting the cache's bytes.
    static bool cacheDiskShort();
    // The periodic look at sources and room, every few pumps; the cache's bytes are counted
    // only now and then, or when the disk runs short. Engine thread.
    void sweepTick();
    // Takes what ffmpeg finished since the last look into the kept list and the job files;
    // `pos` (seconds of the source encoded, or < 0) moves the progress. Engine thread only.
    void absorbRunOutput(double pos);
    bool runActive() const;
    void postPump();
    void postPurge(const QString& dir);
    // Probes a running job's source while its run already starts on the likely probe result,
    // when it starts from second 0. True when that run stands (or failed to start, settling the
    // job); false when pump should go on with *probe as usual. Engine thread, lock not held.
    bool runWhileProbing(const QString& id, const QString& absPath, ProbeInfo* probe);
    // The recode request of a ready job made before the range conversion; true when it was
    // queued again. Called with the lock held; may release and retake it around a probe.
    bool rangeCheck(QMutexLocker& lock, const QString& jobId, const QString& absPath, const ProbeInfo* known,
                    bool* jobGone);

    mutable QMutex mutex_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> enabled_{false};
    QList<TranscodeJob> jobs_;
    QHash<QString, ProbeCacheEntry> probeCache_;
    int videoCount_ = 0;

    // The active run; currentJobId_ only under the lock, the rest on the engine thread.
    FfmpegProcess* process_ = nullptr;
    QString currentJobId_;
    bool currentRangeFix_ = false;
    QByteArray stdoutBuffer_;
    QList<HlsSegment> runSegments_;
    double resumeOffsetSec_ = 0;
    int resumeStartNumber_ = 0;
    double lastSavedProgress_ = 0;
    bool cacheFull_ = false;
    QHash<QString, quint64> lastTurnOf_; // each member's latest turn, by turnSerial_; under the lock
    quint64 turnSerial_ = 0;
    QElapsedTimer turnClock_; // since the run's turn began; engine thread
    double turnStartDoneSec_ = 0; // the output its job had kept when the turn began; engine thread
    int pumpsSinceSweep_ = 0;
    int sweepsSinceCount_ = 0;

    QFileSystemWatcher* runWatcher_ = nullptr;
    QTimer* pumpTimer_ = nullptr;
    QTimer* scanTimer_ = nullptr;
};
