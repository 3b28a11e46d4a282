#include "server/storage/parallel_gzip.h"

#include "server/storage/parallel_for.h"

#include <zlib.h>

#include <atomic>

namespace {
constexpr int kLevel = 6;
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 8; // zlib's default, as compress2 has it
constexpr int kDictionaryBytes = 32768;
constexpr int kMaxThreads = 8;
const char kGzipHeader[10] = {'\x1f', '\x8b', '\x08', 0, 0, 0, 0, 0, 0, '\xff'};

// The text that comes right before `piece`, up to the deflate window.
QByteArray dictionaryBefore(const QVector<QByteArray>& pieces, int piece)
{
    QByteArray before;
    for (int i = piece - 1; i >= 0 && before.size() < kDictionaryBytes; --i)
        before.prepend(pieces[i].right(kDictionaryBytes - before.size()));
    return before;
}

// Raw deflate of `text`; `finish` ends the stream, otherwise it stops on a byte boundary so
// that more deflate data can follow.
bool deflatePiece(const QByteArray& dictionary, const QByteArray& text, bool finish, QByteArray* out)
{
    z_stream stream{};
    if (deflateInit2(&stream, kLevel, Z_DEFLATED, -kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    bool ok = dictionary.isEmpty()
              || deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary.constData()),
                                      uInt(dictionary.size()))
                     == Z_OK;
    // Room for the worst case plus the empty stored block a sync flush adds.
    out->resize(int(deflateBound(&stream, uLong(text.size())) + 16));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.constData()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out->data());
    stream.avail_out = uInt(out->size());
    if (ok) {
        const int result = deflate(&stream, finish ? Z_FINISH : Z_SYNC_FLUSH);
        // Output space left over means the flush is complete, not waiting for more room.
        ok = (finish ? result == Z_STREAM_END : result == Z_OK) && stream.avail_in == 0 && stream.avail_out > 0;
    }
    out->resize(int(stream.total_out));
    deflateEnd(&stream);
    return ok;
}

quint32 crcOf(const QByteArray& text)
{
    return quint32(crc32(0L, reinterpret_cast<const Bytef*>(text.constData()), uInt(text.size())));
}

void appendLittleEndian(QByteArray& out, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        out += char((value >> (8 * i)) & 0xff);
}
} // namespace

ParallelGzip::ParallelGzip(const QVector<QByteArray>& pieces) : pieces_(pieces), deflated_(pieces.size())
{
    QVector<quint32> crcs(pieces.size());
    std::atomic<bool> failed{false};
    // The threads only read the text and write their own slots. Our copy of the list shares
    // its data with the caller's: a non-const index on it detaches, and two threads
    // detaching one list at once free the same pieces twice. So every slot is reached
    // through pointers taken here, on this thread, once.
    const QVector<QByteArray>& text = pieces_;
    QByteArray* deflated = deflated_.data();
    quint32* crc = crcs.data();
    forEachOnThreads(text.size(), kMaxThreads, [&](int i) {
        crc[i] = crcOf(text.at(i));
        if (!deflatePiece(dictionaryBefore(text, i), text.at(i), false, &deflated[i]))
            failed = true;
    });
    ok_ = !failed;
    for (int i = 0; i < pieces_.size(); ++i) {
        crc_ = quint32(crc32_combine(crc_, crcs[i], z_off_t(pieces_[i].size())));
        length_ += pieces_[i].size();
    }
}

QByteArray ParallelGzip::withTail(const QByteArray& tail) const
{
    QByteArray last;
    if (!ok_ || !deflatePiece(dictionaryBefore(pieces_, pieces_.size()), tail, true, &last))
        return QByteArray();
    qint64 size = qint64(sizeof kGzipHeader) + last.size() + 8;
    for (const QByteArray& piece : deflated_)
        size += piece.size();
    QByteArray out;
    out.reserve(int(size));
    out.append(kGzipHeader, int(sizeof kGzipHeader));
    for (const QByteArray& piece : deflated_)
        out += piece;
    out += last;
    appendLittleEndian(out, quint32(crc32_combine(crc_, crcOf(tail), z_off_t(tail.size()))));
    appendLittleEndian(out, quint32(quint64(length_ + tail.size()) & 0xFFFFFFFFu));
    return out;
}
