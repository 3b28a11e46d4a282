#include "server/storage/block_signature.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonObject>
#include <QThread>

#include <openssl/evp.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace {
constexpr quint32 kWeakModulus = 65521;
// Sums of this many bytes stay below 2^32 before the modulo has to be taken.
constexpr qint64 kWeakRun = 5552;

// Offsets add up in 64 bits; a double can hold every file size we can meet exactly.
constexpr double kInt64Limit = 9223372036854775807.0;

// Fetched once: the implicit fetch behind EVP_sha256() looks the algorithm up on every call.
const EVP_MD* sha256Digest()
{
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
}
} // namespace

quint32 weakChecksum(const char* data, qint64 size)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    quint32 a = 0;
    quint32 b = 0;
    while (size > 0) {
        const qint64 run = size < kWeakRun ? size : kWeakRun;
        for (qint64 i = 0; i < run; ++i) {
            a += bytes[i];
            b += a;
        }
        a %= kWeakModulus;
        b %= kWeakModulus;
        bytes += run;
        size -= run;
    }
    return (b << 16) | a;
}

quint32 weakChecksum(const QByteArray& bytes) { return weakChecksum(bytes.constData(), bytes.size()); }

QString sha256Hex(const char* data, qint64 size)
{
    const size_t count = size > 0 ? size_t(size) : 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, count, digest, &length, sha256Digest(), nullptr) != 1) {
        // Never expected; Qt's digest is the same, only slower.
        const QByteArray bytes = QByteArray::fromRawData(data, int(count));
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }
    return QString::fromLatin1(QByteArray::fromRawData(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

QString sha256Hex(const QByteArray& bytes) { return sha256Hex(bytes.constData(), bytes.size()); }

QJsonArray blocksToJson(const BlockList& blocks)
{
    QJsonArray array;
    for (const BlockSignature& block : blocks) {
        array.append(QJsonObject{{QStringLiteral("index"), block.index},
                                 {QStringLiteral("offset"), double(block.offset)},
                                 {QStringLiteral("size"), double(block.size)},
                                 {QStringLiteral("weak"), double(block.weak)},
                                 {QStringLiteral("sha256"), block.sha256}});
    }
    return array;
}

BlockList blocksFromJson(const QJsonArray& array)
{
    BlockList blocks;
    blocks.reserve(array.size());
    for (const QJsonValue& value : array) {
        const QJsonObject object = value.toObject();
        BlockSignature block;
        block.index = object.value(QStringLiteral("index")).toInt(0);
        block.offset = jsonToInt64(object.value(QStringLiteral("offset")));
        block.size = jsonToInt64(object.value(QStringLiteral("size")));
        block.weak = quint32(jsonToInt64(object.value(QStringLiteral("weak"))));
        block.sha256 = object.value(QStringLiteral("sha256")).toString();
        blocks.append(block);
    }
    return blocks;
}

namespace {
// The file is read in large sequential pieces; the next piece is read while the blocks of this
// one are hashed on a few cores. Blocks keep their order whatever thread hashed them.
constexpr qint64 kReadPieceBytes = 16777216;
constexpr int kMaxHashThreads = 4;

// Fills `buffer` from the file until it is full or the file ends; the bytes read.
qint64 readPiece(QFile& file, QByteArray& buffer)
{
    qint64 filled = 0;
    while (filled < buffer.size()) {
        const qint64 got = file.read(buffer.data() + filled, buffer.size() - filled);
        if (got <= 0)
            break;
        filled += got;
    }
    return filled;
}

// Signatures of the blocks of one piece, `first` being the index of its first block.
void hashPiece(const QByteArray& buffer, qint64 filled, int blockSize, int first, qint64 pieceOffset, BlockList& blocks,
               int threads)
{
    const int count = int((filled + blockSize - 1) / blockSize);
    const int start = blocks.size();
    blocks.resize(start + count);
    BlockSignature* const out = blocks.data() + start; // detached once, before any helper starts
    auto hashFrom = [&](int from) {
        for (int i = from; i < count; i += threads) {
            const qint64 at = qint64(i) * blockSize;
            const qint64 size = qMin<qint64>(blockSize, filled - at);
            BlockSignature& block = out[i];
            block.index = first + i;
            block.offset = pieceOffset + at;
            block.size = size;
            block.weak = weakChecksum(buffer.constData() + at, size);
            block.sha256 = sha256Hex(buffer.constData() + at, size);
        }
    };
    if (threads <= 1 || count <= 1) {
        hashFrom(0);
        return;
    }
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t)
        helpers.emplace_back(hashFrom, t);
    hashFrom(0);
    for (std::thread& helper : helpers)
        helper.join();
}
} // namespace

BlockList computeBlockSignatures(int blockSize, const QString& absPath, QString* error)
{
    QFile file(absPath);
    if (blockSize <= 0 || !file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (error)
            *error = QStringLiteral("open_failed");
        return {};
    }
    const qint64 blocksPerPiece = qMax<qint64>(1, kReadPieceBytes / blockSize);
    const int threads = qBound(1, QThread::idealThreadCount(), kMaxHashThreads);
    QByteArray pieces[2] = {QByteArray(int(blocksPerPiece * blockSize), Qt::Uninitialized),
                            QByteArray(int(blocksPerPiece * blockSize), Qt::Uninitialized)};
    BlockList blocks;
    qint64 offset = 0;
    int current = 0;
    qint64 filled = readPiece(file, pieces[current]);
    while (filled > 0) {
        // Only a piece that filled up can have a successor.
        const bool more = filled == pieces[current].size();
        qint64 nextFilled = 0;
        std::thread reader;
        if (more)
            reader = std::thread([&] { nextFilled = readPiece(file, pieces[1 - current]); });
        hashPiece(pieces[current], filled, blockSize, blocks.size(), offset, blocks, threads);
        if (reader.joinable())
            reader.join();
        offset += filled;
        current = 1 - current;
        filled = more ? nextFilled : 0;
    }
    return blocks;
}

qint64 jsonToInt64(const QJsonValue& value, qint64 fallback)
{
    if (!value.isDouble())
        return fallback;
    const double number = std::trunc(value.toDouble());
    if (std::isnan(number))
        return fallback;
    if (number >= kInt64Limit)
        return std::numeric_limits<qint64>::max();
    if (number <= -kInt64Limit)
        return std::numeric_limits<qint64>::min();
    return qint64(number);
}
