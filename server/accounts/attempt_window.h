#pragma once
#include <QDateTime>
#include <QHash>
#include <QString>

// Counts attempts per key (a user name and an address, say) in windows of fixed length that
// open with the key's first attempt. Once a key has `limit` attempts in its window it is
// blocked until the window closes. Not thread-safe: the owner locks.
class AttemptWindow {
public:
    AttemptWindow(int limit, qint64 windowMs) : limit_(limit), windowMs_(windowMs) {}

    bool blocked(const QString& key, const QDateTime& now) const;
    // How long a blocked key stays blocked, 0 when it is not.
    qint64 msUntilOpen(const QString& key, const QDateTime& now) const;
    // True once per window for a blocked key: the first attempt it refuses.
    bool firstRefusal(const QString& key, const QDateTime& now);
    void record(const QString& key, const QDateTime& now);
    void forget(const QString& key) { windows_.remove(key); }

private:
    struct Window {
        QDateTime opened;
        int count = 0;
        bool refusalSeen = false;
    };
    bool isOpen(const Window& window, const QDateTime& now) const;
    void dropClosed(const QDateTime& now);

    int limit_;
    qint64 windowMs_;
    QHash<QString, Window> windows_;
};
