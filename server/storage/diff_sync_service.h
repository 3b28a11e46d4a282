#pragma once
#include "server/storage/block_signature.h"
#include "server/storage/signature_answer_memo.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <functional>

class FileService;

// A manifest or signature answer in its wire form: the compact JSON, and its gzip form when
// one was made (large block lists; empty otherwise).
struct BlockListReply {
    QByteArray json;
    QByteArray gzip;
};

// Block-delta synchronisation: clients fetch a file's block list, diff their own blocks
// against it, and then write single blocks or send an LMSD delta that rebuilds the file.
// Every answer is a JSON object with "ok"; failures carry an "error" code. Logical paths are
// resolved for the calling user without the administrator view. Safe to call from several
// threads at once; the running totals never lose an addition.
class DiffSyncService {
public:
    // Maps a user's logical path onto an absolute path, or returns an empty text and sets
    // the error code. The owner binds it to the file service's resolver.
    using PathResolver = std::function<QString(const QString& user, const QString& logicalPath, QString* error)>;

    // Resolves through the file service with the administrator view off, so administrators
    // sync within the same roots as everybody else.
    explicit DiffSyncService(const FileService& files);
    explicit DiffSyncService(PathResolver resolvePath);
    DiffSyncService(const DiffSyncService&) = delete;
    DiffSyncService& operator=(const DiffSyncService&) = delete;

    // Creates the sync meta folder with its "sig" and "tmp" folders, and empties "tmp" of the
    // delta files an earlier run left. Called once, before any request can arrive.
    void init();

    // A requested block size of 0 or less selects the default (1 MiB for manifests and
    // diffs, the configured signature size for signatures).
    QJsonObject manifest(const QString& user, const QString& path, qint64 requestedBlockSize);
    QJsonObject signature(const QString& user, const QString& path, qint64 requestedBlockSize);
    // The same answers as written on the wire, with their gzip form.
    BlockListReply manifestReply(const QString& user, const QString& path, qint64 requestedBlockSize);
    BlockListReply signatureReply(const QString& user, const QString& path, qint64 requestedBlockSize);
    QJsonObject diff(const QString& user, const QString& path, const QJsonArray& clientBlocks,
                     qint64 requestedBlockSize);
    // The index is carried for the client's sake only; the offset says where the data goes.
    // A block naming the `baseVersion` it was built on (the manifest's "version", then the
    // "version" the previous block write answered) is written only into that version of the
    // file, else "version_mismatch" and nothing changes; its answer names the version it made.
    // Without a version the block goes into whatever the file holds, created when missing.
    QJsonObject writeBlock(const QString& user, const QString& path, int index, qint64 offset,
                           const QByteArray& data, bool finalize, qint64 totalSize,
                           const QString& baseVersion = QString());
    // Rebuilds the file from itself and the LMSD delta stored at `deltaFilePath`, which
    // stays where it is for its owner to delete. A delta that names the `baseVersion` it was
    // built against (the "version" of the signature it used) is applied only to that version
    // of the file, checked again when the result takes its place: any other, or a file gone,
    // is "version_mismatch" and changes nothing.
    // Without a version the delta applies to whatever the file holds.
    QJsonObject applyDelta(const QString& user, const QString& path, const QString& deltaFilePath,
                           const QString& baseVersion = QString());

    // Adds each value to its total when it is above 0 (plain streamed uploads).
    void addTotals(qint64 logicalBytes, qint64 transferBytes);
    QJsonObject stats() const;

    // The block list of one version of a file: from the cache when its entry is of the version
    // the file has, else computed and stored. "open_failed" when the file cannot be read, or
    // was written all the while its blocks were read.
    BlockList cachedSignatures(const QString& absPath, int blockSize, QString* error = nullptr);

    // The folder that holds the temporary delta files of streamed uploads.
    static QString tempDeltaDir();

private:
    void removeLeftoverDeltas();
    // The manifest or signature of the file at `absPath`, its block size chosen for its size.
    BlockListReply existingFileReply(const QString& absPath, qint64 requestedBlockSize, int defaultBlockSize,
                                     bool reportCacheHit);
    // The manifest's block list; false with the manifest's failure answer.
    bool manifestBlocks(const QString& user, const QString& path, qint64 requestedBlockSize, BlockList* blocks,
                        QJsonObject* failure);
    QString resolve(const QString& user, const QString& path, QString* error) const;

    PathResolver resolvePath_;
    SignatureAnswerMemo answers_;
    std::atomic<qint64> logicalBytes_{0};
    std::atomic<qint64> transferBytes_{0};
};
