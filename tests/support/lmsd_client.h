#pragma once
// The phone's side of block-delta sync, written apart from the server's code so that tests
// and the sync benchmark exercise the wire formats as a client would: the client's own
// block list for a diff, and an LMSD delta built against the server's signature with a
// rolling checksum (so matches are found at any offset, also after insertions).
// Header only, Qt Core only; a program that defines LMSD_CLIENT_OPENSSL before including it
// and links libcrypto gets OpenSSL's much faster SHA-256 (the benchmark does).
#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVector>
#include <QtEndian>

#include <vector>

#ifdef LMSD_CLIENT_OPENSSL
#include <openssl/evp.h>
#endif

namespace lmsdclient {

constexpr quint32 kModulus = 65521;

// Both sums start at 0. 64-bit sums of a few thousand bytes cannot overflow, so the
// modulo is taken once per stretch instead of once per byte.
inline void weakSums(const uchar* data, qint64 size, quint64* a, quint64* b)
{
    constexpr qint64 kStretch = 4096;
    *a = 0;
    *b = 0;
    for (qint64 start = 0; start < size; start += kStretch) {
        const qint64 end = qMin(size, start + kStretch);
        for (qint64 i = start; i < end; ++i) {
            *a += data[i];
            *b += *a;
        }
        *a %= kModulus;
        *b %= kModulus;
    }
}

inline quint32 weakOf(const uchar* data, qint64 size)
{
    quint64 a = 0;
    quint64 b = 0;
    weakSums(data, size, &a, &b);
    return quint32((b << 16) | a);
}

inline QString sha256Of(const uchar* data, qint64 size)
{
#ifdef LMSD_CLIENT_OPENSSL
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data, size_t(size), digest, &length, EVP_sha256(), nullptr);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
#else
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size)),
                                 QCryptographicHash::Sha256)
            .toHex());
#endif
}

// The weak checksum of a window that slides one byte at a time.
class RollingWeak {
public:
    void reset(const uchar* data, qint64 size)
    {
        size_ = size;
        weakSums(data, size, &a_, &b_);
    }
    // Drops `out` at the front and takes `in` at the back.
    void roll(uchar out, uchar in)
    {
        a_ = (a_ + kModulus - out + in) % kModulus;
        const qint64 dropped = (qint64(size_ % kModulus) * out) % kModulus;
        b_ = (b_ + kModulus - quint64(dropped) + a_) % kModulus;
    }
    quint32 value() const { return quint32((b_ << 16) | a_); }

private:
    quint64 a_ = 0;
    quint64 b_ = 0;
    qint64 size_ = 0;
};

// Writes the LMSD wire format. The raw pieces let tests build damaged streams too.
class LmsdWriter {
public:
    explicit LmsdWriter(QIODevice* out) : out_(out) {}

    void header(qint64 targetSize, quint8 version = 1, const QByteArray& magic = QByteArrayLiteral("LMSD"))
    {
        raw(magic);
        raw(QByteArray(1, char(version)));
        raw(QByteArray(7, '\0'));
        int64(targetSize);
    }
    void copy(qint64 offset, qint64 length)
    {
        op(0);
        int64(offset);
        int64(length);
    }
    void literal(const QByteArray& bytes)
    {
        literalHead(bytes.size());
        raw(bytes);
    }
    void literalHead(qint64 length)
    {
        op(1);
        int64(length);
    }
    void op(quint8 code) { raw(QByteArray(1, char(code))); }
    void int64(qint64 value)
    {
        char bytes[8];
        qToLittleEndian<qint64>(value, bytes);
        raw(QByteArray(bytes, 8));
    }
    void raw(const QByteArray& bytes) { written_ += out_->write(bytes); }
    void raw(const char* data, qint64 size) { written_ += out_->write(data, size); }
    qint64 bytesWritten() const { return written_; }

private:
    QIODevice* out_;
    qint64 written_ = 0;
};

// The client's block list of its own file, in the form the diff request carries.
inline QJsonArray clientBlockList(const uchar* data, qint64 size, int blockSize)
{
    QJsonArray blocks;
    for (qint64 offset = 0, index = 0; offset < size; offset += blockSize, ++index) {
        const qint64 length = qMin<qint64>(blockSize, size - offset);
        blocks.append(QJsonObject{{QStringLiteral("index"), int(index)},
                                  {QStringLiteral("offset"), double(offset)},
                                  {QStringLiteral("size"), double(length)},
                                  {QStringLiteral("weak"), double(weakOf(data + offset, length))},
                                  {QStringLiteral("sha256"), sha256Of(data + offset, length)}});
    }
    return blocks;
}

inline QJsonArray clientBlockList(const QByteArray& content, int blockSize)
{
    return clientBlockList(reinterpret_cast<const uchar*>(content.constData()), content.size(), blockSize);
}

struct DeltaStats {
    qint64 copiedBytes = 0;
    qint64 literalBytes = 0;
    qint64 copyOps = 0;
    qint64 literalOps = 0;
    qint64 deltaBytes = 0;
};

// Builds the delta that turns the server's file (described by the blocks of a signature
// answer) into `content`, and writes it to `out`.
class DeltaBuilder {
public:
    DeltaBuilder(const QJsonArray& serverBlocks, QIODevice* out) : writer_(out)
    {
        for (const QJsonValue& value : serverBlocks) {
            const QJsonObject object = value.toObject();
            Block block;
            block.offset = qint64(object.value(QStringLiteral("offset")).toDouble());
            block.size = qint64(object.value(QStringLiteral("size")).toDouble());
            block.weak = quint32(object.value(QStringLiteral("weak")).toDouble());
            block.sha256 = object.value(QStringLiteral("sha256")).toString();
            if (block.size <= 0)
                continue;
            byWeak_.insert(block.weak, blocks_.size());
            weakSeen_[filterSlot(block.weak)] = true;
            blocks_.append(block);
            if (blockSize_ == 0 || block.size > blockSize_)
                blockSize_ = block.size;
        }
    }

    DeltaStats build(const uchar* data, qint64 size)
    {
        writer_.header(size);
        qint64 pos = 0;
        qint64 literalStart = 0;
        int expected = 0;
        const qint64 window = blockSize_;
        RollingWeak rolling;
        bool rollingValid = false;
        while (window > 0 && pos + window <= size) {
            int match = -1;
            if (!rollingValid) {
                // Edits in place keep the blocks in order: after a match, try the next block
                // by its strong hash alone, which costs no more than its weak checksum would.
                if (expectedMatches(expected, data + pos, window)) {
                    match = expected;
                } else {
                    rolling.reset(data + pos, window);
                    rollingValid = true;
                    match = findMatch(data + pos, window, rolling.value(), -1);
                }
            } else {
                match = findMatch(data + pos, window, rolling.value(), expected);
            }
            if (match >= 0) {
                flushLiteral(data, literalStart, pos);
                addCopy(blocks_[match].offset, window);
                pos += window;
                literalStart = pos;
                expected = match + 1;
                rollingValid = false;
                continue;
            }
            if (pos + window < size)
                rolling.roll(data[pos], data[pos + window]);
            ++pos;
        }
        // The server's last block may be shorter than the others: try it at the very end.
        const int tail = findShortTail(data, size, literalStart);
        if (tail >= 0) {
            const qint64 tailStart = size - blocks_[tail].size;
            flushLiteral(data, literalStart, tailStart);
            addCopy(blocks_[tail].offset, blocks_[tail].size);
        } else {
            flushLiteral(data, literalStart, size);
        }
        flushCopy();
        stats_.deltaBytes = writer_.bytesWritten();
        return stats_;
    }

private:
    struct Block {
        qint64 offset = 0;
        qint64 size = 0;
        quint32 weak = 0;
        QString sha256;
    };

    bool expectedMatches(int expected, const uchar* window, qint64 size) const
    {
        return expected >= 0 && expected < blocks_.size() && blocks_[expected].size == size
               && blocks_[expected].sha256 == sha256Of(window, size);
    }

    int findMatch(const uchar* window, qint64 size, quint32 weak, int expected)
    {
        QString sha;
        auto matches = [&](int index) {
            const Block& block = blocks_[index];
            if (block.size != size || block.weak != weak)
                return false;
            if (sha.isEmpty())
                sha = sha256Of(window, size);
            return block.sha256 == sha;
        };
        // In-place edits keep blocks in order: the next block is the likeliest match.
        if (expected >= 0 && expected < blocks_.size() && matches(expected))
            return expected;
        // Most windows match nothing; a bit per weak value spares the table lookup.
        if (!weakSeen_[filterSlot(weak)])
            return -1;
        for (auto it = byWeak_.constFind(weak); it != byWeak_.constEnd() && it.key() == weak; ++it) {
            if (matches(it.value()))
                return it.value();
        }
        return -1;
    }

    int findShortTail(const uchar* data, qint64 size, qint64 from)
    {
        for (int i = 0; i < blocks_.size(); ++i) {
            const Block& block = blocks_[i];
            if (block.size >= blockSize_ || size - block.size < from)
                continue;
            const uchar* start = data + size - block.size;
            if (weakOf(start, block.size) == block.weak && sha256Of(start, block.size) == block.sha256)
                return i;
        }
        return -1;
    }

    void flushLiteral(const uchar* data, qint64 from, qint64 to)
    {
        if (to <= from)
            return;
        flushCopy();
        writer_.literalHead(to - from);
        writer_.raw(reinterpret_cast<const char*>(data + from), to - from);
        stats_.literalBytes += to - from;
        ++stats_.literalOps;
    }

    // Neighbouring blocks of the server file travel as one copy.
    void addCopy(qint64 offset, qint64 length)
    {
        if (pendingLength_ > 0 && pendingOffset_ + pendingLength_ == offset) {
            pendingLength_ += length;
            return;
        }
        flushCopy();
        pendingOffset_ = offset;
        pendingLength_ = length;
    }

    void flushCopy()
    {
        if (pendingLength_ <= 0)
            return;
        writer_.copy(pendingOffset_, pendingLength_);
        stats_.copiedBytes += pendingLength_;
        ++stats_.copyOps;
        pendingLength_ = 0;
    }

    static size_t filterSlot(quint32 weak) { return (weak * 2654435761u) >> 12; }

    LmsdWriter writer_;
    std::vector<bool> weakSeen_ = std::vector<bool>(size_t(1) << 20);
    QVector<Block> blocks_;
    QMultiHash<quint32, int> byWeak_;
    qint64 blockSize_ = 0;
    qint64 pendingOffset_ = 0;
    qint64 pendingLength_ = 0;
    DeltaStats stats_;
};

inline DeltaStats buildDelta(const QByteArray& content, const QJsonArray& serverBlocks, QIODevice* out)
{
    return DeltaBuilder(serverBlocks, out)
        .build(reinterpret_cast<const uchar*>(content.constData()), content.size());
}

// The same for a file on disk of any size: it is mapped, never read whole into memory.
inline bool buildDeltaFromFile(const QString& path, const QJsonArray& serverBlocks, QIODevice* out,
                               DeltaStats* stats = nullptr)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    const uchar* data = size > 0 ? file.map(0, size) : nullptr;
    if (size > 0 && !data)
        return false;
    static const uchar empty = 0;
    const DeltaStats result = DeltaBuilder(serverBlocks, out).build(data ? data : &empty, size);
    if (stats)
        *stats = result;
    return true;
}

} // namespace lmsdclient
