#include "server/photos/photo_classifier.h"

#include "server/app/logger.h"

#include <QThread>
#include <QTimer>

// The engine object: construction, the worker start, the enable and stop switches, and the
// pass. Recognition itself (scenes, faces, people) joins the pass with its models; until then
// a pass publishes the indexes it has and reports them.

namespace {
constexpr int kPassIntervalMs = 600000; // 10 minutes
constexpr int kFirstPassDelayMs = 2500;
} // namespace

PhotoClassifier::PhotoClassifier()
{
    rescanPool_.setMaxThreadCount(2);
    savePool_.setMaxThreadCount(1);
}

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
    {
        // The saved classification indexes are read here once recognition lands; none yet.
        QMutexLocker lock(&mutex_);
        indexesLoaded_ = true;
        indexStatus_ = QStringLiteral("ready");
    }
    auto* timer = new QTimer(this);
    timer->setInterval(kPassIntervalMs);
    connect(timer, &QTimer::timeout, this, &PhotoClassifier::runPass);
    timer->start();
    QTimer::singleShot(kFirstPassDelayMs, this, &PhotoClassifier::runPass);
}

void PhotoClassifier::runPass()
{
    if (!enabled_.load()) {
        setStatus(QStringLiteral("stopped"), QStringLiteral("图片智能归类已停止"));
        return;
    }
    stopRequested_.store(false);
    int photos = 0;
    {
        QMutexLocker lock(&mutex_);
        for (const UserDeviceIndex& index : qAsConst(indexes_))
            photos += index.photos.size();
    }
    setStatus(QStringLiteral("ready"), QStringLiteral("已归类备份图片 %1 张").arg(photos));
}

void PhotoClassifier::setStatus(const QString& status, const QString& message)
{
    {
        QMutexLocker lock(&mutex_);
        indexStatus_ = status;
        statusMessage_ = message;
    }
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

QJsonObject PhotoClassifier::renamePerson(const QString&, const QString&, const QString&, const QString&)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("not_found")}};
}

QByteArray PhotoClassifier::personAvatar(const QString&, const QString&, const QString&) { return QByteArray(); }

void PhotoClassifier::publishIndex(UserDeviceIndex index)
{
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
