#include "server/storage/signature_cache.h"

#include "server/app/atomic_file.h"
#include "server/app/cache_prune.h"
#include "server/app/paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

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

BlockList loadSignatureCache(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize, bool* hit)
{
    if (hit)
        *hit = false;
    QFile file(signatureCachePath(absPath, blockSize));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject())
        return {};
    const QJsonObject entry = doc.object();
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
    return blocksFromJson(entry.value(QStringLiteral("blocks")).toArray());
}

void saveSignatureCache(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize, const BlockList& blocks)
{
    QDir().mkpath(signatureCacheDir());
    const QJsonObject entry{{QStringLiteral("v"), kCacheFormat},
                            {QStringLiteral("absPath"), absPath},
                            {QStringLiteral("size"), double(size)},
                            {QStringLiteral("mtimeMs"), double(mtimeMs)},
                            {QStringLiteral("blockSize"), blockSize},
                            {QStringLiteral("blocks"), blocksToJson(blocks)}};
    // Each writer has a save-file of its own, so two jobs storing the same entry at once
    // cannot interleave their bytes; the last complete one wins.
    if (!writeFileAtomic(signatureCachePath(absPath, blockSize), QJsonDocument(entry).toJson(QJsonDocument::Compact)))
        return;
    pruneDirToSize(signatureCacheDir(), kCacheLimitBytes);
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
