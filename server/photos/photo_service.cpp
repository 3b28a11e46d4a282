/*
 * Fronts a PhotoClassifier that lives on its own thread: passes are queued to that thread, while
 * queries and file notifications call the engine directly on the caller's thread. Before
 * startClassifier has run, queries return empty answers and notifications skip the engine. Beside
 * it runs a prefetch queue, filled by new uploads and by the first timeline page of a scope, and
 * worked off by a single job that pauses while thumbnails are requested or uploads are active.
 * prefetchMutex_ guards the queue, its set of queued paths, the handler and the running flag.
 */
#include "server/photos/photo_service.h"

#include "common/logger.h"
#include "common/paths.h"
#include "server/photos/photo_classifier.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QThread>

namespace {
constexpr int kPrefetchQueueLimit = 50000;
constexpr qint64 kThumbQuietMs = 2000;
constexpr qint64 kUploadQuietMs = 8000;
constexpr int kBackOffStepMs = 300;
constexpr int kEngineStopWaitMs = 8000;

// Both start at 0, which lies far in the past, so prefetching need not wait before the first
// request or upload.
std::atomic<qint64> lastThumbRequestMs{0};
std::atomic<qint64> lastUploadActivityMs{0};

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

QJsonObject emptyItems() { return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("items"), QJsonArray()}}; }
} // namespace

// A single thread, so the handler works on one path at a time.
PhotoService::PhotoService(QObject* parent) : QObject(parent) { prefetchPool_.setMaxThreadCount(1); }

// Prefetching ends first, after the path in hand, so no handler is still running while the engine
// shuts down. requestStop is called directly, not queued, as the engine thread may be busy.
PhotoService::~PhotoService()
{
    stopping_.exchange(true);
    prefetchPool_.waitForDone();
    if (engine_)
        engine_->requestStop();
    if (engineThread_) {
        engineThread_->quit();
        // The engine ends its rescans at their next check and then saves its lists; the thread
        // object must outlive the thread, so past the usual wait it is waited for to the end.
        if (!engineThread_->wait(kEngineStopWaitMs)) {
            logWarn(QStringLiteral("Photo engine still saving after %1 ms; waiting for it").arg(kEngineStopWaitMs));
            engineThread_->wait();
        }
    }
}

// A second call just makes sure the folders exist and leaves the running engine alone.
void PhotoService::startClassifier()
{
    QDir().mkpath(modelsDir());
    QDir().mkpath(runtimeDir());
    if (engineThread_)
        return;
    engineThread_ = new QThread(this);
    // Created without a parent, because Qt refuses to move an object that has one to another
    // thread; deleteLater at the thread's end frees it instead.
    engine_ = new PhotoClassifier();
    engine_->moveToThread(engineThread_);
    connect(engineThread_, &QThread::started, engine_, &PhotoClassifier::startWorker);
    connect(engineThread_, &QThread::finished, engine_, &QObject::deleteLater);
    engineThread_->start(QThread::InheritPriority);
    logInfo(QStringLiteral("Photo classify worker started"));
}

void PhotoService::setEnabled(bool enabled)
{
    PhotoClassifier* engine = engine_;
    if (!engine)
        return;
    // Both calls run in one step on the engine thread, so the pass starts with the new setting in
    // place.
    QMetaObject::invokeMethod(engine, [engine, enabled] {
        engine->setEnabled(enabled);
        if (enabled)
            engine->runPass();
    });
}

void PhotoService::reindex()
{
    if (engine_)
        QMetaObject::invokeMethod(engine_, &PhotoClassifier::runPass);
}

// prefetchLoop copies the handler for each path, so a new one applies from the next path on while
// a call in progress finishes with the old one.
void PhotoService::setPrefetchHandler(std::function<void(const QString&)> handler)
{
    QMutexLocker lock(&prefetchMutex_);
    prefetchHandler_ = std::move(handler);
}

QJsonObject PhotoService::timelineJson(const QString& user, const QString& device, int offset, int limit,
                                       qint64 version)
{
    if (!engine_) {
        return QJsonObject{{QStringLiteral("ok"), true},     {QStringLiteral("timeline"), true},
                           {QStringLiteral("items"), QJsonArray()}, {QStringLiteral("total"), 0},
                           {QStringLiteral("offset"), 0},    {QStringLiteral("limit"), 0}};
    }
    const QJsonObject answer = engine_->timeline(user, device, offset, limit, version);
    // Only the first page starts prefetching, and it does so after the answer has been worked out.
    if (offset < 1)
        prefetchScope(user, device);
    return answer;
}

QJsonObject PhotoService::timelineDelta(const QString& user, const QString& device, qint64 since, bool delta)
{
    return engine_ ? engine_->timelineDelta(user, device, since, delta) : emptyItems();
}

QJsonObject PhotoService::backupItems(const QString& user, const QString& device)
{
    return engine_ ? engine_->backupItems(user, device) : emptyItems();
}

QJsonObject PhotoService::sceneItems(const QString& kind, const QString& id, const QString& user, bool,
                                     const QString& device)
{
    return engine_ ? engine_->sceneItems(kind, id, user, device) : emptyItems();
}

QJsonObject PhotoService::statusJson(const QString& user, bool, const QString& device)
{
    if (engine_)
        return engine_->overview(user, device);
    return QJsonObject{{QStringLiteral("ok"), true},        {QStringLiteral("photoCount"), 0},
                       {QStringLiteral("scenes"), QJsonArray()}, {QStringLiteral("people"), QJsonArray()},
                       {QStringLiteral("indexStatus"), QStringLiteral("idle")}};
}

QJsonObject PhotoService::renamePerson(const QString& user, const QString& device, const QString& personId,
                                       const QString& name)
{
    if (engine_)
        return engine_->renamePerson(user, device, personId, name);
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("not_found")}};
}

QByteArray PhotoService::personAvatar(const QString& user, const QString& device, const QString& personId)
{
    return engine_ ? engine_->personAvatar(user, device, personId) : QByteArray();
}

bool PhotoService::setCaptureTime(const QString& path, qint64 takenMs)
{
    return engine_ && engine_->setCaptureTime(path, takenMs);
}

// The path joins the front of the queue, ahead of the backlog from prefetchScope, even if no
// engine is running.
void PhotoService::onFileWritten(const QString& path, qint64 takenMs)
{
    if (engine_)
        engine_->onFileWritten(path, takenMs);
    enqueuePrefetch(path, true);
}

void PhotoService::onFileRemoved(const QString& path)
{
    if (engine_)
        engine_->onFileRemoved(path);
}

void PhotoService::onFileMoved(const QString& source, const QString& target)
{
    if (engine_)
        engine_->onFileMoved(source, target);
}

void PhotoService::markThumbRequest() { lastThumbRequestMs.exchange(nowMs()); }

void PhotoService::markUploadActivity() { lastUploadActivityMs.exchange(nowMs()); }

QStringList PhotoService::queuedPrefetchPaths()
{
    QMutexLocker lock(&prefetchMutex_);
    return prefetchQueue_;
}

// Accepts backup paths, with backslashes turned into slashes first. A path that is already queued
// keeps its place, even when asked for at the front. Without a handler, during shutdown or with
// 50000 paths waiting, the request is dropped.
void PhotoService::enqueuePrefetch(const QString& input, bool atFront)
{
    QString path = input.trimmed();
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!path.startsWith(QLatin1String("/backup/"), Qt::CaseInsensitive))
        return;
    QMutexLocker lock(&prefetchMutex_);
    if (!prefetchHandler_ || stopping_.load() || prefetchQueued_.contains(path))
        return;
    if (prefetchQueue_.size() >= kPrefetchQueueLimit)
        return;
    if (atFront)
        prefetchQueue_.prepend(path);
    else
        prefetchQueue_.append(path);
    // Queue and set change together under the lock; a path left in the set alone could not be
    // queued again.
    prefetchQueued_.insert(path);
    if (!prefetchRunning_)
        startPrefetchJob();
}

// The caller must hold prefetchMutex_, so that testing and setting the running flag are one step
// and a second job cannot start.
void PhotoService::startPrefetchJob()
{
    prefetchRunning_ = true;
    prefetchPool_.start([this] { prefetchLoop(); });
}

// Queues a scope's files once. The mark is set before the paths are fetched, so two first pages at
// the same time do not both queue them.
void PhotoService::prefetchScope(const QString& user, const QString& device)
{
    // The line break keeps the two names apart: "ab" with "c" and "a" with "bc" would otherwise
    // give the same key.
    const QString key = user + QLatin1Char('\n') + device;
    {
        QMutexLocker lock(&prefetchMutex_);
        if (!prefetchHandler_ || prefetchedScopes_.contains(key))
            return;
        prefetchedScopes_.insert(key);
    }
    const QStringList paths = engine_ ? engine_->scopePaths(user, device) : QStringList();
    // Nothing to queue yet, so the mark is taken back and a later first page tries again.
    if (paths.isEmpty()) {
        QMutexLocker lock(&prefetchMutex_);
        prefetchedScopes_.remove(key);
        return;
    }
    for (const QString& path : paths)
        enqueuePrefetch(path, false);
}

void PhotoService::prefetchLoop()
{
    QThread::currentThread()->setPriority(QThread::LowestPriority);
    while (!stopping_.load()) {
        const qint64 now = nowMs();
        // Both quiet times must have passed. With a thumbnail request 3 s ago and an upload 5 s
        // ago, the first test is met but 5000 is below 8000, so the job sleeps in 300 ms steps for
        // about 3 s more.
        if (now - lastThumbRequestMs.load() < kThumbQuietMs || now - lastUploadActivityMs.load() < kUploadQuietMs) {
            QThread::msleep(kBackOffStepMs);
            continue;
        }
        QString path;
        std::function<void(const QString&)> handler;
        {
            QMutexLocker lock(&prefetchMutex_);
            if (prefetchQueue_.isEmpty())
                break;
            path = prefetchQueue_.takeFirst();
            // Taken out before the handler runs, so a file written again during that call can be
            // queued anew.
            prefetchQueued_.remove(path);
            handler = prefetchHandler_;
        }
        // Runs without the lock, so a slow handler does not hold up callers that queue paths.
        if (handler)
            handler(path);
    }
    // A path may have been queued between the empty check and this lock, when the running flag
    // still kept enqueuePrefetch from starting a job. Looking again here keeps it from being
    // stranded.
    QMutexLocker lock(&prefetchMutex_);
    prefetchRunning_ = false;
    if (!stopping_.load() && !prefetchQueue_.isEmpty())
        startPrefetchJob();
}
