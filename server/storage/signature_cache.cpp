#include "server/storage/signature_cache.h"

#include "common/atomic_file.h"
#include "common/json_file.h"
#include "common/cache_prune.h"
#include "common/paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>

namespace {
constexpr int kCacheFormat = 1;
constexpr qint64 kCacheLimitBytes = 536870912; // 512 MiB

// Case folding of the Windows file system, byte by byte over the UTF-8 form.
QByteArray foldLatin1Case(QByteArray bytes)
{
    for (char& c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 0x41 && u <= 0x5A) || (u >= 0xC0 && u <= 0xDE && u != 0xD7))
            c = static_cast<char>(u + 0x20);
    }
    return bytes;
}
} // namespace

QString signatureCacheDir() { return syncMetaDir() + QStringLiteral("/sig"); }

QString pathHash(const QString& absPath)
{
    const QByteArray folded = foldLatin1Case(QDir::cleanPath(absPath).toUtf8());
    return QString::fromLatin1(QCryptographicHash::hash(folded, QCryptographicHash::Sha256).toHex());
}

QString signatureCachePath(const QString& absPath, int blockSize)
{
    return signatureCacheDir() + QLatin1Char('/') + QStringLiteral("%1-%2.json").arg(pathHash(absPath)).arg(blockSize);
}

namespace {
constexpr double kLargestWeak = 4294967295.0;
constexpr double kLargestExactInteger = 9007199254740992.0; // 2^53

bool isWholeNumberIn(const QJsonValue& value, double low, double high)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return number >= low && number <= high && number == std::trunc(number);
}

// A block object that `blocksToJson(blocksFromJson(...))` gives back unchanged: the five keys
// and nothing else, whole numbers in their ranges, the hash as text.
bool isCanonicalBlock(const QJsonValue& value)
{
    if (!value.isObject())
        return false;
    const QJsonObject block = value.toObject();
    return block.size() == 5
           && isWholeNumberIn(block.value(QStringLiteral("index")), std::numeric_limits<qint32>::min(),
                              std::numeric_limits<qint32>::max())
           && isWholeNumberIn(block.value(QStringLiteral("offset")), -kLargestExactInteger, kLargestExactInteger)
           && isWholeNumberIn(block.value(QStringLiteral("size")), -kLargestExactInteger, kLargestExactInteger)
           && isWholeNumberIn(block.value(QStringLiteral("weak")), 0, kLargestWeak)
           && block.value(QStringLiteral("sha256")).isString();
}

QJsonArray canonicalBlocks(const QJsonArray& blocks)
{
    for (const QJsonValue& value : blocks) {
        if (!isCanonicalBlock(value))
            return blocksToJson(blocksFromJson(blocks));
    }
    return blocks;
}
} // namespace

QJsonArray loadSignatureCacheJson(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize, bool* hit)
{
    if (hit)
        *hit = false;
    QJsonObject entry;
    if (!readJsonObjectFile(signatureCachePath(absPath, blockSize), &entry))
        return {};
    if (entry.value(QStringLiteral("v")).toInt() != kCacheFormat
        || jsonToInt64(entry.value(QStringLiteral("size"))) != size
        || jsonToInt64(entry.value(QStringLiteral("mtimeMs"))) != mtimeMs
        || entry.value(QStringLiteral("blockSize")).toInt() != blockSize)
        return {};
    // Names fold letter case, but paths here are case-exact: "a.txt" and "A.txt" share
    // an entry name and must never share their blocks.
    if (QDir::cleanPath(entry.value(QStringLiteral("absPath")).toString()) != QDir::cleanPath(absPath))
        return {};
    if (hit)
        *hit = true;
    return canonicalBlocks(entry.value(QStringLiteral("blocks")).toArray());
}

BlockList loadSignatureCache(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize, bool* hit)
{
    bool found = false;
    const QJsonArray blocks = loadSignatureCacheJson(absPath, size, mtimeMs, blockSize, &found);
    if (hit)
        *hit = found;
    return found ? blocksFromJson(blocks) : BlockList();
}

void saveSignatureCacheJson(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize,
                            const QJsonArray& blocks)
{
    QDir().mkpath(signatureCacheDir());
    const QJsonObject entry{{QStringLiteral("v"), kCacheFormat},
                            {QStringLiteral("absPath"), absPath},
                            {QStringLiteral("size"), double(size)},
                            {QStringLiteral("mtimeMs"), double(mtimeMs)},
                            {QStringLiteral("blockSize"), blockSize},
                            {QStringLiteral("blocks"), blocks}};
    // Each writer has a save-file of its own, so two jobs storing the same entry at once
    // cannot interleave their bytes; the last complete one wins.
    if (!writeFileAtomic(signatureCachePath(absPath, blockSize), QJsonDocument(entry).toJson(QJsonDocument::Compact)))
        return;
    pruneDirToSize(signatureCacheDir(), kCacheLimitBytes);
}

void saveSignatureCache(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize, const BlockList& blocks)
{
    saveSignatureCacheJson(absPath, size, mtimeMs, blockSize, blocksToJson(blocks));
}

void invalidateSignatureCache(const QString& absPath)
{
    QDir folder(signatureCacheDir());
    if (!folder.exists())
        return;
    const QStringList names = folder.entryList({pathHash(absPath) + QStringLiteral("-*.json")}, QDir::Files);
    for (const QString& name : names)
        folder.remove(name);
}
