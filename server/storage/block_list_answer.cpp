/*
 * Builds the JSON text in two parts around the one field that varies per call. The constructor
 * writes the head and the blocks into pieces_ and leaves the array open; tail closes it and adds
 * the remaining fields. json and gzip each join the same pieces, in order, with a fresh tail.
 */
#include "server/storage/block_list_answer.h"

#include "server/storage/block_json.h"
#include "server/storage/parallel_for.h"

#include <QDateTime>

namespace {
constexpr int kBlocksPerPiece = 512;
constexpr int kMaxThreads = 8;

// Exactly one piece: enough room that appending never reallocates.
constexpr int kBlockTextReserve = 160;
} // namespace

// The piece count rounds up: 1025 blocks give (1025 + 511) / 512 = 3 pieces, the last with one
// block. An empty list still gets one piece, because the head needs a place.
BlockListAnswer::BlockListAnswer(const BlockList& blocks, qint64 size, qint64 mtimeMs, int blockSize,
                                 const QString& version)
    : pieces_(qMax(1, (blocks.size() + kBlocksPerPiece - 1) / kBlocksPerPiece)), size_(size), mtimeMs_(mtimeMs),
      version_(version)
{
    // Each thread writes its own slot through a pointer taken once here: indexing the list
    // itself from several threads would have each of them ask whether it must detach.
    QByteArray* outputs = pieces_.data();
    forEachOnThreads(pieces_.size(), kMaxThreads, [&](int piece) {
        QByteArray& out = outputs[piece];
        const int first = piece * kBlocksPerPiece;
        const int end = qMin(blocks.size(), first + kBlocksPerPiece);
        out.reserve(qMax(0, end - first) * kBlockTextReserve + 64);
        if (piece == 0) {
            out += "{\"blockSize\":";
            appendJsonNumber(out, blockSize);
            out += ",\"blocks\":[";
        }
        for (int i = first; i < end; ++i) {
            // Tests the index in the whole list, not in the piece: block 512 opens piece 1 with
            // the comma that separates it from block 511.
            if (i > 0)
                out += ',';
            appendBlockJson(out, blocks[i]);
        }
    });
}

QByteArray BlockListAnswer::tail(bool cached) const
{
    QByteArray out = cached ? "],\"cached\":true" : "],\"cached\":false";
    out += ",\"exists\":true,\"mtime\":";
    appendJsonString(out, QDateTime::fromMSecsSinceEpoch(mtimeMs_, Qt::UTC).toString(Qt::ISODate));
    out += ",\"ok\":true,\"size\":";
    appendJsonNumber(out, size_);
    out += ",\"version\":";
    appendJsonString(out, version_);
    out += '}';
    return out;
}

QByteArray BlockListAnswer::json(bool cached) const
{
    // Made first so that its size counts towards the single reservation below.
    const QByteArray end = tail(cached);
    qint64 total = end.size();
    for (const QByteArray& piece : pieces_)
        total += piece.size();
    QByteArray out;
    out.reserve(int(total));
    for (const QByteArray& piece : pieces_)
        out += piece;
    out += end;
    return out;
}

QByteArray BlockListAnswer::gzip(bool cached) const
{
    if (!gzip_)
        gzip_ = std::make_unique<ParallelGzip>(pieces_);
    return gzip_->withTail(tail(cached));
}
