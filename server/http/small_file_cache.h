#pragma once
#include "server/http/http_response.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

#include <list>

// Bytes of small, often asked-for files, kept in memory within a byte budget. An entry is used
// only while the file still has the size, modification time, change time and inode it had when
// read, and files changed in the last moments are never kept: a write landing within the same
// clock tick would leave the times unchanged.
class SmallFileCache {
public:
    struct Identity {
        qint64 size = -1;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        quint64 inode = 0;
        quint64 device = 0;
        bool operator==(const Identity& other) const
        {
            return size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs
                   && inode == other.inode && device == other.device;
        }
    };

    explicit SmallFileCache(qint64 maxFileBytes, qint64 budgetBytes);

    qint64 maxFileBytes() const { return maxFileBytes_; }

    // Test hook: how long after its last change a file may be kept (2 s unless shortened).
    static void setSettleTimeMs(qint64 ms);

    // The file's bytes when it is what `expected` says (read now and kept if it settled),
    // else false: the caller sends the file as usual. `kept` tells whether memory holds them.
    bool bytesOf(const QString& path, const Identity& expected, QByteArray* bytes, bool* kept = nullptr);

    // Whole answers made from a kept file, one for each way of asking (`variant` below
    // kAnswerVariants), kept beside its bytes and forgotten with them. keepAnswer keeps one
    // only while the file's bytes are kept as `identity` says.
    static constexpr int kAnswerVariants = 4;
    bool answerOf(const QString& path, const Identity& expected, int variant, HttpResponse* answer);
    void keepAnswer(const QString& path, const Identity& identity, int variant, const HttpResponse& answer);

private:
    struct Entry {
        Identity identity;
        QByteArray bytes;
        std::list<QString>::iterator age;
        HttpResponse answers[kAnswerVariants];
        qint64 held = 0; // bytes and answers together
    };
    bool readIfUnchanged(const QString& path, const Identity& expected, QByteArray* bytes) const;
    void keep(const QString& path, const Identity& identity, const QByteArray& bytes);
    void drop(QHash<QString, Entry>::iterator it);
    void makeRoom(qint64 bytes, const QString& spare);

    const qint64 maxFileBytes_;
    const qint64 budgetBytes_;
    QMutex mutex_;
    QHash<QString, Entry> entries_;
    std::list<QString> ages_; // most recently used first
    qint64 heldBytes_ = 0;
};
