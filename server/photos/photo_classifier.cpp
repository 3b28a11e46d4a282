/*
 * Sets up the engine's inference sessions and thread pools, starts its timed passes and winds
 * everything down again. Stopping works through atomic flags that can be set without the mutex,
 * while status, indexes and scope lists are read and written under it. Once started, the engine
 * loads its indexes and then lets timers drive the passes.
 */
#include "server/photos/photo_classifier.h"

#include "common/logger.h"
#include "server/photos/onnx_session.h"

#include <QThread>
#include <QTimer>

// The engine object: construction, the worker start, the enable and stop switches.

namespace {
constexpr int kPassIntervalMs = 600000; // 10 minutes
constexpr int kFirstPassDelayMs = 2500;
} // namespace

PhotoClassifier::PhotoClassifier()
    : sceneSession_(new OnnxSession), faceDetectorSession_(new OnnxSession), faceEmbedderSession_(new OnnxSession),
      ultraFacePriors_(buildUltraFacePriors())
{
    // A stop ends a running inference worker at once.
    sceneSession_->setStopFlag(&stopRequested_);
    faceDetectorSession_->setStopFlag(&stopRequested_);
    faceEmbedderSession_->setStopFlag(&stopRequested_);
    rescanPool_.setMaxThreadCount(2);
    savePool_.setMaxThreadCount(1);
}

// The flags go up before the waits so running work can end early. Rescans are drained first
// because they may queue saves; the last save then runs on this thread with both pools idle.
PhotoClassifier::~PhotoClassifier()
{
    stopRequested_.store(true);
    shuttingDown_.store(true);
    rescanPool_.waitForDone();
    savePool_.waitForDone();
    saveListsAndCaptures();
}

void PhotoClassifier::startWorker()
{
    loadIndexes();
    auto* timer = new QTimer(this);
    timer->setInterval(kPassIntervalMs);
    connect(timer, &QTimer::timeout, this, &PhotoClassifier::runPass);
    timer->start();
    // The first pass comes after 2.5 seconds; the repeating timer first fires 10 minutes after the
    // start.
    QTimer::singleShot(kFirstPassDelayMs, this, &PhotoClassifier::runPass);
}

void PhotoClassifier::setStatus(const QString& status, const QString& message)
{
    {
        QMutexLocker lock(&mutex_);
        indexStatus_ = status;
        statusMessage_ = message;
    }
    // Emitted after the lock is released: a directly connected slot that calls indexStatus() would
    // otherwise deadlock on the non-recursive mutex.
    emit statusChanged();
}

void PhotoClassifier::setEnabled(bool enabled)
{
    enabled_.store(enabled);
    if (!enabled)
        stopRequested_.store(true);
}

void PhotoClassifier::requestStop()
{
    stopRequested_.store(true);
    shuttingDown_.store(true);
}

QString PhotoClassifier::indexStatus()
{
    QMutexLocker lock(&mutex_);
    return indexStatus_;
}

void PhotoClassifier::publishIndex(UserDeviceIndex index)
{
    // Works on this call's own copy, so it needs no lock.
    rebuildOverviews(index);
    const QString key = scopeKey(index.user, index.device);
    QMutexLocker lock(&mutex_);
    indexes_.insert(key, index);
}

qint64 PhotoClassifier::scopeVersion(const QString& user, const QString& device)
{
    QMutexLocker lock(&mutex_);
    const auto it = scopeLists_.constFind(scopeKey(user, device));
    return it == scopeLists_.cend() ? 0 : it->version;
}

void PhotoClassifier::waitForBackgroundWork()
{
    // A rescan queues a save and a save never queues a rescan: two rounds settle both.
    for (int round = 0; round < 3; ++round) {
        rescanPool_.waitForDone();
        savePool_.waitForDone();
    }
}
