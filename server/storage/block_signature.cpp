#include "server/storage/block_signature.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonObject>

#include <openssl/evp.h>

#include <cmath>
#include <limits>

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

BlockList computeBlockSignatures(int blockSize, const QString& absPath, QString* error)
{
    QFile file(absPath);
    if (blockSize <= 0 || !file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (error)
            *error = QStringLiteral("open_failed");
        return {};
    }
    BlockList blocks;
    QByteArray buffer(blockSize, Qt::Uninitialized);
    qint64 offset = 0;
    for (;;) {
        // A read may come back short before the end; fill the whole block first.
        qint64 filled = 0;
        while (filled < blockSize) {
            const qint64 got = file.read(buffer.data() + filled, blockSize - filled);
            if (got <= 0)
                break;
            filled += got;
        }
        if (filled <= 0)
            break;
        BlockSignature block;
        block.index = blocks.size();
        block.offset = offset;
        block.size = filled;
        block.weak = weakChecksum(buffer.constData(), filled);
        block.sha256 = sha256Hex(buffer.constData(), filled);
        blocks.append(block);
        offset += filled;
        if (filled < blockSize)
            break;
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
