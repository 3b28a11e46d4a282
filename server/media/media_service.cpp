/*
 * Owns the transcoding engine and the thread it lives on, and passes callers' requests to it.
 * startTranscodeWorker() creates both once; until then engine_ is null, and requests get a fixed
 * answer or do nothing. Job and query calls run directly on the caller's thread, whereas priority,
 * scan and enable requests are queued to the engine's event loop and return at once. The
 * destructor shuts the engine down before it ends the thread.
 */
#include "server/media/media_service.h"

#include "common/logger.h"
#include "common/paths.h"
#include "server/media/play_answer.h"
#include "server/media/video_files.h"

#include <QDir>
#include <QThread>

namespace {
constexpr int kThreadEndWaitMs = 8000;
}

MediaService::MediaService(QObject* parent) : QObject(parent) {}

MediaService::~MediaService()
{
    // quit() only makes the event loop return after the slot it is running, so the engine is told
    // to shut down first. The wait below can block the destructor for 8 seconds.
    if (engine_)
        engine_->shutdown();
    if (thread_) {
        thread_->quit();
        if (!thread_->wait(kThreadEndWaitMs)) {
            // Freeing a running thread would crash; it ends with the process.
            logError(QStringLiteral("Media transcode worker did not end within %1 ms").arg(kThreadEndWaitMs));
            // The thread is a child of this object, and ~QObject() deletes its children.
            thread_->setParent(nullptr);
            thread_ = nullptr;
        }
    }
}

void MediaService::startTranscodeWorker()
{
    QDir().mkpath(transcodeCacheDir());
    const QString ffmpeg = findFfmpeg();
    if (!ffmpeg.isEmpty())
        logInfo(QStringLiteral("Media / transcode: ffmpeg %1").arg(ffmpeg));
    else
        logWarn(QStringLiteral("ffmpeg not found — transcode and video thumbs need ffmpeg next to the server"));
    // A repeated call still makes the folder and logs ffmpeg, but must not replace the running
    // engine.
    if (thread_)
        return;
    thread_ = new QThread(this);
    // Created without a parent, as moveToThread() refuses an object that has one; deleteLater
    // frees it when the thread finishes.
    engine_ = new TranscodeEngine;
    engine_->moveToThread(thread_);
    // The receiver lives on the new thread, so startWorker() runs there.
    connect(thread_, &QThread::started, engine_, &TranscodeEngine::startWorker);
    connect(thread_, &QThread::finished, engine_, &QObject::deleteLater);
    thread_->start(QThread::InheritPriority);
    logInfo(QStringLiteral("Media transcode worker started"));
}

QJsonObject MediaService::enqueue(const QString& path, const QString& absPath, const QString& quality,
                                  const QString& owner)
{
    if (!engine_)
        return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("not_ready")}};
    return engine_->enqueue(path, absPath, quality, owner);
}

bool MediaService::pauseJob(const QString& id) { return engine_ && engine_->pauseJob(id, false); }
bool MediaService::resumeJob(const QString& id) { return engine_ && engine_->resumeJob(id); }
bool MediaService::cancelJob(const QString& id) { return engine_ && engine_->cancelJob(id); }
bool MediaService::deleteJob(const QString& id) { return engine_ && engine_->deleteJob(id); }

QJsonArray MediaService::jobs(const JobFilter& visible) const
{
    return engine_ ? engine_->jobsJson(visible) : QJsonArray();
}

QJsonObject MediaService::status(const JobFilter& visible) const
{
    if (!engine_)
        return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("videoCount"), 0},
                           {QStringLiteral("transcodeQueue"), 0}};
    return engine_->statusJson(visible);
}

QJsonObject MediaService::playInfo(const QString& path, const QString& absPath, const QString& quality)
{
    if (engine_)
        return engine_->playInfo(path, absPath, quality);
    // Without an engine the original is offered whatever quality was asked for.
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("quality"), QStringLiteral("original")},
                       {QStringLiteral("status"), QStringLiteral("original")},
                       {QStringLiteral("playable"), true},
                       {QStringLiteral("url"), rawFileUrl(path)}};
}

QString MediaService::hlsFilePath(const QString& jobId, const QString& name) const
{
    return engine_ ? engine_->hlsFilePath(jobId, name) : QString();
}

QString MediaService::jobPath(const QString& jobId) const { return engine_ ? engine_->jobPath(jobId) : QString(); }
QString MediaService::jobAbsPath(const QString& jobId) const { return engine_ ? engine_->jobAbsPath(jobId) : QString(); }

void MediaService::applyPriority()
{
    // The method is looked up by name at run time: after a rename in the engine this still
    // compiles, but the call fails.
    if (engine_)
        QMetaObject::invokeMethod(engine_, "applyPriority", Qt::QueuedConnection);
}

void MediaService::scanLibrary()
{
    if (engine_)
        QMetaObject::invokeMethod(engine_, "scanMediaLibrary", Qt::QueuedConnection);
}

void MediaService::setEnabled(bool on)
{
    if (engine_)
        QMetaObject::invokeMethod(engine_, "setEnabled", Qt::QueuedConnection, Q_ARG(bool, on));
}
