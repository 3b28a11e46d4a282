#pragma once
#include "server/storage/block_signature.h"
#include "server/storage/parallel_gzip.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <memory>

// The answer to a manifest or a signature of an existing file ("blockSize", "blocks",
// "cached", "exists", "mtime", "ok", "size", "version": the file's version the blocks
// describe, which a delta may name), written straight from the blocks: byte for byte
// what QJsonDocument writes for the same QJsonObject, without building one. The blocks are
// written in pieces on several threads, and deflated once for both values of "cached".
class BlockListAnswer {
public:
    BlockListAnswer(const BlockList& blocks, qint64 size, qint64 mtimeMs, int blockSize, const QString& version);

    QByteArray json(bool cached) const;
    // The gzip form of `json`; empty when the compressor failed.
    QByteArray gzip(bool cached) const;

private:
    QByteArray tail(bool cached) const;

    QVector<QByteArray> pieces_; // the head and the blocks, before "cached"
    qint64 size_;
    qint64 mtimeMs_;
    QString version_;
    mutable std::unique_ptr<ParallelGzip> gzip_;
};
