/*
 * Keeps the engine's job list across restarts by writing all of jobs_ to one JSON file and reading
 * it back. saveJobs builds on jobJson and adds the fields that answer leaves out, while
 * jobFromJson reads both sets. loadJobs must run before removeStrayJobDirs, which deletes each job
 * folder the list does not name and would clear them all with an empty list. Locking differs:
 * saveJobs expects the caller to hold mutex_, whereas the other two take it themselves and would
 * deadlock if it were already held.
 */
#include "server/media/transcode_engine.h"

#include "common/atomic_file.h"
#include "common/logger.h"
#include "common/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

// The job list on disk: jobs.json in the transcode cache, and the job folders it names.

namespace {
const QString kRunning = QStringLiteral("running");
const QString kPaused = QStringLiteral("paused");

QString jobsFile() { return transcodeCacheDir() + QStringLiteral("/jobs.json"); }

// A missing key or one of the wrong type falls back to a default, so lists that lack some fields
// still load. Nothing is validated here; loadJobs decides which records to keep.
TranscodeJob jobFromJson(const QJsonObject& item)
{
    TranscodeJob job;
    auto text = [&item](const char* key) { return item.value(QLatin1String(key)).toString(); };
    auto number = [&item](const char* key, double fallback) { return item.value(QLatin1String(key)).toDouble(fallback); };
    auto flag = [&item](const char* key) { return item.value(QLatin1String(key)).toBool(false); };
    job.id = text("id");
    job.path = text("path");
    job.absPath = text("absPath");
    job.quality = text("quality");
    job.owner = text("owner");
    job.status = text("status");
    job.error = text("error");
    job.progress = number("progress", 0);
    job.durationSec = number("durationSec", 0);
    job.doneSec = number("doneSec", 0);
    // The fallback is -1, not 0, because 0 would read as a failure at the very start.
    job.failedAtSec = number("failedAtSec", -1);
    job.sourceWidth = item.value(QStringLiteral("sourceWidth")).toInt(0);
    job.sourceHeight = item.value(QStringLiteral("sourceHeight")).toInt(0);
    // JSON numbers are doubles, which hold whole numbers exactly up to 2^53, ample for file sizes
    // and millisecond times.
    job.sourceSize = qint64(number("sourceSize", 0));
    job.sourceMtimeMs = qint64(number("sourceMtimeMs", 0));
    job.createdAt = qint64(number("createdAt", 0));
    job.updatedAt = qint64(number("updatedAt", 0));
    job.playable = flag("playable");
    job.autoResume = flag("autoResume");
    job.restart = flag("restart");
    job.rangeTv = flag("rangeTv");
    job.rangeRev = item.value(QStringLiteral("rangeRev")).toInt(0);
    return job;
}

} // namespace

// The source's disk path and the owner are left out on purpose of this shape; saveJobs adds them
// for the file. A field added here is saved as well, but comes back only if jobFromJson reads it.
QJsonObject TranscodeEngine::jobJson(const TranscodeJob& job)
{
    return QJsonObject{{QStringLiteral("id"), job.id},
                       {QStringLiteral("path"), job.path},
                       {QStringLiteral("quality"), job.quality},
                       {QStringLiteral("status"), job.status},
                       {QStringLiteral("error"), job.error},
                       {QStringLiteral("progress"), job.progress},
                       {QStringLiteral("durationSec"), job.durationSec},
                       {QStringLiteral("doneSec"), job.doneSec},
                       {QStringLiteral("sourceWidth"), job.sourceWidth},
                       {QStringLiteral("sourceHeight"), job.sourceHeight},
                       {QStringLiteral("playable"), job.playable},
                       {QStringLiteral("autoResume"), job.autoResume},
                       {QStringLiteral("createdAt"), double(job.createdAt)},
                       {QStringLiteral("updatedAt"), double(job.updatedAt)}};
}

// Each call rewrites the whole list, so the cost grows with the number of jobs and not with the
// size of the change.
void TranscodeEngine::saveJobs()
{
    QJsonArray array;
    for (const TranscodeJob& job : jobs_) {
        QJsonObject item = jobJson(job);
        item.insert(QStringLiteral("absPath"), job.absPath);
        item.insert(QStringLiteral("owner"), job.owner);
        item.insert(QStringLiteral("sourceSize"), double(job.sourceSize));
        item.insert(QStringLiteral("sourceMtimeMs"), double(job.sourceMtimeMs));
        item.insert(QStringLiteral("failedAtSec"), job.failedAtSec);
        item.insert(QStringLiteral("restart"), job.restart);
        item.insert(QStringLiteral("rangeTv"), job.rangeTv);
        item.insert(QStringLiteral("rangeRev"), job.rangeRev);
        array.append(item);
    }
    // The cache folder may not exist yet on the first save.
    QDir().mkpath(transcodeCacheDir());
    writeFileAtomic(jobsFile(), QJsonDocument(QJsonObject{{QStringLiteral("jobs"), array}}).toJson(QJsonDocument::Compact));
}

void TranscodeEngine::loadJobs()
{
    QMutexLocker lock(&mutex_);
    // Cleared before any early return, so a missing or bad file leaves an empty list rather than
    // the previous one.
    jobs_.clear();
    const QString path = jobsFile();
    // No file is the normal state before the first save, so it is not reported as a bad one.
    if (!QFileInfo::exists(path))
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        keepAsideBadFile(path, QStringLiteral("cannot be read"));
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    file.close();
    // Text that fails to parse gives a null document, which is not an object, so this one test
    // covers both broken JSON and JSON of the wrong shape.
    if (!document.isObject() || !document.object().value(QStringLiteral("jobs")).isArray()) {
        keepAsideBadFile(path, QStringLiteral("not a job list"));
        return;
    }
    for (const QJsonValue& value : document.object().value(QStringLiteral("jobs")).toArray()) {
        TranscodeJob job = jobFromJson(value.toObject());
        // The ffmpeg run behind this status belonged to the earlier process, so the job comes back
        // as paused with autoResume set, which marks it as interrupted rather than paused by a
        // user. Its playable flag may be out of date and is taken from the disk again.
        if (job.status == kRunning) {
            job.status = kPaused;
            job.autoResume = true;
            job.playable = QFileInfo::exists(jobDirFor(job.id) + QStringLiteral("/index.m3u8"));
        }
        // The id names a folder that is deleted with the job: only job folder names pass.
        if (!isJobDirName(job.id) || job.path.isEmpty())
            continue;
        jobs_.append(job);
    }
}

void TranscodeEngine::removeStrayJobDirs()
{
    QSet<QString> named;
    {
        // The lock covers only the copying of the ids; deleting folders can be slow and would
        // otherwise block requests from other threads.
        QMutexLocker lock(&mutex_);
        for (const TranscodeJob& job : jobs_)
            named.insert(job.id);
    }
    const QStringList dirs = QDir(transcodeCacheDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : dirs) {
        // Folders whose names do not have the job form are left alone, whatever else is kept in
        // the cache.
        if (isJobDirName(name) && !named.contains(name))
            QDir(jobDirFor(name)).removeRecursively();
    }
}
