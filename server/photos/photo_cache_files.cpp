/*
 * Turns scope lists and capture-time maps into binary cache files and back. Writers serialise into
 * memory first and hand the finished bytes to one atomic file write, while readers stream straight
 * from the file. Both directions share the same stream settings, magic numbers and format version,
 * so the order of fields in a serialiser and its reader must change together. Readers check the
 * header before they use any count from the file. The module keeps no state between calls, and the
 * signature function works on items in memory without touching the disk.
 */
#include "server/photos/photo_cache_files.h"

#include "common/atomic_file.h"
#include "common/paths.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {
constexpr qint32 kListMagic = 0x4C4C5354;    // "LLST"
constexpr qint32 kCaptureMagic = 0x4C434150; // "LCAP"
constexpr qint32 kFormatVersion = 1;
// Bounds on memory reserved from a count read out of a file, not on how many entries may be read;
// larger lists still load and the container grows as needed.
constexpr quint32 kMaxReservedDirs = 1000000;
constexpr quint32 kMaxReservedItems = 5000000;

// Must run on both the writing and the reading stream before the first field, since version and
// byte order decide how strings and integers are encoded.
void prepare(QDataStream& stream)
{
    stream.setVersion(QDataStream::Qt_5_12);
    stream.setByteOrder(QDataStream::BigEndian);
}

bool writeWhole(const QString& path, const QByteArray& bytes) { return writeFileAtomic(path, bytes); }
} // namespace

// Hashing gives a fixed 40-character name, so a key may hold slashes or other characters a file
// name cannot.
QString photoCacheFilePath(const QString& subdir, const QString& key)
{
    const QByteArray hash = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex();
    return photoIndexDir() + QLatin1Char('/') + subdir + QLatin1Char('/') + QString::fromLatin1(hash)
           + QStringLiteral(".bin");
}

QByteArray serializeScopeList(const ScopeListSnapshot& snapshot)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    prepare(out);
    // The scope key is not stored here, unlike in a capture file; user and device are. Container
    // sizes go out as qint32 and come back as quint32, the same four bytes.
    out << kListMagic << kFormatVersion << snapshot.user << snapshot.device << qint64(snapshot.version)
        << snapshot.stale << qint32(snapshot.dirStamps.size());
    for (auto it = snapshot.dirStamps.cbegin(); it != snapshot.dirStamps.cend(); ++it)
        out << it.key() << qint64(it.value());
    out << qint32(snapshot.items.size());
    for (const PhotoIndexEntry& item : snapshot.items)
        out << item.path << qint64(item.size) << qint64(item.mtimeMs) << qint64(item.takenMs)
            << qint64(item.durationMs) << item.metadataRead;
    return bytes;
}

bool writeScopeList(const QString& key, const ScopeListSnapshot& snapshot)
{
    return writeWhole(photoCacheFilePath(QStringLiteral("lists"), key), serializeScopeList(snapshot));
}

// Fills the snapshot while reading, so after a false result it may hold part of a file and must
// not be used.
bool readScopeList(const QString& key, ScopeListSnapshot* snapshot)
{
    QFile file(photoCacheFilePath(QStringLiteral("lists"), key));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QDataStream in(&file);
    prepare(in);
    qint32 magic = 0;
    qint32 format = 0;
    in >> magic >> format;
    if (in.status() != QDataStream::Ok || magic != kListMagic || format != kFormatVersion)
        return false;
    qint64 version = 0;
    in >> snapshot->user >> snapshot->device >> version >> snapshot->stale;
    snapshot->version = version;
    quint32 dirCount = 0;
    in >> dirCount;
    snapshot->dirStamps.clear();
    snapshot->dirStamps.reserve(int(std::min(dirCount, kMaxReservedDirs)));
    // The stream status ends the loop, so a count of 4 billion in a short file stops at the first
    // failed read.
    for (quint32 i = 0; i < dirCount && in.status() == QDataStream::Ok; ++i) {
        QString path;
        qint64 stamp = 0;
        in >> path >> stamp;
        if (in.status() == QDataStream::Ok)
            snapshot->dirStamps.insert(path, stamp);
    }
    quint32 itemCount = 0;
    in >> itemCount;
    snapshot->items.clear();
    snapshot->items.reserve(int(std::max(1u, std::min(itemCount, kMaxReservedItems))));
    for (quint32 i = 0; i < itemCount && in.status() == QDataStream::Ok; ++i) {
        PhotoIndexEntry item;
        qint64 size = 0;
        qint64 mtime = 0;
        qint64 taken = 0;
        qint64 duration = 0;
        in >> item.path >> size >> mtime >> taken >> duration >> item.metadataRead;
        // An entry without a path has no key to be stored under and is skipped; after a read error
        // the loop condition ends the loop.
        if (in.status() != QDataStream::Ok || item.path.isEmpty())
            continue;
        item.size = size;
        item.mtimeMs = mtime;
        item.takenMs = taken;
        item.durationMs = duration;
        snapshot->items.insert(item.path, item);
    }
    return in.status() == QDataStream::Ok && snapshot->version > 0;
}

QByteArray serializeCaptureMap(const QString& key, const CaptureMap& map)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    prepare(out);
    out << kCaptureMagic << kFormatVersion << key << qint32(map.size());
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        out << it.key() << qint64(it.value());
    return bytes;
}

bool writeCaptureMap(const QString& key, const CaptureMap& map)
{
    const QString path = photoCacheFilePath(QStringLiteral("captures"), key);
    // No file and an empty map read back the same, so a file that is already absent counts as
    // success.
    if (map.isEmpty())
        return !QFileInfo::exists(path) || QFile::remove(path);
    return writeWhole(path, serializeCaptureMap(key, map));
}

CaptureMap readCaptureMap(const QString& key)
{
    CaptureMap map;
    QFile file(photoCacheFilePath(QStringLiteral("captures"), key));
    if (!file.open(QIODevice::ReadOnly))
        return map;
    QDataStream in(&file);
    prepare(in);
    qint32 magic = 0;
    qint32 format = 0;
    QString storedKey;
    // The stored key is compared with the requested one, so a file placed under another scope's
    // name yields an empty map.
    quint32 count = 0;
    in >> magic >> format >> storedKey >> count;
    if (in.status() != QDataStream::Ok || magic != kCaptureMagic || format != kFormatVersion || storedKey != key)
        return map;
    map.reserve(int(std::max(1u, std::min(count, kMaxReservedItems))));
    for (quint32 i = 0; i < count; ++i) {
        QString path;
        qint64 ms = 0;
        in >> path >> ms;
        // Entries read before the error stay in the map, unlike a scope list, where a read error
        // fails the whole load.
        if (in.status() != QDataStream::Ok)
            break;
        if (!path.isEmpty())
            map.insert(path, ms);
    }
    return map;
}

QByteArray scopeListSignature(const PhotoItems& items)
{
    QStringList keys = items.keys();
    // Sorting makes the digest independent of the container's iteration order, so equal contents
    // give equal signatures.
    std::sort(keys.begin(), keys.end());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QString& key : keys) {
        const PhotoIndexEntry& item = *items.constFind(key);
        hash.addData(key.toUtf8());
        // Numbers are hashed as decimal text. The metadataRead flag is left out, so a change to it
        // alone keeps the signature.
        hash.addData(QByteArray::number(item.size));
        hash.addData(QByteArray::number(item.mtimeMs));
        hash.addData(QByteArray::number(item.takenMs));
        hash.addData(QByteArray::number(item.durationMs));
    }
    return hash.result().toHex();
}
