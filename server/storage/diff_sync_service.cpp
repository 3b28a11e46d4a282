#include "server/storage/diff_sync_service.h"

#include "common/atomic_file.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/storage_folders.h"
#include "server/storage/block_list_answer.h"
#include "server/storage/block_size.h"
#include "server/storage/file_service.h"
#include "server/storage/file_version.h"
#include "server/storage/file_write_turn.h"
#include "server/storage/lmsd_reader.h"
#include "server/storage/opened_file.h"
#include "server/storage/signature_cache.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStorageInfo>
#include <QHash>

#include <cerrno>
#include <utility>

#include <sys/stat.h>
#include <time.h>

namespace {
QJsonObject errorAnswer(const QString& code)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), code}};
}

// The file is no longer the version the write was built on; nothing was changed.
QJsonObject versionMismatch() { return errorAnswer(QStringLiteral("version_mismatch")); }

// Within one tick of the file system's clock a write may leave the file's times as they were,
// and with its size unchanged its version too. Each block write moves the modification time
// past the one before it, so a writer holding the earlier version sees the change.
void stampNewerModification(int fd, const struct stat& before)
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct timespec next = before.st_mtim;
    if (++next.tv_nsec == 1000000000L) {
        next.tv_nsec = 0;
        ++next.tv_sec;
    }
    const bool nowIsLater = now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec);
    const struct timespec times[2] = {{0, UTIME_OMIT}, nowIsLater ? now : next};
    ::futimens(fd, times);
}

// Finished answers of recent cache hits kept in memory: some twenty files of 1 GiB.
constexpr qint64 kAnswerMemoBytes = 67108864; // 64 MiB

// Sync files are held to what a streamed upload may be.
constexpr qint64 kMaxSyncFileBytes = 8589934592LL; // 8 GiB

// A file of `size` bytes fits where `file` is: within the volume's free space plus what the
// file already holds.
bool fitsOnVolume(const QFileInfo& file, qint64 currentSize, qint64 size)
{
    QString folder = file.absolutePath();
    while (!QFileInfo::exists(folder) && folder.size() > 1)
        folder = QFileInfo(folder).absolutePath();
    const QStorageInfo volume(folder);
    return !volume.isValid() || size <= volume.bytesAvailable() + currentSize;
}

QByteArray compactJson(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

BlockListReply plainReply(const QJsonObject& answer) { return BlockListReply{compactJson(answer), QByteArray()}; }

QJsonObject objectOf(const BlockListReply& reply) { return QJsonDocument::fromJson(reply.json).object(); }

double savedRatio(qint64 transferBytes, qint64 logicalBytes, double whenNothingLogical)
{
    return logicalBytes >= 1 ? 1.0 - double(transferBytes) / double(logicalBytes) : whenNothingLogical;
}
} // namespace

DiffSyncService::DiffSyncService(const FileService& files)
    : resolvePath_([&files](const QString& user, const QString& path, QString* error) {
          return files.resolvePath(user, path, error, false);
      }),
      answers_(kAnswerMemoBytes)
{
}

DiffSyncService::DiffSyncService(PathResolver resolvePath)
    : resolvePath_(std::move(resolvePath)), answers_(kAnswerMemoBytes)
{
}

void DiffSyncService::init()
{
    QDir dir;
    dir.mkpath(syncMetaDir());
    dir.mkpath(signatureCacheDir());
    dir.mkpath(tempDeltaDir());
    removeLeftoverDeltas();
    logInfo(QStringLiteral("Diff sync service ready (rsync-lite)"));
}

// A run that ended during a streamed delta (a crash, a kill) left its file behind; nothing can
// still be writing one before the service is up.
void DiffSyncService::removeLeftoverDeltas()
{
    QDir folder(tempDeltaDir());
    const QStringList names = folder.entryList({QStringLiteral("*.delta")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names)
        folder.remove(name);
}

QString DiffSyncService::tempDeltaDir() { return syncMetaDir() + QStringLiteral("/tmp"); }

QString DiffSyncService::resolve(const QString& user, const QString& path, QString* error) const
{
    QString code;
    const QString absPath = resolvePath_ ? resolvePath_(user, path, &code) : QString();
    if (absPath.isEmpty())
        *error = code.isEmpty() ? QStringLiteral("invalid_path") : code;
    return absPath;
}

namespace {
// How often the blocks are read again when the file was written while they were read.
constexpr int kBlockReadAttempts = 3;

// Blocks and the one version of the file they are of: its size, time and version text, all
// from one fstat(2) of the descriptor the blocks were read through.
struct SignedBlocks {
    qint64 size = 0;
    qint64 mtimeMs = 0;
    QString version;
    int blockSize = 0;
    QByteArray entry; // the cache entry the blocks came from or went into; empty for none
    BlockList blocks;
    bool cached = false;
};

// The version the open file has now, and the block size chosen for its size.
bool stampNow(int fd, qint64 requestedBlockSize, int defaultBlockSize, SignedBlocks* stamp)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    stamp->size = info.st_size;
    stamp->mtimeMs = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    stamp->version = fileVersionText(info);
    stamp->blockSize = chooseBlockSize(stamp->size, requestedBlockSize, defaultBlockSize);
    return true;
}

// The blocks of the version `stamp` names, from its cache entry or read through `fd`. Blocks
// read while the file changed are of no one version: neither kept nor given, false with no
// error, and the caller looks again.
bool readBlocks(int fd, const QString& absPath, SignedBlocks* stamp, QString* error)
{
    stamp->cached = signatureCacheBlocks(stamp->entry, absPath, stamp->size, stamp->mtimeMs, stamp->version,
                                         stamp->blockSize, &stamp->blocks);
    if (stamp->cached)
        return true;
    stamp->blocks = computeBlockSignatures(normalizeBlockSize(stamp->blockSize), fd, error);
    if (!error->isEmpty())
        return false;
    SignedBlocks after;
    if (!stampNow(fd, 0, stamp->blockSize, &after) || after.version != stamp->version)
        return false;
    stamp->entry = saveSignatureCache(absPath, stamp->size, stamp->mtimeMs, stamp->version, stamp->blockSize,
                                      stamp->blocks);
    return true;
}

// The blocks of one version of the open file, its block size chosen for the size it has (or
// `fixedBlockSize` when above 0); "open_failed" when it was written all the while.
bool blocksOfOneVersion(int fd, const QString& absPath, qint64 requestedBlockSize, int defaultBlockSize,
                        int fixedBlockSize, SignedBlocks* stamp, QString* error)
{
    for (int attempt = 0; attempt < kBlockReadAttempts && error->isEmpty(); ++attempt) {
        if (!stampNow(fd, requestedBlockSize, defaultBlockSize, stamp))
            break;
        if (fixedBlockSize > 0)
            stamp->blockSize = fixedBlockSize;
        stamp->entry = readSignatureCacheFile(absPath, stamp->blockSize);
        if (readBlocks(fd, absPath, stamp, error))
            return true;
    }
    if (error->isEmpty())
        *error = QStringLiteral("open_failed");
    return false;
}

// Not there, or no regular file: the answers that say the file does not exist.
bool absentFile(int openError) { return openError == 0 || openError == ENOENT || openError == ENOTDIR; }
} // namespace

BlockList DiffSyncService::cachedSignatures(const QString& absPath, int blockSize, QString* error)
{
    QString failure;
    const OpenedFile file = OpenedFile::open(absPath);
    SignedBlocks stamp;
    if (file.isOpen() && blocksOfOneVersion(file.descriptor(), absPath, 0, blockSize, blockSize, &stamp, &failure))
        return stamp.blocks;
    if (error)
        *error = failure.isEmpty() ? QStringLiteral("open_failed") : failure;
    return {};
}

// The answer is written from the blocks directly and deflated in pieces. The answer a hit
// gives is kept with the entry bytes it came from, and served again while the entry file
// still holds exactly those bytes. Size, time, version and blocks are of one version of the
// file: the one open here, looked at before and after its blocks are read.
BlockListReply DiffSyncService::existingFileReply(const QString& absPath, qint64 requestedBlockSize,
                                                  int defaultBlockSize, bool reportCacheHit)
{
    int openError = 0;
    const OpenedFile file = OpenedFile::open(absPath, &openError);
    if (!file.isOpen()) {
        if (!absentFile(openError))
            return plainReply(errorAnswer(QStringLiteral("open_failed")));
        QJsonObject absent{{QStringLiteral("ok"), true},
                           {QStringLiteral("exists"), false},
                           {QStringLiteral("blocks"), QJsonArray()},
                           {QStringLiteral("size"), 0},
                           {QStringLiteral("blockSize"), chooseBlockSize(0, requestedBlockSize, defaultBlockSize)}};
        if (reportCacheHit) // a signature of nothing says it is not from the cache
            absent.insert(QStringLiteral("cached"), false);
        return plainReply(absent);
    }
    SignedBlocks stamp;
    QString error;
    bool read = false;
    for (int attempt = 0; !read && attempt < kBlockReadAttempts && error.isEmpty(); ++attempt) {
        if (!stampNow(file.descriptor(), requestedBlockSize, defaultBlockSize, &stamp))
            break;
        stamp.entry = readSignatureCacheFile(absPath, stamp.blockSize);
        SignatureAnswerMemo::Answer kept;
        if (!stamp.entry.isEmpty()
            && answers_.find(absPath, stamp.size, stamp.mtimeMs, stamp.version, stamp.blockSize, stamp.entry, &kept))
            return {kept.json, kept.gzip};
        read = readBlocks(file.descriptor(), absPath, &stamp, &error);
    }
    if (!read) // unreadable, or written all the while: no one version to answer with
        return plainReply(errorAnswer(error.isEmpty() ? QStringLiteral("open_failed") : error));
    const BlockListAnswer answer(stamp.blocks, stamp.size, stamp.mtimeMs, stamp.blockSize, stamp.version);
    const SignatureAnswerMemo::Answer hitAnswer{answer.json(true), answer.gzip(true)};
    if (!stamp.entry.isEmpty())
        answers_.keep(absPath, stamp.size, stamp.mtimeMs, stamp.version, stamp.blockSize, stamp.entry, hitAnswer);
    if (reportCacheHit && !stamp.cached)
        return {answer.json(false), answer.gzip(false)};
    return {hitAnswer.json, hitAnswer.gzip}; // a manifest always says true
}

BlockListReply DiffSyncService::manifestReply(const QString& user, const QString& path, qint64 requestedBlockSize)
{
    QString error;
    const QString absPath = resolve(user, path, &error);
    if (absPath.isEmpty())
        return plainReply(errorAnswer(error));
    return existingFileReply(absPath, requestedBlockSize, kManifestBlockSize, false);
}

BlockListReply DiffSyncService::signatureReply(const QString& user, const QString& path, qint64 requestedBlockSize)
{
    QString error;
    const QString absPath = resolve(user, path, &error);
    if (absPath.isEmpty())
        return plainReply(errorAnswer(error));
    return existingFileReply(absPath, requestedBlockSize, rsyncBlockSize(), true);
}

QJsonObject DiffSyncService::manifest(const QString& user, const QString& path, qint64 requestedBlockSize)
{
    return objectOf(manifestReply(user, path, requestedBlockSize));
}

QJsonObject DiffSyncService::signature(const QString& user, const QString& path, qint64 requestedBlockSize)
{
    return objectOf(signatureReply(user, path, requestedBlockSize));
}

bool DiffSyncService::manifestBlocks(const QString& user, const QString& path, qint64 requestedBlockSize,
                                     BlockList* blocks, QJsonObject* failure)
{
    QString error;
    const QString absPath = resolve(user, path, &error);
    if (absPath.isEmpty()) {
        *failure = errorAnswer(error);
        return false;
    }
    int openError = 0;
    const OpenedFile file = OpenedFile::open(absPath, &openError);
    if (!file.isOpen()) {
        if (absentFile(openError))
            return true; // nothing there: no blocks
        *failure = errorAnswer(QStringLiteral("open_failed"));
        return false;
    }
    SignedBlocks stamp;
    if (!blocksOfOneVersion(file.descriptor(), absPath, requestedBlockSize, kManifestBlockSize, 0, &stamp, &error)) {
        *failure = errorAnswer(error);
        return false;
    }
    *blocks = stamp.blocks;
    return true;
}

QJsonObject DiffSyncService::diff(const QString& user, const QString& path, const QJsonArray& clientBlocks,
                                  qint64 requestedBlockSize)
{
    BlockList serverBlocks;
    QJsonObject failure;
    if (!manifestBlocks(user, path, requestedBlockSize, &serverBlocks, &failure))
        return failure;

    QHash<int, QString> serverSha;
    for (const BlockSignature& block : serverBlocks)
        serverSha.insert(block.index, block.sha256);

    QJsonArray missing;
    qint64 logical = 0;
    qint64 transfer = 0;
    for (const QJsonValue& value : clientBlocks) {
        const QJsonObject block = value.toObject();
        const int index = block.value(QStringLiteral("index")).toInt(0);
        const qint64 size = jsonToInt64(block.value(QStringLiteral("size")));
        logical += size;
        const auto found = serverSha.constFind(index);
        if (found == serverSha.constEnd() || *found != block.value(QStringLiteral("sha256")).toString()) {
            missing.append(block);
            transfer += size;
        }
    }
    logicalBytes_ += logical;
    transferBytes_ += transfer;
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("missingBlocks"), missing},
                       {QStringLiteral("logicalBytes"), double(logical)},
                       {QStringLiteral("transferBytes"), double(transfer)},
                       {QStringLiteral("savedRatio"), savedRatio(transfer, logical, 1.0)}};
}

QJsonObject DiffSyncService::writeBlock(const QString& user, const QString& path, int /*index*/, qint64 offset,
                                        const QByteArray& data, bool finalize, qint64 totalSize,
                                        const QString& baseVersion)
{
    QString error;
    const QString absPath = resolve(user, path, &error);
    if (absPath.isEmpty())
        return errorAnswer(error);
    const bool versioned = !baseVersion.isEmpty();
    // The version is checked and the block written within one turn: a second writer naming the
    // same version sees the one this write made.
    FileWriteTurn turn(absPath);
    if (versioned && fileVersionOf(absPath) != baseVersion)
        return versionMismatch();
    // Only regular files: this runs on the Qt thread, and a write into a pipe nobody
    // reads would stop the whole server.
    const QFileInfo existing(absPath);
    if (existing.exists() && !existing.isFile())
        return errorAnswer(QStringLiteral("open_failed"));
    // A size the volume cannot hold would only make a sparse file that every later signature
    // reads through for minutes; it changes nothing.
    const qint64 currentSize = existing.exists() ? existing.size() : 0;
    const qint64 largestEnd = qMax(totalSize, offset > kMaxSyncFileBytes ? offset : offset + data.size());
    if (largestEnd > qMax(currentSize, qint64(0))) {
        if (largestEnd > kMaxSyncFileBytes)
            return errorAnswer(QStringLiteral("too_large"));
        // A full disk, as every other write names it.
        if (!fitsOnVolume(existing, currentSize, largestEnd))
            return errorAnswer(QStringLiteral("write_incomplete"));
    }
    if (!makeStorageFolders(existing.absolutePath()) && errno == ENODEV)
        return errorAnswer(QStringLiteral("storage_missing"));
    QFile file(absPath);
    // A write naming a version never creates the file: one gone is no longer that version.
    if (!file.open(versioned ? QIODevice::ReadWrite | QIODevice::ExistingOnly : QIODevice::ReadWrite))
        return versioned ? versionMismatch() : errorAnswer(QStringLiteral("open_failed"));
    struct stat before {};
    if (::fstat(file.handle(), &before) != 0 || (versioned && fileVersionText(before) != baseVersion))
        return versioned ? versionMismatch() : errorAnswer(QStringLiteral("open_failed"));
    if (offset < 0 || !file.seek(offset))
        return errorAnswer(QStringLiteral("seek_failed"));
    // Buffered bytes that never reach the disk, or a length that cannot be set, are
    // failures too: the client must not believe the block is stored.
    if (file.write(data) != data.size() || !file.flush())
        return errorAnswer(isNoRoomError(errno) ? QStringLiteral("write_incomplete") : QStringLiteral("write_failed"));
    if (finalize && totalSize >= 0 && !file.resize(totalSize))
        return errorAnswer(QStringLiteral("write_failed"));
    stampNewerModification(file.handle(), before);
    const QString madeVersion = fileVersionOfOpen(file.handle());
    file.close();
    turn.release();
    invalidateSignatureCache(absPath);
    answers_.forget(absPath);
    transferBytes_ += data.size();
    QJsonObject answer{{QStringLiteral("ok"), true},
                       {QStringLiteral("written"), data.size()},
                       {QStringLiteral("sha256"), sha256Hex(data)}};
    // The next block of the same upload names the version this one made.
    if (versioned)
        answer.insert(QStringLiteral("version"), madeVersion);
    return answer;
}

QJsonObject DiffSyncService::applyDelta(const QString& user, const QString& path, const QString& deltaFilePath,
                                        const QString& baseVersion)
{
    QString error;
    const QString absPath = resolve(user, path, &error);
    if (absPath.isEmpty())
        return errorAnswer(error);
    QFile delta(deltaFilePath);
    if (!delta.open(QIODevice::ReadOnly))
        return errorAnswer(QStringLiteral("delta_open_failed"));
    const qint64 deltaSize = delta.size();
    QString code;
    // The size of the file this delta made, not of whatever another writer put there since.
    qint64 newSize = 0;
    if (!applyLmsdDelta(absPath, &delta, absPath, &code, baseVersion, &newSize))
        return errorAnswer(code.isEmpty() ? QStringLiteral("apply_failed") : code);
    delta.close();
    invalidateSignatureCache(absPath);
    answers_.forget(absPath);
    addTotals(newSize, deltaSize);
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("size"), double(newSize)},
                       {QStringLiteral("logicalBytes"), double(newSize)},
                       {QStringLiteral("transferBytes"), double(deltaSize)},
                       {QStringLiteral("savedRatio"), savedRatio(deltaSize, newSize, 1.0)}};
}

void DiffSyncService::addTotals(qint64 logicalBytes, qint64 transferBytes)
{
    if (logicalBytes > 0)
        logicalBytes_ += logicalBytes;
    if (transferBytes > 0)
        transferBytes_ += transferBytes;
}

QJsonObject DiffSyncService::stats() const
{
    const qint64 logical = logicalBytes_.load();
    const qint64 transfer = transferBytes_.load();
    return QJsonObject{{QStringLiteral("logicalBytes"), double(logical)},
                       {QStringLiteral("transferBytes"), double(transfer)},
                       {QStringLiteral("savedRatio"), savedRatio(transfer, logical, 0.0)}};
}
