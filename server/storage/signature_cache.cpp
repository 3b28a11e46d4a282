/*
 * Keeps computed block lists on disk as JSON, in a file named by a hash of the case-folded path
 * and by the block size. Saving writes one fixed text to a temporary file and renames it over the
 * entry. Loading runs a strict scanner over the bytes first and turns to Qt's JSON parser when the
 * scanner cannot decide. Because folded names can coincide, a hit needs the path stored inside the
 * entry to match too, along with size, time, version and block size. Writer and scanner spell the
 * same keys in the same order, so they have to change together.
 */
#include "server/storage/signature_cache.h"

#include "common/cache_prune.h"
#include "common/paths.h"
#include "server/storage/block_json.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {
// The scanner has this number spelled out in its own literal. Raising it here alone would let the
// scanner go on accepting entries of the old format.
constexpr int kCacheFormat = 2; // 1 named no version
constexpr qint64 kCacheLimitBytes = 536870912; // 512 MiB

// Case folding of the Windows file system, byte by byte over the UTF-8 form.
QByteArray foldLatin1Case(QByteArray bytes)
{
    for (char& c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // Adding 0x20 turns 'A' (0x41) into 'a' (0x61). 0xD7 is left out because in Latin-1 it is
        // the multiplication sign, which has no lower case. The result need not be valid UTF-8,
        // since it is only hashed: the bytes C3 89 become E3 89.
        if ((u >= 0x41 && u <= 0x5A) || (u >= 0xC0 && u <= 0xDE && u != 0xD7))
            c = static_cast<char>(u + 0x20);
    }
    return bytes;
}
} // namespace

QString signatureCacheDir() { return syncMetaDir() + QStringLiteral("/sig"); }

// The path is cleaned first, so "/a//b" and "/a/b" give the same 64 hex digits. Changing the
// cleaning or folding renames entries, and those already stored under other names are no longer
// found.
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
// Up to this value a double holds each integer exactly, so the scanner and the JSON parser cannot
// read different numbers from the same text.
constexpr qint64 kLargestPlainInteger = (qint64(1) << 53) - 1;
// 9007199254740991 has 16 digits, and even sixteen nines fit a qint64, so the scanner can add up
// the digits first and check the range afterwards.
constexpr int kMaxPlainDigits = 16;
constexpr int kBlockTextReserve = 160;

// The entry as QJsonDocument::Compact writes its object: keys in Qt's order.
QByteArray entryText(const QString& absPath, qint64 size, qint64 mtimeMs, const QString& version, int blockSize,
                     const BlockList& blocks)
{
    // Qt sorts keys by character code, so "blockSize" comes before "blocks": 'S' is 0x53 and 's'
    // is 0x73. The reserved size is an estimate, and longer text just makes the array grow.
    QByteArray out;
    out.reserve(blocks.size() * kBlockTextReserve + absPath.size() * 3 + 128);
    out += "{\"absPath\":";
    appendJsonString(out, absPath);
    out += ",\"blockSize\":";
    appendJsonNumber(out, blockSize);
    out += ",\"blocks\":[";
    for (int i = 0; i < blocks.size(); ++i) {
        if (i > 0)
            out += ',';
        appendBlockJson(out, blocks[i]);
    }
    out += "],\"mtimeMs\":";
    appendJsonNumber(out, mtimeMs);
    out += ",\"size\":";
    appendJsonNumber(out, size);
    out += ",\"v\":";
    appendJsonNumber(out, kCacheFormat);
    out += ",\"version\":";
    appendJsonString(out, version);
    out += '}';
    return out;
}

// Hit and Miss are final. Unsure means the text was not in the expected form or the path was
// spelled differently, and the parser must decide.
enum class Lookup { Hit, Miss, Unsure };

// Reads exactly the text `entryText` writes and nothing else: no spaces, no escapes, plain
// integers only. What it cannot read for certain is left to the JSON parser.
class EntryScanner {
public:
    explicit EntryScanner(const QByteArray& bytes) : at_(bytes.constData()), end_(at_ + bytes.size()) {}

    // Blocks are appended while the text is read, before the path and the other values are
    // compared, so the list may be partly or wholly filled on Miss and Unsure. The caller uses it
    // on Hit alone.
    Lookup scan(const QString& absPath, qint64 size, qint64 mtimeMs, const QString& version, int blockSize,
                BlockList* blocks)
    {
        const char* path = nullptr;
        int pathBytes = 0;
        const char* entryVersion = nullptr;
        int versionBytes = 0;
        qint64 entryBlockSize = 0;
        qint64 entryMtime = 0;
        qint64 entrySize = 0;
        // Each call moves the position on, so the order of the conditions is the order of the
        // text. The last one refuses trailing bytes: even a newline after the brace gives Unsure.
        if (!literal("{\"absPath\":") || !plainString(&path, &pathBytes) || !literal(",\"blockSize\":")
            || !number(&entryBlockSize) || !literal(",\"blocks\":[") || !blockArray(blocks)
            || !literal(",\"mtimeMs\":") || !number(&entryMtime) || !literal(",\"size\":") || !number(&entrySize)
            || !literal(",\"v\":2,\"version\":") || !plainString(&entryVersion, &versionBytes) || !literal("}")
            || at_ != end_)
            return Lookup::Unsure;
        if (entryBlockSize != blockSize || entryMtime != mtimeMs || entrySize != size
            || QByteArray::fromRawData(entryVersion, versionBytes) != version.toLatin1())
            return Lookup::Miss;
        // Names fold letter case, but paths here are case-exact: "a.txt" and "A.txt" share
        // an entry name and must never share their blocks. Other spellings are for the parser.
        const QByteArray stored = QByteArray::fromRawData(path, pathBytes);
        // An entry saved as "/a/b" and asked for as "/a//b" matches through the cleaned form. One
        // saved as "/a//b" and asked for as "/a/b" matches neither, and the parser, which cleans
        // both sides, finds it.
        if (stored == absPath.toUtf8() || stored == QDir::cleanPath(absPath).toUtf8())
            return Lookup::Hit;
        return Lookup::Unsure;
    }

private:
    // Moves on only when the whole text matches. A failed try leaves the position alone, which
    // lets the block list test for "]" or "," and then go on to something else.
    bool literal(const char* text)
    {
        const size_t length = std::strlen(text);
        if (size_t(end_ - at_) < length || std::memcmp(at_, text, length) != 0)
            return false;
        at_ += length;
        return true;
    }

    // -?(0|[1-9][0-9]*), exact as a double; what follows is checked by the next literal.
    bool number(qint64* value)
    {
        const bool negative = at_ != end_ && *at_ == '-';
        if (negative)
            ++at_;
        const char* first = at_;
        qint64 result = 0;
        // A 17th digit is left unread, so the literal that follows fails on it. In the same way
        // "1.5" reads as 1 and then fails at the point.
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9' && at_ - first < kMaxPlainDigits)
            result = result * 10 + (*at_++ - '0');
        const int digits = int(at_ - first);
        // Refuses an empty number, leading zeros as in "007", "-0" and values above 2^53 - 1. The
        // position has already moved by then, so a failure here must end the scan.
        if (digits == 0 || (digits > 1 && *first == '0') || (negative && result == 0)
            || result > kLargestPlainInteger)
            return false;
        *value = negative ? -result : result;
        return true;
    }

    // A string without escapes, control or non-ASCII characters.
    bool plainString(const char** text, int* length)
    {
        if (at_ == end_ || *at_ != '"')
            return false;
        const char* first = ++at_;
        while (at_ != end_) {
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                *text = first;
                *length = int(at_ - first);
                ++at_;
                return true;
            }
            // With backslashes refused, the first quote met is sure to be the closing one. The
            // text handed out points into the entry bytes and is not copied.
            if (c < 0x20 || c >= 0x80 || c == '\\')
                return false;
            ++at_;
        }
        return false;
    }

    // The blocks up to and with the closing bracket; every value in the range its field holds.
    bool blockArray(BlockList* blocks)
    {
        if (literal("]"))
            return true;
        // A comma must be followed by another block, so a trailing comma fails.
        do {
            qint64 index = 0;
            qint64 weak = 0;
            const char* hash = nullptr;
            int hashBytes = 0;
            BlockSignature block;
            if (!literal("{\"index\":") || !number(&index) || !literal(",\"offset\":") || !number(&block.offset)
                || !literal(",\"sha256\":") || !plainString(&hash, &hashBytes) || !literal(",\"size\":")
                || !number(&block.size) || !literal(",\"weak\":") || !number(&weak) || !literal("}"))
                return false;
            // Checked before narrowing: a weak value of 4294967296 would otherwise turn into 0 in
            // 32 bits.
            if (index < std::numeric_limits<qint32>::min() || index > std::numeric_limits<qint32>::max()
                || weak < 0 || weak > std::numeric_limits<quint32>::max())
                return false;
            block.index = qint32(index);
            block.weak = quint32(weak);
            block.sha256 = QString::fromLatin1(hash, hashBytes);
            blocks->append(block);
        } while (literal(","));
        return literal("]");
    }

    // Must be declared before end_, which the constructor computes from it. Both point into the
    // caller's byte array, which has to outlive the scanner.
    const char* at_;
    const char* end_;
};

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
    // A missing key gives an undefined value, which fails its check, so five present keys and a
    // count of five leave no room for a sixth.
    return block.size() == 5
           && isWholeNumberIn(block.value(QStringLiteral("index")), std::numeric_limits<qint32>::min(),
                              std::numeric_limits<qint32>::max())
           && isWholeNumberIn(block.value(QStringLiteral("offset")), -kLargestExactInteger, kLargestExactInteger)
           && isWholeNumberIn(block.value(QStringLiteral("size")), -kLargestExactInteger, kLargestExactInteger)
           && isWholeNumberIn(block.value(QStringLiteral("weak")), 0, kLargestWeak)
           && block.value(QStringLiteral("sha256")).isString();
}

// One block outside the canonical form sends the whole array through the round trip.
QJsonArray canonicalBlocks(const QJsonArray& blocks)
{
    for (const QJsonValue& value : blocks) {
        if (!isCanonicalBlock(value))
            return blocksToJson(blocksFromJson(blocks));
    }
    return blocks;
}

// Any other valid spelling of an entry, read through the JSON parser.
bool parseEntry(const QByteArray& bytes, const QString& absPath, qint64 size, qint64 mtimeMs, const QString& version,
                int blockSize, BlockList* blocks)
{
    // Empty bytes, as from an entry file that does not exist, give a document without an object,
    // and so a miss.
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject())
        return false;
    const QJsonObject entry = document.object();
    if (entry.value(QStringLiteral("v")).toInt() != kCacheFormat
        || jsonToInt64(entry.value(QStringLiteral("size"))) != size
        || jsonToInt64(entry.value(QStringLiteral("mtimeMs"))) != mtimeMs
        || entry.value(QStringLiteral("version")).toString() != version || version.isEmpty()
        || entry.value(QStringLiteral("blockSize")).toInt() != blockSize)
        return false;
    if (QDir::cleanPath(entry.value(QStringLiteral("absPath")).toString()) != QDir::cleanPath(absPath))
        return false;
    *blocks = blocksFromJson(canonicalBlocks(entry.value(QStringLiteral("blocks")).toArray()));
    return true;
}

// The name ends in ".tmp", so the "-*.json" pattern of the invalidation passes it by. It lies in
// the entry's own folder, which keeps the rename within one directory.
QString saveFileFor(const QString& entryPath)
{
    return entryPath + QStringLiteral(".%1.tmp").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
}
} // namespace

QByteArray readSignatureCacheFile(const QString& absPath, int blockSize)
{
    QFile file(signatureCachePath(absPath, blockSize));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The caller's list is written on a hit only; on a miss it stays as it was.
bool signatureCacheBlocks(const QByteArray& entry, const QString& absPath, qint64 size, qint64 mtimeMs,
                          const QString& version, int blockSize, BlockList* blocks)
{
    if (version.isEmpty())
        return false;
    BlockList found;
    switch (EntryScanner(entry).scan(absPath, size, mtimeMs, version, blockSize, &found)) {
    case Lookup::Hit:
        break;
    case Lookup::Miss:
        return false;
    case Lookup::Unsure:
        found.clear();
        if (!parseEntry(entry, absPath, size, mtimeMs, version, blockSize, &found))
            return false;
        break;
    }
    *blocks = found;
    return true;
}

// A miss gives an empty list, and so does a stored entry without blocks; `hit` tells them apart.
BlockList loadSignatureCache(const QString& absPath, qint64 size, qint64 mtimeMs, const QString& version, int blockSize,
                             bool* hit)
{
    BlockList blocks;
    const bool found = signatureCacheBlocks(readSignatureCacheFile(absPath, blockSize), absPath, size, mtimeMs, version,
                                            blockSize, &blocks);
    if (hit)
        *hit = found;
    return blocks;
}

QByteArray saveSignatureCache(const QString& absPath, qint64 size, qint64 mtimeMs, const QString& version, int blockSize,
                              const BlockList& blocks)
{
    // Lookups refuse an empty version, so an entry saved with one could not be found again.
    if (version.isEmpty())
        return {};
    const QByteArray bytes = entryText(absPath, size, mtimeMs, version, blockSize, blocks);
    QDir().mkpath(signatureCacheDir());
    const QString entryPath = signatureCachePath(absPath, blockSize);
    const QString savePath = saveFileFor(entryPath);
    QFile file(savePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return {};
    // Flushing empties QFile's own buffer into the system, so a full disk shows here, before the
    // rename can replace a good entry. It does not force the bytes onto the disk.
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    // On POSIX systems std::rename replaces an existing entry in one step, whereas QFile::rename
    // refuses when the target exists.
    if (!written || std::rename(QFile::encodeName(savePath).constData(), QFile::encodeName(entryPath).constData()) != 0) {
        QFile::remove(savePath);
        return {};
    }
    pruneDirToSize(signatureCacheDir(), kCacheLimitBytes);
    return bytes;
}

void invalidateSignatureCache(const QString& absPath)
{
    QDir folder(signatureCacheDir());
    if (!folder.exists())
        return;
    // The hash folds case, so entries of "A.txt" go together with those of "a.txt", which costs no
    // more than computing them again. A save still under way can put its entry back afterwards;
    // the version stored in it decides whether it counts.
    const QStringList names = folder.entryList({pathHash(absPath) + QStringLiteral("-*.json")}, QDir::Files);
    for (const QString& name : names)
        folder.remove(name);
}
