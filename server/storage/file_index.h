#pragma once
#include <QFuture>
#include <QHash>
#include <QJsonArray>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QElapsedTimer>
#include <QTimer>
#include <QVector>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>
#include <set>

class QSocketNotifier;
namespace platform {
class TreeWatch;
}

// Why a search's answer may lack matches: each is false when it did not happen.
struct SearchGaps {
    bool moreMatch = false; // more entries match than the answer holds
    bool indexing = false;  // an area searched has not had its first walk yet
    bool capped = false;    // an area searched stopped at the cap of entries
    bool lagging = false;   // an area searched has folders the index is not told about at once
    bool any() const { return moreMatch || indexing || capped || lagging; }
};

// One file or folder of the name index.
struct FileIndexEntry {
    QString path; // logical path, "/" separators
    QString name;
    QString lowerName;
    bool isDir = false;
    qint64 size = 0;
    QString mtime; // UTC, ISO 8601 with Z
    QString suffix;
};

// In-memory index of the names below the shared areas of the storage root, walked
// per scope ("public", "media", "home:<user>", "backup:<user>") on the global thread
// pool: a scope again 800 ms after its last change (at most 2 s after the first change
// waiting, however often others follow), all scopes every 2 minutes. Every folder a walk
// enters is watched (inotify), so changes made by any program, smbd among them, are told
// like those of our own roads. Lives on the Qt thread; markDirty, markPathChanged and
// search may be called from any thread.
class FileIndex : public QObject {
    Q_OBJECT
public:
    // The account store's current user names (called on the Qt thread and from
    // markAllDirty's callers).
    using UserNames = std::function<QStringList()>;

    explicit FileIndex(QObject* parent = nullptr);
    ~FileIndex() override;

    void start(const UserNames& users);
    void stop();
    void markDirty(const QString& user, const QString& path);
    // The same for an absolute path below the storage root (WebDAV's roads know no user's view).
    void markPathChanged(const QString& absolutePath);
    void markAllDirty();
    // At most `limit` matches; `gaps` (when given) says why others may be missing. An area not
    // walked yet (a member added since the last pass) is walked soon.
    QJsonArray search(const QString& user, const QString& query, int limit, SearchGaps* gaps = nullptr);
    static QString scopeForPath(const QString& user, const QString& path);

    // Sweeps completed since construction, for diagnostics.
    int completedSweeps() const;

signals:
    void sweepFinished();

public slots:
    void scanDirty();
    void onFullRescanTimer();

private:
    using UserMap = QHash<QString, QString>;
    // What one walk found; `capped` when entries were left out at the cap.
    // What one walk found; `capped` when entries were left out at the cap, `unwatched` when a
    // folder could not be watched; `watches` the ids of the folders it watched.
    struct ScopeWalk {
        QVector<FileIndexEntry> entries;
        bool capped = false;
        bool unwatched = false;
        std::set<int> watches;
    };
    void markScopeDirty(const QString& scope);
    void restartScanTimer();
    void sweep(const QStringList& scopes, const UserMap& users);
    ScopeWalk scanScope(const QString& scope, const UserMap& users) const;
    ScopeWalk walkFolder(const QString& folder, const QString& prefix, const QString& scope) const;
    void onSweepDone();
    void onWatchEvents();

    UserNames users_;
    mutable QMutex mutex_;
    QMap<QString, QVector<FileIndexEntry>> index_;
    QSet<QString> cappedScopes_; // scopes whose last walk stopped at the cap
    QSet<QString> unwatchedScopes_; // scopes whose last walk left folders unwatched
    QSet<QString> dirty_;
    QSet<QString> walking_; // the scopes of the sweep under way
    // Scopes holding a change not walked yet, told by a road or the watch (not the full pass),
    // and those of them the sweep under way walks: a search of one waits for its walk.
    QSet<QString> changed_;
    QSet<QString> walkingChanged_;
    QWaitCondition swept_;
    bool running_ = false;
    bool rescanRequested_ = false;
    int completedSweeps_ = 0;
    bool fullPassRequested_ = false;
    std::atomic<bool> stopping_{false};
    QTimer scanTimer_;
    QElapsedTimer pendingSince_; // the first change the scan timer waits for (Qt thread)
    std::unique_ptr<platform::TreeWatch> watch_;
    QSocketNotifier* watchNotifier_ = nullptr;
    QTimer fullPassTimer_;
    QFuture<void> sweepFuture_;
};
