/*
 * Runs one ffmpeg process that turns a job's source into numbered HLS segments, and resumes from
 * segments kept earlier. startRun settles what is on disk and launches; progress lines and folder
 * changes both lead to absorbRunOutput; onProcFinished settles the files, lets finishJob decide
 * the job's status and calls postPump. The job table and currentJobId_ are used under mutex_,
 * while the run's own state, such as runSegments_ and the resume values, is used without it.
 */
#include "server/media/transcode_engine.h"

#include "common/config.h"
#include "common/logger.h"
#include "common/paths.h"
#include "server/media/ffmpeg_input.h"
#include "server/media/video_files.h"

#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>

#include <algorithm>
#include <cmath>

namespace {
constexpr int kRunStartWaitMs = 5000;
constexpr int kMinSegmentSeconds = 2;
// Serves twice: a source duration at or below this counts as unknown, and a resume offset at or
// below it is not worth a seek.
constexpr double kMinDurationSec = 0.5;
// A job that still runs stays below 1; finishJob sets 1 when the job is ready.
constexpr double kMaxRunningProgress = 0.99;
constexpr double kProgressSaveStep = 0.05;

// Values go to ffmpeg as text. In each row bufsize is twice maxrate, which lets the rate swing
// over about two seconds.
struct EncoderSettings {
    const char* level;
    const char* crf;
    const char* maxrate;
    const char* bufsize;
    const char* audioRate;
};

EncoderSettings encoderSettings(const QString& profile)
{
    if (profile == QLatin1String("480p"))
        return {"3.0", "23", "1.5M", "3M", "96k"};
    if (profile == QLatin1String("720p"))
        return {"3.1", "23", "3M", "6M", "128k"};
    if (profile == QLatin1String("4k"))
        return {"5.1", "22", "16M", "32M", "192k"};
    // Any profile name not matched above gets this row.
    return {"4.1", "23", "5M", "10M", "128k"};
}

int segmentSeconds()
{
    // A missing or non-numeric setting gives 6; 0, 1 or a negative number is raised to 2.
    const int configured = Config::mediaSection(Config::current()).value(QStringLiteral("segmentSeconds")).toInt(6);
    return std::max(kMinSegmentSeconds, configured);
}

QString preset()
{
    const QJsonValue value = Config::mediaSection(Config::current()).value(QStringLiteral("preset"));
    return value.isString() ? value.toString() : QStringLiteral("veryfast");
}

// Callers check that the duration is above kMinDurationSec first, since it is the divisor. 90 of
// 120 s gives 0.75, and 120 of 120 s gives 0.99.
double runningProgress(double pos, double duration)
{
    return std::clamp(pos / duration, 0.0, kMaxRunningProgress);
}
} // namespace

QString scaleFilter(const QString& profile)
{
    // min() against the input size keeps a small source from being enlarged. The second scale
    // rounds down to even sides, which yuv420p needs: 853x479 becomes 852x478. The quotes keep the
    // commas inside min() from ending the filter.
    return QStringLiteral("scale=w='min(%1,iw)':h='min(%2,ih)':force_original_aspect_ratio=decrease,"
                          "scale=trunc(iw/2)*2:trunc(ih/2)*2")
        .arg(profileWidth(profile))
        .arg(profileHeight(profile));
}

// offset and startNumber must describe the same kept segments: their total length and their count.
QStringList TranscodeEngine::buildFfmpegArgs(const TranscodeJob& job, const ProbeInfo& probe, double offset,
                                             unsigned startNumber)
{
    const EncoderSettings settings = encoderSettings(job.quality);
    const QString s = QString::number(segmentSeconds());
    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-y"),
                     QStringLiteral("-progress"), QStringLiteral("pipe:1")};
    // Placed before the input, -ss seeks in the source, and output times start again near 0. That
    // is why onProcReadyRead adds the offset back.
    if (offset > kMinDurationSec)
        args << QStringLiteral("-ss") << QString::number(offset, 'f', 3);
    args << ffmpegInputArgs(job.absPath);
    args << QStringLiteral("-map") << QStringLiteral("0:v:0");
    if (probe.hasAudio)
        args << QStringLiteral("-map") << QStringLiteral("0:a:0?");
    args << QStringLiteral("-c:v") << QStringLiteral("libx264") << QStringLiteral("-preset") << preset()
         << QStringLiteral("-profile:v") << QStringLiteral("high") << QStringLiteral("-level")
         << QLatin1String(settings.level) << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p")
         << QStringLiteral("-crf") << QLatin1String(settings.crf) << QStringLiteral("-maxrate")
         << QLatin1String(settings.maxrate) << QStringLiteral("-bufsize") << QLatin1String(settings.bufsize);
    // Forces a key frame at 0, 6, 12 s and so on for a length of 6. HLS can cut only at key
    // frames, so segments would otherwise run long.
    args << QStringLiteral("-force_key_frames") << QStringLiteral("expr:gte(t,n_forced*%1)").arg(s);
    QString filter = scaleFilter(job.quality);
    // Squeezes full-range samples into TV range; the options below then label the stream to match.
    if (probe.fullRange)
        filter += QStringLiteral(",scale=in_range=pc:out_range=tv,format=yuv420p");
    args << QStringLiteral("-vf") << filter;
    if (probe.fullRange)
        args << QStringLiteral("-color_range") << QStringLiteral("tv") << QStringLiteral("-x264-params")
             << QStringLiteral("fullrange=off");
    if (probe.hasAudio)
        args << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a")
             << QLatin1String(settings.audioRate) << QStringLiteral("-ac") << QStringLiteral("2");
    else
        args << QStringLiteral("-an");
    // List size 0 keeps every segment of the run in the playlist. With 10 segments kept (0 to 9),
    // the run goes on at seg00010.ts. The names are relative, so the files land in the working
    // directory that startRun sets.
    args << QStringLiteral("-hls_time") << s << QStringLiteral("-hls_flags") << QStringLiteral("independent_segments")
         << QStringLiteral("-hls_list_size") << QStringLiteral("0") << QStringLiteral("-start_number")
         << QString::number(startNumber) << QStringLiteral("-hls_segment_filename") << QStringLiteral("seg%05d.ts")
         << QStringLiteral("part.m3u8");
    return args;
}

// The job is a copy, so it stays valid while the mutex is free; the stored job is looked up again
// by id before it is changed.
void TranscodeEngine::startRun(TranscodeJob job, const ProbeInfo& probe)
{
    const QString dir = jobDirFor(job.id);
    QDir().mkpath(dir);
    QList<HlsSegment> kept;
    if (job.restart) {
        purgeTranscodeOutput(dir);
    } else {
        kept = readSegmentsJson(dir);
        // Takes in segments that a run left in part.m3u8 without their being recorded. It has to
        // come before that file is removed below.
        mergePartPlaylist(dir, kept, kept.size());
        pruneMissingSegments(dir, kept);
    }
    double sum = totalDuration(kept);
    // failedAtSec is the length kept at the last failure, -1 when there is none. With 120.4
    // recorded and 120.0 kept, the difference is under 1 s and counts as the same point.
    if (!kept.isEmpty() && job.failedAtSec >= 0 && std::fabs(sum - job.failedAtSec) < 1) {
        logWarn(QStringLiteral("Transcode restart from scratch: resume point %1s keeps failing").arg(sum, 0, 'f', 1));
        purgeTranscodeOutput(dir);
        kept.clear();
        sum = 0;
    }
    // An old part.m3u8 could otherwise be merged as output of the new run.
    QFile::remove(dir + QStringLiteral("/part.m3u8"));
    // Clears segment files from the first number the new run will write.
    deleteSegmentsFrom(dir, kept.size());
    writeSegmentsJson(dir, kept);
    writeIndexPlaylist(dir, kept, false);

    // One process object serves all runs, so its signals are connected once; connecting per run
    // would call the handlers several times. Separate channels keep error text out of the progress
    // lines.
    if (!process_) {
        process_ = new FfmpegProcess(this);
        process_->setProcessChannelMode(QProcess::SeparateChannels);
        connect(process_, &QProcess::readyReadStandardOutput, this, &TranscodeEngine::onProcReadyRead);
        connect(process_, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
                &TranscodeEngine::onProcFinished);
    }
    // ffmpeg renames part.m3u8 into place after every segment: players hear of a new segment
    // then, not only at its next progress report.
    if (!runWatcher_) {
        runWatcher_ = new QFileSystemWatcher(this);
        connect(runWatcher_, &QFileSystemWatcher::directoryChanged, this, &TranscodeEngine::onJobDirChanged);
    }
    // Watches the current job's folder alone. The check is there because Qt warns about an empty
    // list.
    if (!runWatcher_->directories().isEmpty())
        runWatcher_->removePaths(runWatcher_->directories());
    runWatcher_->addPath(dir);
    process_->prepare();
    process_->setWorkingDirectory(dir);
    process_->setProgram(findFfmpeg());
    process_->setArguments(buildFfmpegArgs(job, probe, sum, unsigned(kept.size())));

    currentRangeFix_ = probe.fullRange;
    stdoutBuffer_.clear();
    runSegments_ = kept;
    resumeOffsetSec_ = sum;
    resumeStartNumber_ = kept.size();
    {
        QMutexLocker lock(&mutex_);
        // Set before the start, because absorbRunOutput ignores output while no known job is
        // current.
        currentJobId_ = job.id;
    }
    if (sum > kMinDurationSec)
        logInfo(QStringLiteral("Transcode resume %1 %2 at %3s").arg(job.quality, job.path).arg(sum, 0, 'f', 1));
    else
        logInfo(QStringLiteral("Transcode start %1 %2").arg(job.quality, job.path));

    process_->start(QIODevice::ReadWrite);
    if (process_->waitForStarted(kRunStartWaitMs)) {
        QMutexLocker lock(&mutex_);
        TranscodeJob* stored = findJob(job.id);
        // The mutex was free during the wait, so the job may have been deleted, paused or
        // cancelled. The kill leads to onProcFinished, which cleans up and pumps, so neither is
        // done here.
        if (!stored || stored->status != QLatin1String("running")) {
            lock.unlock();
            killRunningProcess();
            return;
        }
        stored->doneSec = sum;
        // The restart has been carried out; left set, it would discard the segments again at the
        // next resume.
        stored->restart = false;
        stored->progress = stored->durationSec > kMinDurationSec ? runningProgress(sum, stored->durationSec) : 0;
        stored->updatedAt = nowMs();
        lastSavedProgress_ = stored->progress;
        saveJobs();
        return;
    }
    {
        // A program that fails to start emits no finished signal, so this branch must fail the
        // job, release currentJobId_ and pump by itself.
        QMutexLocker lock(&mutex_);
        if (TranscodeJob* stored = findJob(job.id)) {
            stored->status = QStringLiteral("failed");
            stored->error = QStringLiteral("ffmpeg_start_failed");
            saveJobs();
        }
        currentJobId_.clear();
    }
    postPump();
}

void TranscodeEngine::killRunningProcess()
{
    // Does not wait for the end; that arrives later through onProcFinished.
    if (process_ && process_->state() != QProcess::NotRunning)
        process_->kill();
}

void TranscodeEngine::applyPriority()
{
    // Before the process is running there is no process id to apply the value to.
    if (process_ && process_->state() == QProcess::Running)
        applyNiceValue(process_->processId(), configuredPriority());
}

void TranscodeEngine::onProcReadyRead()
{
    if (!process_)
        return;
    // Output comes in pieces that may split a line, so an unfinished line waits in the buffer for
    // the rest.
    stdoutBuffer_ += process_->readAllStandardOutput();
    int newline;
    while ((newline = stdoutBuffer_.indexOf('\n')) >= 0) {
        const QByteArray line = stdoutBuffer_.left(newline).trimmed();
        stdoutBuffer_.remove(0, newline + 1);
        // The equals sign keeps out_time_ms and out_time_us lines from matching. With an offset of
        // 60, out_time=00:01:30.5 gives source position 150.5.
        if (line.startsWith("out_time="))
            absorbRunOutput(parseHmsSeconds(QString::fromLatin1(line.mid(9))) + resumeOffsetSec_);
    }
}

void TranscodeEngine::onJobDirChanged()
{
    // -1 stands for no position known: only new segments matter here.
    if (runActive())
        absorbRunOutput(-1);
}

// Looks the job up twice because the mutex is released during the file work, and the job can
// vanish meanwhile.
void TranscodeEngine::absorbRunOutput(double pos)
{
    QString id;
    {
        QMutexLocker lock(&mutex_);
        // A job deleted or dropped while it runs gets nothing more written for it.
        if (findJob(currentJobId_))
            id = currentJobId_;
    }
    if (id.isEmpty())
        return;
    const QString dir = jobDirFor(id);
    const bool added = mergePartPlaylist(dir, runSegments_, resumeStartNumber_);
    if (added) {
        writeSegmentsJson(dir, runSegments_);
        writeIndexPlaylist(dir, runSegments_, false);
    }
    // A folder change that brought no new segment changes nothing in the job.
    if (pos < 0 && !added)
        return;
    QMutexLocker lock(&mutex_);
    TranscodeJob* job = findJob(id);
    if (!job)
        return;
    job->doneSec = totalDuration(runSegments_);
    job->updatedAt = nowMs();
    // ffmpeg's out_time can stay at 0 (a source with long gaps between frames) while segments
    // come: the output already kept counts as well.
    if (job->durationSec > kMinDurationSec)
        job->progress = std::max(job->progress, runningProgress(std::max(pos, job->doneSec), job->durationSec));
    updatePlayable(*job);
    // Limits writes of the job list: without a new segment, a job saved at 0.40 is saved again
    // from about 0.45.
    if (added || job->progress - lastSavedProgress_ >= kProgressSaveStep) {
        lastSavedProgress_ = job->progress;
        saveJobs();
    }
}

// Every end of a started run arrives here, kills included. The files are settled before finishJob
// changes the status, so a job is not called ready before its final playlist is written.
void TranscodeEngine::onProcFinished(int exitCode, QProcess::ExitStatus status)
{
    const QString errorText = process_ ? QString::fromUtf8(process_->readAllStandardError()) : QString();
    const bool clean = status == QProcess::NormalExit && exitCode == 0;
    QString id;
    QString reason = errorText.right(400);
    bool gone = false;
    bool cancelled = false;
    {
        QMutexLocker lock(&mutex_);
        id = currentJobId_;
        const TranscodeJob* job = findJob(id);
        gone = !job;
        cancelled = job && job->status == QLatin1String("cancelled");
        // The member sees the video by the name he knows, never where it lies on the disk.
        if (job)
            reason = withLogicalSource(errorText, job->absPath, job->path).right(400);
    }
    const QString dir = jobDirFor(id);
    // Stops watching first, so that the cleanup below is not taken for output of the run.
    if (runWatcher_ && !runWatcher_->directories().isEmpty())
        runWatcher_->removePaths(runWatcher_->directories());
    if (id.isEmpty()) {
        runSegments_.clear();
    } else if (gone) {
        // Deleted or dropped meanwhile: its output has no owner left.
        purgeDir(dir);
        runSegments_.clear();
    } else if (cancelled || cacheFull_) {
        purgeTranscodeOutput(dir);
        runSegments_.clear();
    } else {
        // Picks up segments written since the last event. Paused and failed runs come this way too
        // and keep their segments; only a clean end marks the playlist as complete.
        mergePartPlaylist(dir, runSegments_, resumeStartNumber_);
        pruneMissingSegments(dir, runSegments_);
        writeSegmentsJson(dir, runSegments_);
        writeIndexPlaylist(dir, runSegments_, clean);
        QFile::remove(dir + QStringLiteral("/part.m3u8"));
        deleteSegmentsFrom(dir, runSegments_.size());
    }
    const double done = totalDuration(runSegments_);
    {
        QMutexLocker lock(&mutex_);
        // Tested first, because a run killed over a full cache would otherwise be reported as
        // "killed".
        if (cacheFull_)
            finishJob(QStringLiteral("failed"), QStringLiteral("cache_full"), done);
        else if (clean)
            finishJob(QStringLiteral("ready"), QString(), done);
        else if (status == QProcess::CrashExit)
            finishJob(QStringLiteral("failed"), QStringLiteral("killed"), done);
        else
            finishJob(QStringLiteral("failed"),
                      reason.isEmpty() ? QStringLiteral("ffmpeg_exit_%1").arg(exitCode) : reason.left(180), done);
    }
    // The run's state must be blank before postPump can lead to another run.
    runSegments_.clear();
    resumeOffsetSec_ = 0;
    resumeStartNumber_ = 0;
    cacheFull_ = false;
    keepCacheWithinBounds(QString(), id);
    postPump();
}

// The caller holds mutex_. The status passed in is only a proposal: a job already cancelled,
// paused or queued again keeps its own.
void TranscodeEngine::finishJob(const QString& status, const QString& error, double doneSec)
{
    // Taken and cleared before the early returns, so the flag cannot carry over to a later job.
    const bool rangeFix = currentRangeFix_;
    currentRangeFix_ = false;
    TranscodeJob* job = findJob(currentJobId_);
    currentJobId_.clear();
    if (!job)
        return;
    job->updatedAt = nowMs();
    if (job->status == QLatin1String("cancelled")) {
        job->doneSec = 0;
        job->progress = 0;
        job->playable = false;
        saveJobs();
        logInfo(QStringLiteral("Transcode cancelled %1 %2").arg(job->quality, job->path));
        return;
    }
    job->doneSec = doneSec;
    // Paused before the kill, or paused and already queued again: the kept segments wait.
    if (job->status == QLatin1String("paused") || job->status == QLatin1String("queued")) {
        if (job->durationSec > kMinDurationSec)
            job->progress = runningProgress(doneSec, job->durationSec);
        updatePlayable(*job);
        saveJobs();
        if (job->status == QLatin1String("paused"))
            logInfo(QStringLiteral("Transcode paused %1 %2 at %3s").arg(job->quality, job->path).arg(doneSec, 0, 'f', 1));
        return;
    }
    job->status = status;
    job->error = error;
    const double shortfall = job->durationSec - doneSec;
    // A zero exit code does not prove a full output. The allowed gap is 2% but at least 10 s: 72 s
    // for a one-hour film, 10 s for a five-minute clip. An unknown duration skips the test.
    if (status == QLatin1String("ready") && job->durationSec > kMinDurationSec
        && shortfall > std::max(0.02 * job->durationSec, 10.0)) {
        // Output far short of the source is no film to play: the job fails, and a new request
        // starts it from scratch (its kept output ends where it failed).
        logWarn(QStringLiteral("Transcode output is %1s short of the source (%2): check resume offsets")
                    .arg(shortfall, 0, 'f', 1)
                    .arg(job->path));
        job->status = QStringLiteral("failed");
        job->error = QStringLiteral("output_short");
    }
    if (job->status == QLatin1String("ready")) {
        job->progress = 1;
        job->failedAtSec = -1;
        // The job is marked as TV range only once a run with the range filter has ended ready.
        if (rangeFix) {
            job->rangeTv = true;
            job->rangeRev = 1;
        }
    } else if (job->status == QLatin1String("failed")) {
        // startRun compares this with the kept length to decide whether to resume or start over.
        job->failedAtSec = doneSec;
    }
    updatePlayable(*job);
    saveJobs();
    logInfo(QStringLiteral("Transcode %1 %2 %3").arg(job->status, job->quality, job->path));
}
