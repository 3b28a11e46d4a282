#include "server/storage/signature_cache.h"

#include "common/cache_prune.h"
#include "common/paths.h"
#include "server/storage/block_list_answer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtEndian>

#include <cstdio>
#include <cstring>
#include <zlib.h>

namespace {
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
// Entry layout, little-endian: the magic (which ends in the format number), the checksum of
// everything after it, the fixed fields, then the path, the blocks and the gzipped answer.
const char kMagic[8] = {'K', 'O', 'V', 'A', 'S', 'I', 'G', '\x02'};
constexpr int kDigestBytes = 32;
constexpr int kFixedBytes = 8 + 4 + 8 + 8 + 4 + 4 + 4 + 4; // magic, crc, size, mtime, block size, counts
constexpr int kBlockBytes = 4 + 8 + 8 + 4 + kDigestBytes;   // index, offset, size, weak, SHA-256

class EntryWriter {
public:
    explicit EntryWriter(int reserve) { bytes_.reserve(reserve); }
    void put32(quint32 value) { putRaw(qToLittleEndian(value)); }
    void put64(qint64 value) { putRaw(qToLittleEndian(value)); }
    void putBytes(const QByteArray& bytes) { bytes_ += bytes; }
    QByteArray& bytes() { return bytes_; }

private:
    template <typename T> void putRaw(T value) { bytes_.append(reinterpret_cast<const char*>(&value), sizeof value); }
    QByteArray bytes_;
};

class EntryReader {
public:
    explicit EntryReader(const QByteArray& bytes) : bytes_(bytes) {}
    bool get32(quint32* value) { return getRaw(value); }
    bool get64(qint64* value) { return getRaw(value); }
    bool getBytes(int count, const char** data)
    {
        if (count < 0 || bytes_.size() - at_ < count)
            return false;
        *data = bytes_.constData() + at_;
        at_ += count;
        return true;
    }
    bool atEnd() const { return at_ == bytes_.size(); }
    void skip(int count) { at_ += count; }

private:
    template <typename T> bool getRaw(T* value)
    {
        if (bytes_.size() - at_ < int(sizeof(T)))
            return false;
        std::memcpy(value, bytes_.constData() + at_, sizeof(T));
        *value = qFromLittleEndian(*value);
        at_ += int(sizeof(T));
        return true;
    }
    const QByteArray& bytes_;
    int at_ = 0;
};

quint32 checksumAfterHeader(const QByteArray& bytes)
{
    const int from = int(sizeof kMagic) + 4;
    return quint32(crc32(0L, reinterpret_cast<const Bytef*>(bytes.constData()) + from, uInt(bytes.size() - from)));
}

int hexValue(ushort c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1; // upper case included: only the form computed hashes have comes back as it went in
}

bool digestFromHex(const QString& hex, char* digest)
{
    if (hex.size() != 2 * kDigestBytes)
        return false;
    const QChar* text = hex.constData();
    for (int i = 0; i < kDigestBytes; ++i) {
        const int high = hexValue(text[2 * i].unicode());
        const int low = hexValue(text[2 * i + 1].unicode());
        if (high < 0 || low < 0)
            return false;
        digest[i] = char((high << 4) | low);
    }
    return true;
}

QString hexOf(const char* digest)
{
    static const char kDigits[] = "0123456789abcdef";
    QString hex(2 * kDigestBytes, Qt::Uninitialized);
    QChar* out = hex.data();
    for (int i = 0; i < kDigestBytes; ++i) {
        const auto byte = static_cast<unsigned char>(digest[i]);
        out[2 * i] = QLatin1Char(kDigits[byte >> 4]);
        out[2 * i + 1] = QLatin1Char(kDigits[byte & 0x0f]);
    }
    return hex;
}

bool encodeEntry(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize,
                 const SignatureCacheEntry& entry, QByteArray* out)
{
    const QByteArray path = QDir::cleanPath(absPath).toUtf8();
    EntryWriter writer(kFixedBytes + path.size() + entry.blocks.size() * kBlockBytes + entry.answerGzip.size());
    writer.putBytes(QByteArray::fromRawData(kMagic, int(sizeof kMagic)));
    writer.put32(0); // the checksum, filled in last
    writer.put64(size);
    writer.put64(mtimeMs);
    writer.put32(quint32(blockSize));
    writer.put32(quint32(path.size()));
    writer.put32(quint32(entry.blocks.size()));
    writer.put32(quint32(entry.answerGzip.size()));
    writer.putBytes(path);
    char digest[kDigestBytes];
    for (const BlockSignature& block : entry.blocks) {
        if (!digestFromHex(block.sha256, digest))
            return false;
        writer.put32(quint32(block.index));
        writer.put64(block.offset);
        writer.put64(block.size);
        writer.put32(block.weak);
        writer.putBytes(QByteArray::fromRawData(digest, kDigestBytes));
    }
    writer.putBytes(entry.answerGzip);
    QByteArray& bytes = writer.bytes();
    const quint32 crc = qToLittleEndian(checksumAfterHeader(bytes));
    std::memcpy(bytes.data() + sizeof kMagic, &crc, sizeof crc);
    *out = bytes;
    return true;
}

bool decodeEntry(const QByteArray& bytes, const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize,
                 SignatureCacheEntry* entry)
{
    EntryReader reader(bytes);
    const char* magic = nullptr;
    quint32 crc = 0;
    if (!reader.getBytes(int(sizeof kMagic), &magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0
        || !reader.get32(&crc) || crc != checksumAfterHeader(bytes))
        return false;
    qint64 entrySize = 0;
    qint64 entryMtime = 0;
    quint32 entryBlockSize = 0;
    quint32 pathBytes = 0;
    quint32 blockCount = 0;
    quint32 gzipBytes = 0;
    if (!reader.get64(&entrySize) || !reader.get64(&entryMtime) || !reader.get32(&entryBlockSize)
        || !reader.get32(&pathBytes) || !reader.get32(&blockCount) || !reader.get32(&gzipBytes))
        return false;
    if (entrySize != size || entryMtime != mtimeMs || qint32(entryBlockSize) != blockSize)
        return false;
    const char* path = nullptr;
    if (pathBytes > quint32(bytes.size()) || !reader.getBytes(int(pathBytes), &path))
        return false;
    // Names fold letter case, but paths here are case-exact: "a.txt" and "A.txt" share
    // an entry name and must never share their blocks.
    if (QString::fromUtf8(path, int(pathBytes)) != QDir::cleanPath(absPath))
        return false;
    if (quint64(blockCount) * kBlockBytes + gzipBytes != quint64(bytes.size()) - (kFixedBytes + pathBytes))
        return false;
    BlockList blocks;
    blocks.resize(int(blockCount));
    for (BlockSignature& block : blocks) {
        quint32 index = 0;
        const char* digest = nullptr;
        reader.get32(&index);
        reader.get64(&block.offset);
        reader.get64(&block.size);
        reader.get32(&block.weak);
        reader.getBytes(kDigestBytes, &digest);
        block.index = qint32(index);
        block.sha256 = hexOf(digest);
    }
    const char* gzip = nullptr;
    reader.getBytes(int(gzipBytes), &gzip);
    entry->blocks = blocks;
    entry->answerGzip = QByteArray(gzip, int(gzipBytes));
    return reader.atEnd();
}

QString saveFileFor(const QString& entryPath)
{
    return entryPath + QStringLiteral(".%1.tmp").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
}
} // namespace

bool readSignatureCacheEntry(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize,
                             SignatureCacheEntry* entry)
{
    QFile file(signatureCachePath(absPath, blockSize));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    return decodeEntry(bytes, absPath, size, mtimeMs, blockSize, entry);
}

void writeSignatureCacheEntry(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize,
                              const SignatureCacheEntry& entry)
{
    QByteArray bytes;
    if (!encodeEntry(absPath, size, mtimeMs, blockSize, entry, &bytes))
        return;
    QDir().mkpath(signatureCacheDir());
    const QString entryPath = signatureCachePath(absPath, blockSize);
    const QString savePath = saveFileFor(entryPath);
    QFile file(savePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return;
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    if (!written || std::rename(QFile::encodeName(savePath).constData(), QFile::encodeName(entryPath).constData()) != 0) {
        QFile::remove(savePath);
        return;
    }
    pruneDirToSize(signatureCacheDir(), kCacheLimitBytes);
}

BlockList loadSignatureCache(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize, bool* hit)
{
    SignatureCacheEntry entry;
    const bool found = readSignatureCacheEntry(absPath, size, mtimeMs, blockSize, &entry);
    if (hit)
        *hit = found;
    return entry.blocks;
}

void saveSignatureCache(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize, const BlockList& blocks)
{
    const QByteArray answer = BlockListAnswer(blocks, size, mtimeMs, blockSize).gzip(true);
    writeSignatureCacheEntry(absPath, size, mtimeMs, blockSize, SignatureCacheEntry{blocks, answer});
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
