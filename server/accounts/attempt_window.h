#pragma once
#include <QDateTime>
#include <QHash>
#include <QString>

// Counts attempts per key (a user name and an address, say) in windows of fixed length that
// open with the key's first attempt. Once a key has `limit` attempts in its window it is
// blocked until the window closes. Keys a client makes up cost little: at most `maxKeys` are
// held, and when a new one finds no room the oldest windows go first, blocked ones last, so that
// a flood of new keys cannot wash out the ones that hold a caller back. Not thread-safe: the
// owner locks.
class AttemptWindow {
public:
    AttemptWindow(int limit, qint64 windowMs, int maxKeys = 8192)
        : limit_(limit), windowMs_(windowMs), maxKeys_(maxKeys)
    {
    }

    bool blocked(const QString& key, const QDateTime& now) const;
    // How long a blocked key stays blocked, 0 when it is not.
    qint64 msUntilOpen(const QString& key, const QDateTime& now) const;
    // True once per window for a blocked key: the first attempt it refuses.
    bool firstRefusal(const QString& key, const QDateTime& now);
    void record(const QString& key, const QDateTime& now);
    void forget(const QString& key) { windows_.remove(key); }
    int keyCount() const { return windows_.size(); }

private:
    struct Window {
        QDateTime opened;
        int count = 0;
        bool refusalSeen = false;
    };
    bool isOpen(const Window& window, const QDateTime& now) const;
    void dropClosed(const QDateTime& now);
    // Frees places for new keys: closed windows, then the oldest open ones, blocked ones last.
    void makeRoom(const QDateTime& now);
    // Drops the oldest of the blocked (or of the other) windows until `target` keys are left.
    void dropOldest(bool blockedOnes, int target, const QDateTime& now);

    int limit_;
    qint64 windowMs_;
    int maxKeys_;
    QHash<QString, Window> windows_;
};
