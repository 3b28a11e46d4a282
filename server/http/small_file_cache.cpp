/*
 * Keeps small files and ready answers in memory, checking a file's identity before use. bytesOf()
 * looks under the mutex, reads the file on a miss and hands it to keep() once its times have
 * settled. keepAnswer() only adds to an existing entry, so the bytes must be kept first;
 * answerOf() then finds the answer. The map, the age list and heldBytes_ change together under the
 * mutex, and makeRoom() drops entries from the old end of the list.
 */
#include "server/http/small_file_cache.h"

#include "server/storage/positional_io.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {
// A file whose times are this close to now may still be written within the same tick.
std::atomic<qint64> settledNs {2000000000LL};

qint64 nanos(const timespec& t) { return qint64(t.tv_sec) * 1000000000LL + t.tv_nsec; }

qint64 nowNs()
{
    timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    return nanos(t);
}

SmallFileCache::Identity identityOf(const struct stat& info)
{
    SmallFileCache::Identity identity;
    identity.size = info.st_size;
    identity.modifiedNs = nanos(info.st_mtim);
    identity.changedNs = nanos(info.st_ctim);
    identity.inode = info.st_ino;
    identity.device = info.st_dev;
    return identity;
}
} // namespace

// One value serves all caches in the process, so no single cache's mutex could guard it; hence the
// atomic.
void SmallFileCache::setSettleTimeMs(qint64 ms) { settledNs = ms * 1000000LL; }

SmallFileCache::SmallFileCache(qint64 maxFileBytes, qint64 budgetBytes)
    : maxFileBytes_(maxFileBytes), budgetBytes_(budgetBytes)
{
}

bool SmallFileCache::bytesOf(const QString& path, const Identity& expected, QByteArray* bytes, bool* kept)
{
    if (kept)
        *kept = false;
    if (expected.size < 0 || expected.size > maxFileBytes_)
        return false;
    {
        QMutexLocker lock(&mutex_);
        const auto it = entries_.find(path);
        if (it != entries_.end()) {
            if (it->identity == expected) {
                // splice() moves the list node without invalidating iterators, so the stored `age`
                // stays valid.
                ages_.splice(ages_.begin(), ages_, it->age);
                *bytes = it->bytes;
                if (kept)
                    *kept = true;
                return true;
            }
            drop(it);
        }
    }
    // Read without the mutex, so a slow disk does not block other callers. Two threads may read
    // the same file; the later keep() replaces the earlier entry.
    if (!readIfUnchanged(path, expected, bytes))
        return false;
    const qint64 now = nowNs();
    const qint64 settled = settledNs;
    // With 2 s to settle, a file changed 1.5 s ago is returned but not kept. A time ahead of the
    // clock gives a negative age and is not kept either.
    if (now - expected.modifiedNs >= settled && now - expected.changedNs >= settled) {
        keep(path, expected, *bytes);
        if (kept)
            *kept = true;
    }
    return true;
}

bool SmallFileCache::readIfUnchanged(const QString& path, const Identity& expected, QByteArray* bytes) const
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat info {};
    // fstat() asks about the opened descriptor, so the file checked is the one read even if the
    // path is replaced meanwhile.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && identityOf(info) == expected;
    QByteArray read(int(expected.size), Qt::Uninitialized);
    ok = ok && readAllAt(fd, read.data(), expected.size, 0) == expected.size;
    // Written while read: the bytes may mix old and new.
    ok = ok && ::fstat(fd, &info) == 0 && identityOf(info) == expected;
    ::close(fd);
    if (ok)
        *bytes = read;
    return ok;
}

bool SmallFileCache::answerOf(const QString& path, const Identity& expected, int variant, HttpResponse* answer)
{
    if (variant < 0 || variant >= kAnswerVariants)
        return false;
    QMutexLocker lock(&mutex_);
    const auto it = entries_.find(path);
    if (it == entries_.end())
        return false;
    if (!(it->identity == expected)) {
        drop(it);
        return false;
    }
    const HttpResponse& kept = it->answers[variant];
    // An empty keepAliveWire marks a variant for which no answer is kept.
    if (kept.keepAliveWire.isEmpty())
        return false;
    ages_.splice(ages_.begin(), ages_, it->age);
    *answer = kept;
    return true;
}

void SmallFileCache::keepAnswer(const QString& path, const Identity& identity, int variant, const HttpResponse& answer)
{
    if (variant < 0 || variant >= kAnswerVariants)
        return;
    QMutexLocker lock(&mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !(it->identity == identity))
        return;
    // Only the difference is charged: a 300-byte answer replacing one of 200 adds 100, and a
    // smaller one gives bytes back.
    const qint64 added = answer.keepAliveWire.size() - it->answers[variant].keepAliveWire.size();
    // The entry must fit the budget alone, because makeRoom() will not drop it to make space.
    if (it->held + added > budgetBytes_)
        return;
    makeRoom(added, path);
    // makeRoom() may have erased other entries, so the iterator is fetched anew; the entry itself
    // was spared.
    it = entries_.find(path);
    it->answers[variant] = answer;
    it->held += added;
    heldBytes_ += added;
}

void SmallFileCache::keep(const QString& path, const Identity& identity, const QByteArray& bytes)
{
    if (bytes.size() > budgetBytes_)
        return;
    QMutexLocker lock(&mutex_);
    const auto existing = entries_.find(path);
    if (existing != entries_.end())
        drop(existing);
    makeRoom(bytes.size(), QString());
    ages_.push_front(path);
    Entry entry;
    entry.identity = identity;
    entry.bytes = bytes;
    entry.age = ages_.begin();
    entry.held = bytes.size();
    entries_.insert(path, entry);
    heldBytes_ += bytes.size();
}

// Forgets the least recently used files, never `spare`, until `bytes` more fit.
void SmallFileCache::makeRoom(qint64 bytes, const QString& spare)
{
    while (heldBytes_ + bytes > budgetBytes_ && !ages_.empty()) {
        auto oldest = std::prev(ages_.end());
        // If the spared file is the oldest, the next oldest goes instead.
        if (*oldest == spare) {
            if (oldest == ages_.begin())
                return;
            --oldest;
        }
        drop(entries_.find(*oldest));
    }
}

void SmallFileCache::drop(QHash<QString, Entry>::iterator it)
{
    // The entry is erased last, since its size and list position are read from it first. Callers
    // hold the mutex.
    heldBytes_ -= it->held;
    ages_.erase(it->age);
    entries_.erase(it);
}
