#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QThreadPool>

#include <atomic>
#include <functional>

class PhotoClassifier;
class QThread;

// The photo library's face toward the rest of the core service. It runs the engine on a thread
// of its own and forwards every question and file notification to it (fixed fallbacks while no
// engine exists), keeps the users' photo collections, and makes thumbnails of backup photos
// ahead of time on one lowest-priority thread that yields to clients browsing or uploading.
class PhotoService : public QObject {
    Q_OBJECT
public:
    explicit PhotoService(QObject* parent = nullptr);
    ~PhotoService() override;
    PhotoService(const PhotoService&) = delete;
    PhotoService& operator=(const PhotoService&) = delete;

    // Makes the models and runtime folders; starts the engine once.
    void startClassifier();
    // Queued on the engine thread; switching on also asks for a pass.
    void setEnabled(bool enabled);
    void setPrefetchHandler(std::function<void(const QString&)> handler);
    PhotoClassifier* engine() const { return engine_; }

    QJsonObject timelineJson(const QString& user, const QString& device, int offset, int limit, qint64 version = 0);
    QJsonObject timelineDelta(const QString& user, const QString& device, qint64 since, bool delta);
    QJsonObject backupItems(const QString& user, const QString& device);
    QJsonObject sceneItems(const QString& kind, const QString& id, const QString& user, bool isAdmin,
                           const QString& device);
    QJsonObject statusJson(const QString& user, bool isAdmin, const QString& device);
    QJsonObject renamePerson(const QString& user, const QString& device, const QString& personId, const QString& name);
    QByteArray personAvatar(const QString& user, const QString& device, const QString& personId);
    bool setCaptureTime(const QString& path, qint64 takenMs);
    void onFileWritten(const QString& path, qint64 takenMs);
    void onFileRemoved(const QString& path);
    void onFileMoved(const QString& source, const QString& target);
    void reindex();

    // Collections: {"ok": true, "items": [...]}, and one create, replace or delete.
    QJsonObject collectionsJson(const QString& user);
    QJsonObject updateCollection(const QString& user, const QJsonObject& body, bool* conflict = nullptr);

    // A client is fetching thumbnails, or writing an upload body: prefetching holds back.
    static void markThumbRequest();
    static void markUploadActivity();

    // For tests: the paths waiting for a thumbnail, in queue order.
    QStringList queuedPrefetchPaths();

private:
    void enqueuePrefetch(const QString& path, bool atFront);
    void prefetchScope(const QString& user, const QString& device);
    void prefetchLoop();
    void startPrefetchJob(); // prefetchMutex_ held

    PhotoClassifier* engine_ = nullptr;
    QThread* engineThread_ = nullptr;
    QMutex collectionsMutex_;
    std::function<void(const QString&)> prefetchHandler_;
    QMutex prefetchMutex_;
    QStringList prefetchQueue_;
    QSet<QString> prefetchQueued_;
    QSet<QString> prefetchedScopes_;
    bool prefetchRunning_ = false;
    QThreadPool prefetchPool_;
    std::atomic<bool> stopping_{false};
};
