#pragma once
#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QString>

// The finished answers of recent signature cache hits, in memory, so that a hit on a large
// block list is not written and deflated anew each time. An answer is handed out only while
// the entry file still holds exactly the bytes it was made from: the caller reads the file
// and passes its bytes, so a removed or replaced entry never finds its old answer.
// Safe to use from several threads at once.
class SignatureAnswerMemo {
public:
    explicit SignatureAnswerMemo(qint64 limitBytes);

    struct Answer {
        QByteArray json;
        QByteArray gzip;
    };

    // The answer kept for the file at this size, time, version and block size, made from `entry`.
    bool find(const QString& absPath, qint64 size, qint64 mtimeMs, const QString& version, int blockSize,
              const QByteArray& entry, Answer* answer) const;
    // Keeps the answer the entry bytes give; the oldest answers go when the limit is passed.
    void keep(const QString& absPath, qint64 size, qint64 mtimeMs, const QString& version, int blockSize,
              const QByteArray& entry, const Answer& answer);
    // Drops every answer of the path, whatever its block size.
    void forget(const QString& absPath);

private:
    struct Item {
        qint64 size = 0;
        qint64 mtimeMs = 0;
        QString version; // the answer names it
        QByteArray entry;
        Answer answer;
        quint64 order = 0;
        qint64 bytes() const { return entry.size() + answer.json.size() + answer.gzip.size(); }
    };
    using Key = QPair<QString, int>; // exact path, block size

    void removeLocked(const Key& key);

    const qint64 limitBytes_;
    mutable QMutex mutex_;
    QHash<QString, QHash<int, Item>> items_; // by exact path, then block size
    QMap<quint64, Key> byAge_; // the order items were kept in, oldest first
    qint64 bytes_ = 0;
    quint64 nextOrder_ = 0;
};
