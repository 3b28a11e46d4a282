#include "server/photos/capture_time.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <libheif/heif.h>

#include <limits>
#include <mutex>

namespace {
constexpr qint64 kPlausibleFromMs = 631152000000LL; // 1990-01-01T00:00:00Z
constexpr qint64 kFutureSlackMs = 172800000LL;      // 48 hours
constexpr qint64 kJpegPrefixBytes = 524288;
constexpr qint64 kJpegFirstStepBytes = 65536;
constexpr qint64 kTiffPrefixBytes = 4194304;
constexpr qint64 kPngChunkCountLimit = 2097151;
constexpr quint32 kPngSmallChunkBytes = 1048576;
constexpr size_t kHeifMaxExifBytes = 8388608;
constexpr int kMaxBoxDepth = 6;
constexpr quint64 kMacEpochOffsetSeconds = 2082844800ULL; // 1904-01-01 to 1970-01-01
constexpr qint64 kNameWindowMs = 600000;                 // 10 minutes
constexpr int kMaxIfdEntries = 80;
constexpr quint32 kMaxExifTextBytes = 64;
constexpr int kMaxExifHeaderOffset = 63;

const char* const kNamePrefixes[] = {"Screenshot", "Record", "截屏", "截图", "MVIMG", "PANO", "IMG", "VID"};
const char* const kMp4Suffixes[] = {"mp4", "m4v", "mov", "3gp", "3g2"};

// The six Exif text slots, in the order they are tried.
enum ExifSlot { DateTimeOriginal, OffsetTimeOriginal, DateTimeDigitized, OffsetTimeDigitized, DateTime, OffsetTime, SlotCount };

int exifSlotOf(quint16 tag)
{
    switch (tag) {
    case 0x9003: return DateTimeOriginal;
    case 0x9011: return OffsetTimeOriginal;
    case 0x9004: return DateTimeDigitized;
    case 0x9012: return OffsetTimeDigitized;
    case 0x0132: return DateTime;
    case 0x9010: return OffsetTime;
    default: return -1;
    }
}

quint16 readUInt16(const uchar* p, bool bigEndian)
{
    return bigEndian ? quint16((p[0] << 8) | p[1]) : quint16((p[1] << 8) | p[0]);
}

quint32 readUInt32(const uchar* p, bool bigEndian)
{
    if (bigEndian)
        return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
    return (quint32(p[3]) << 24) | (quint32(p[2]) << 16) | (quint32(p[1]) << 8) | quint32(p[0]);
}

quint64 readUInt64BigEndian(const uchar* p)
{
    return (quint64(readUInt32(p, true)) << 32) | readUInt32(p + 4, true);
}

bool isDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// The decimal number of `length` ASCII digits at `at`, or -1.
int digitsAt(const QString& text, int at, int length)
{
    if (at < 0 || at + length > text.size())
        return -1;
    int value = 0;
    for (int i = at; i < at + length; ++i) {
        if (!isDigit(text.at(i)))
            return -1;
        value = value * 10 + (text.at(i).unicode() - '0');
    }
    return value;
}

struct ExifTexts {
    QString slot[SlotCount];
};

// One TIFF directory: collects the six date and offset texts, follows the Exif pointer once.
void exifReadIfd(const uchar* tiff, qint64 n, bool bigEndian, ExifTexts& texts, qint64 dirOffset, bool insideExif)
{
    if (n < 2 || dirOffset < 0 || dirOffset > n - 2)
        return;
    const int count = readUInt16(tiff + dirOffset, bigEndian);
    if (count < 1 || count > kMaxIfdEntries || dirOffset + 2 + 12 * qint64(count) > n)
        return;
    for (int i = 0; i < count; ++i) {
        const uchar* entry = tiff + dirOffset + 2 + 12 * i;
        const quint16 tag = readUInt16(entry, bigEndian);
        const quint16 type = readUInt16(entry + 2, bigEndian);
        const quint32 valueCount = readUInt32(entry + 4, bigEndian);
        const quint32 value = readUInt32(entry + 8, bigEndian);
        if (tag == 0x8769) {
            if (!insideExif)
                exifReadIfd(tiff, n, bigEndian, texts, qint64(value), true);
            continue;
        }
        if (type != 2)
            continue;
        const int slot = exifSlotOf(tag);
        if (slot < 0)
            continue;
        QString text;
        if (valueCount >= 1 && valueCount <= kMaxExifTextBytes) {
            const uchar* source = nullptr;
            qint64 available = 0;
            if (valueCount <= 4) {
                source = entry + 8;
                available = 4;
            } else if (qint64(value) <= n && n - qint64(value) >= qint64(valueCount)) {
                source = tiff + value;
                available = n - qint64(value);
            }
            if (source) {
                const qint64 length = qMin<qint64>(valueCount, available);
                qint64 end = 0;
                while (end < length && source[end] != 0)
                    ++end;
                text = QString::fromLatin1(reinterpret_cast<const char*>(source), int(end)).trimmed();
            }
        }
        texts.slot[slot] = text;
    }
}

enum class WalkResult { Found, Failed, NeedMore };

// The JPEG segment walk over a prefix; NeedMore when it ran out of bytes that a longer
// prefix of the same file would have.
WalkResult walkJpegSegments(const QByteArray& p, QByteArray* segment)
{
    const auto* b = reinterpret_cast<const uchar*>(p.constData());
    const qint64 size = p.size();
    if (size < 4)
        return WalkResult::NeedMore;
    if (b[0] != 0xFF || b[1] != 0xD8)
        return WalkResult::Failed;
    if (size < 7)
        return WalkResult::NeedMore;
    qint64 pos = 2;
    for (;;) {
        if (b[pos] != 0xFF)
            return WalkResult::Failed;
        while (pos < size && b[pos] == 0xFF)
            ++pos;
        if (pos >= size)
            return WalkResult::NeedMore;
        const uchar marker = b[pos++];
        if (marker == 0xD9 || marker == 0xDA)
            return WalkResult::Failed;
        if (size - pos < 2)
            return WalkResult::NeedMore;
        const qint64 length = (qint64(b[pos]) << 8) | b[pos + 1];
        if (length < 2)
            return WalkResult::Failed;
        if (pos + length > size)
            return WalkResult::NeedMore;
        if (marker == 0xE1 && length >= 8 && memcmp(b + pos + 2, "Exif\0\0", 6) == 0) {
            *segment = p.mid(int(pos + 2), int(length - 2));
            return WalkResult::Found;
        }
        pos += length;
        if (size - pos < 5)
            return WalkResult::NeedMore;
    }
}

// Reads the JPEG in growing steps and stops at the Exif segment: the same answer as walking
// the whole 512 KiB prefix, without reading it when the segment comes early.
qint64 jpegTakenMs(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    QByteArray prefix;
    qint64 step = kJpegFirstStepBytes;
    for (;;) {
        const QByteArray more = file.read(qMin(step, kJpegPrefixBytes) - prefix.size());
        prefix += more;
        QByteArray segment;
        const WalkResult result = walkJpegSegments(prefix, &segment);
        if (result == WalkResult::Found)
            return exifTakenMs(segment);
        if (result == WalkResult::Failed || more.isEmpty() || prefix.size() >= kJpegPrefixBytes)
            return 0;
        step = kJpegPrefixBytes;
    }
}

QByteArray readPrefix(const QString& path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.read(bytes);
}

QString lowerSuffixOf(const QString& path)
{
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

bool isMp4Family(const QString& name)
{
    const QString suffix = lowerSuffixOf(name);
    for (const char* candidate : kMp4Suffixes) {
        if (suffix == QLatin1String(candidate))
            return true;
    }
    return false;
}

// PNG chunk walk over a device positioned at its start.
qint64 pngTakenMsFromDevice(QIODevice& device)
{
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    if (device.read(8) != QByteArray(kSignature, 8))
        return 0;
    qint64 walked = 8;
    QByteArray exif;
    bool haveExif = false;
    QString xmp;
    while (!device.atEnd() && walked <= kPngChunkCountLimit) {
        const QByteArray header = device.read(8);
        if (header.size() < 8)
            break;
        const quint32 length = readUInt32(reinterpret_cast<const uchar*>(header.constData()), true);
        const QByteArray type = header.mid(4, 4);
        if (type == "IDAT" || type == "IEND")
            break;
        walked += 12 + qint64(length);
        if (length > kPngSmallChunkBytes) {
            const qint64 next = device.pos() + qint64(length) + 4;
            if (next > device.size() || !device.seek(next))
                break;
            continue;
        }
        const QByteArray data = device.read(length);
        if (data.size() < int(length) || device.read(4).size() < 4)
            break;
        if (type == "eXIf" && !haveExif) {
            exif = data;
            haveExif = true;
        } else if (type == "iTXt" && xmp.isEmpty()) {
            const int keywordEnd = data.indexOf('\0');
            if (keywordEnd < 0 || keywordEnd + 4 > data.size() || data.at(keywordEnd + 1) != 0)
                continue;
            const int languageEnd = data.indexOf('\0', keywordEnd + 3);
            if (languageEnd < 0)
                continue;
            const int translatedEnd = data.indexOf('\0', languageEnd + 1);
            if (translatedEnd < 0)
                continue;
            const QString text = QString::fromUtf8(data.mid(translatedEnd + 1));
            if (text.contains(QLatin1String("DateCreated")) || text.contains(QLatin1String("ModifyDate"))
                || text.contains(QLatin1String("CreateDate")))
                xmp = text;
        }
    }
    const qint64 fromExif = exifTakenMs(exif);
    if (fromExif > 0)
        return fromExif;
    for (const char* key : {"photoshop:DateCreated>", "xmp:CreateDate>", "xmp:ModifyDate>"}) {
        const int at = xmp.indexOf(QLatin1String(key));
        if (at < 0)
            continue;
        const int from = at + int(strlen(key));
        const int end = xmp.indexOf(QLatin1Char('<'), from);
        const QString value = end < 0 ? xmp.mid(from) : xmp.mid(from, end - from);
        if (value.isEmpty())
            continue;
        const qint64 ms = xmpDateToMs(value);
        if (ms > 0)
            return ms;
    }
    return 0;
}

// Reads exactly `length` bytes at `offset`, all inside the device.
bool readAt(QIODevice& device, qint64 deviceSize, qint64 offset, qint64 length, QByteArray* out)
{
    if (offset < 0 || offset + length > deviceSize || !device.seek(offset))
        return false;
    *out = device.read(length);
    return out->size() == length;
}

bool walkMp4Boxes(QIODevice& device, qint64 fileSize, qint64 start, qint64 end, int depth, MvhdInfo* out)
{
    if (depth > kMaxBoxDepth)
        return false;
    const qint64 limit = qMin(end, fileSize);
    qint64 pos = start;
    for (;;) {
        if (pos + 8 > limit)
            return false;
        QByteArray header;
        if (!readAt(device, fileSize, pos, 8, &header))
            return false;
        quint64 size = readUInt32(reinterpret_cast<const uchar*>(header.constData()), true);
        const QByteArray type = header.mid(4, 4);
        qint64 headerLength = 8;
        if (size == 1) {
            QByteArray large;
            if (!readAt(device, fileSize, pos + 8, 8, &large))
                return false;
            size = readUInt64BigEndian(reinterpret_cast<const uchar*>(large.constData()));
            if (size < 16 || size > quint64(fileSize))
                return false;
            headerLength = 16;
        } else if (size == 0) {
            size = quint64(limit - pos);
        }
        if (size < quint64(headerLength) || size > quint64(limit - pos))
            return false;
        if (type == "mvhd") {
            if (!device.seek(pos + headerLength))
                return false;
            *out = decodeMvhd(device.read(32));
            return true;
        }
        if (type == "moov" && walkMp4Boxes(device, fileSize, pos + headerLength, pos + qint64(size), depth + 1, out))
            return true;
        pos += qint64(size);
    }
}

MvhdInfo mp4InfoFromDevice(QIODevice& device, qint64 size)
{
    MvhdInfo info;
    if (size < 16)
        return info;
    walkMp4Boxes(device, size, 0, size, 0, &info);
    return info;
}

// libheif reads through these over an open file.
int64_t heifPosition(void* file) { return static_cast<QFile*>(file)->pos(); }
int heifRead(void* data, size_t size, void* file)
{
    return static_cast<QFile*>(file)->read(static_cast<char*>(data), qint64(size)) == qint64(size) ? 0 : 1;
}
int heifSeek(int64_t position, void* file) { return static_cast<QFile*>(file)->seek(position) ? 0 : 1; }
heif_reader_grow_status heifWaitForSize(int64_t target, void* file)
{
    return static_cast<QFile*>(file)->size() >= target ? heif_reader_grow_status_size_reached
                                                       : heif_reader_grow_status_size_beyond_eof;
}
} // namespace

bool isPlausibleTakenMs(qint64 ms)
{
    return ms >= kPlausibleFromMs && ms <= QDateTime::currentMSecsSinceEpoch() + kFutureSlackMs;
}

qint64 localDateTimeMs(int year, int month, int day, int hour, int minute, int second)
{
    if (!QDate::isValid(year, month, day) || !QTime::isValid(hour, minute, second))
        return 0;
    const QDateTime local(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime);
    return local.isValid() ? local.toMSecsSinceEpoch() : 0;
}

qint64 exifDateToMs(const QString& dateText, const QString& offsetText)
{
    const QString& t = dateText;
    if (t.size() < 19 || t.at(4) != QLatin1Char(':') || t.at(7) != QLatin1Char(':') || t.at(10) != QLatin1Char(' ')
        || t.at(13) != QLatin1Char(':') || t.at(16) != QLatin1Char(':'))
        return 0;
    const int year = digitsAt(t, 0, 4);
    const int month = digitsAt(t, 5, 2);
    const int day = digitsAt(t, 8, 2);
    const int hour = digitsAt(t, 11, 2);
    const int minute = digitsAt(t, 14, 2);
    const int second = digitsAt(t, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        return 0;
    if (!QDate::isValid(year, month, day) || !QTime::isValid(hour, minute, second))
        return 0;
    const QString& o = offsetText;
    const bool hasOffset = o.size() >= 6 && (o.at(0) == QLatin1Char('+') || o.at(0) == QLatin1Char('-'))
                           && o.at(3) == QLatin1Char(':') && digitsAt(o, 1, 2) >= 0 && digitsAt(o, 1, 2) <= 14
                           && digitsAt(o, 4, 2) >= 0 && digitsAt(o, 4, 2) <= 59;
    if (!hasOffset)
        return localDateTimeMs(year, month, day, hour, minute, second);
    const int seconds = (digitsAt(o, 1, 2) * 60 + digitsAt(o, 4, 2)) * 60 * (o.at(0) == QLatin1Char('-') ? -1 : 1);
    const QDateTime fixed(QDate(year, month, day), QTime(hour, minute, second), Qt::OffsetFromUTC, seconds);
    return fixed.isValid() ? fixed.toMSecsSinceEpoch() : 0;
}

qint64 xmpDateToMs(const QString& input)
{
    QString text = input.trimmed();
    const int dot = text.indexOf(QLatin1Char('.'));
    if (dot > 18) {
        int end = dot + 1;
        while (end < text.size() && isDigit(text.at(end)))
            ++end;
        text.remove(dot, end - dot);
    }
    if (text.size() >= 19 && text.at(10) == QLatin1Char('T'))
        text[10] = QLatin1Char(' ');
    if (text.size() >= 10 && text.at(4) == QLatin1Char('-') && text.at(7) == QLatin1Char('-')) {
        text[4] = QLatin1Char(':');
        text[7] = QLatin1Char(':');
    }
    QString offset;
    if (text.size() >= 20) {
        const QChar mark = text.at(19);
        if (mark == QLatin1Char('Z'))
            offset = QStringLiteral("+00:00");
        else if (mark == QLatin1Char('+') || mark == QLatin1Char('-'))
            offset = text.mid(19);
        text.truncate(19);
    }
    return exifDateToMs(text, offset);
}

QByteArray jpegExifSegment(const QByteArray& prefix)
{
    QByteArray segment;
    return walkJpegSegments(prefix, &segment) == WalkResult::Found ? segment : QByteArray();
}

qint64 exifTakenMs(const QByteArray& block)
{
    const qint64 size = block.size();
    if (size < 16)
        return 0;
    const auto* b = reinterpret_cast<const uchar*>(block.constData());
    qint64 header = 0;
    if (block.startsWith("Exif")) {
        header = 6;
    } else if (block.startsWith("MM") || block.startsWith("II")) {
        header = 0;
    } else {
        const quint32 offset = readUInt32(b, true);
        if (offset > quint32(kMaxExifHeaderOffset) || size < qint64(offset) + 12)
            return 0;
        header = qint64(offset) + 4;
    }
    const qint64 n = size - header;
    if (n < 8)
        return 0;
    const uchar* tiff = b + header;
    bool bigEndian = false;
    if (tiff[0] == 'M' && tiff[1] == 'M')
        bigEndian = true;
    else if (!(tiff[0] == 'I' && tiff[1] == 'I'))
        return 0;
    if (readUInt16(tiff + 2, bigEndian) != 42)
        return 0;
    const quint32 first = readUInt32(tiff + 4, bigEndian);
    if (qint64(first) > n - 2)
        return 0;
    ExifTexts texts;
    exifReadIfd(tiff, n, bigEndian, texts, first, false);
    qint64 ms = exifDateToMs(texts.slot[DateTimeOriginal], texts.slot[OffsetTimeOriginal]);
    if (ms < 1)
        ms = exifDateToMs(texts.slot[DateTimeDigitized], texts.slot[OffsetTimeDigitized]);
    if (ms < 1)
        ms = exifDateToMs(texts.slot[DateTime], texts.slot[OffsetTime]);
    return ms;
}

qint64 heifExifTakenMs(const QString& absolutePath)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { heif_init(nullptr); });
    QFile file(absolutePath);
    if (!file.open(QIODevice::ReadOnly) || file.size() == 0)
        return 0;
    heif_reader reader{};
    reader.reader_api_version = 1;
    reader.get_position = &heifPosition;
    reader.read = &heifRead;
    reader.seek = &heifSeek;
    reader.wait_for_file_size = &heifWaitForSize;
    heif_context* context = heif_context_alloc();
    if (!context)
        return 0;
    qint64 ms = 0;
    heif_image_handle* handle = nullptr;
    if (heif_context_read_from_reader(context, &reader, &file, nullptr).code == heif_error_Ok
        && heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok && handle) {
        if (heif_image_handle_get_number_of_metadata_blocks(handle, "Exif") >= 1) {
            heif_item_id id = 0;
            if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) == 1) {
                const size_t size = heif_image_handle_get_metadata_size(handle, id);
                if (size >= 1 && size <= kHeifMaxExifBytes) {
                    QByteArray block(int(size), '\0');
                    if (heif_image_handle_get_metadata(handle, id, block.data()).code == heif_error_Ok)
                        ms = exifTakenMs(block);
                }
            }
        }
    }
    if (handle)
        heif_image_handle_release(handle);
    heif_context_free(context);
    return ms;
}

qint64 pngTakenMs(const QString& absolutePath)
{
    QFile file(absolutePath);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return pngTakenMsFromDevice(file);
}

qint64 pngTakenMsFromBytes(const QByteArray& bytes)
{
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    return pngTakenMsFromDevice(buffer);
}

qint64 imageTakenMs(const QString& absolutePath)
{
    const QString suffix = lowerSuffixOf(absolutePath);
    if (suffix == QLatin1String("png"))
        return pngTakenMs(absolutePath);
    if (suffix == QLatin1String("heic") || suffix == QLatin1String("heif"))
        return heifExifTakenMs(absolutePath);
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        return jpegTakenMs(absolutePath);
    if (suffix == QLatin1String("tif") || suffix == QLatin1String("tiff") || suffix == QLatin1String("dng"))
        return exifTakenMs(readPrefix(absolutePath, kTiffPrefixBytes));
    return 0;
}

MvhdInfo decodeMvhd(const QByteArray& bytes)
{
    MvhdInfo info;
    if (bytes.size() < 20)
        return info;
    const auto* b = reinterpret_cast<const uchar*>(bytes.constData());
    quint64 created = 0;
    quint64 scale = 0;
    quint64 duration = 0;
    if (b[0] == 1) {
        if (bytes.size() < 32)
            return info;
        created = readUInt64BigEndian(b + 4);
        scale = readUInt32(b + 20, true);
        duration = readUInt64BigEndian(b + 24);
    } else {
        created = readUInt32(b + 4, true);
        scale = readUInt32(b + 12, true);
        duration = readUInt32(b + 16, true);
    }
    constexpr quint64 kMaxMs = quint64(std::numeric_limits<qint64>::max());
    if (duration != 0 && scale != 0) {
        const unsigned __int128 ms = (unsigned __int128)duration * 1000 / scale;
        info.durationMs = ms > kMaxMs ? 0 : qint64(ms);
    }
    if (created > kMacEpochOffsetSeconds) {
        const unsigned __int128 ms = (unsigned __int128)(created - kMacEpochOffsetSeconds) * 1000;
        info.createdMs = ms > kMaxMs ? 0 : qint64(ms);
    }
    return info;
}

MvhdInfo readMp4Info(const QString& absolutePath)
{
    QFile file(absolutePath);
    if (!file.open(QIODevice::ReadOnly))
        return MvhdInfo();
    return mp4InfoFromDevice(file, file.size());
}

MvhdInfo mp4InfoFromBytes(const QByteArray& bytes)
{
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    return mp4InfoFromDevice(buffer, copy.size());
}

namespace {
qint64 dashedNameDate(const QString& name, int p)
{
    if (p + 19 > name.size())
        return 0;
    for (int dash : {4, 7, 10, 13, 16}) {
        if (name.at(p + dash) != QLatin1Char('-'))
            return 0;
    }
    const int year = digitsAt(name, p, 4);
    const int month = digitsAt(name, p + 5, 2);
    const int day = digitsAt(name, p + 8, 2);
    const int hour = digitsAt(name, p + 11, 2);
    const int minute = digitsAt(name, p + 14, 2);
    const int second = digitsAt(name, p + 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        return 0;
    const auto endsOrSeparates = [&name](int at) {
        return at == name.size() || name.at(at) == QLatin1Char('_') || name.at(at) == QLatin1Char('.');
    };
    const int after = p + 19;
    if (!endsOrSeparates(after)) {
        if (name.at(after) != QLatin1Char('-'))
            return 0;
        int digits = 0;
        while (after + 1 + digits < name.size() && isDigit(name.at(after + 1 + digits)))
            ++digits;
        if (digits < 1 || digits > 3 || !endsOrSeparates(after + 1 + digits))
            return 0;
    }
    return localDateTimeMs(year, month, day, hour, minute, second);
}

qint64 compactNameDate(const QString& name, int p)
{
    const int year = digitsAt(name, p, 4);
    const int month = digitsAt(name, p + 4, 2);
    const int day = digitsAt(name, p + 6, 2);
    const int timeAt = (p + 8 < name.size() && name.at(p + 8) == QLatin1Char('_')) ? p + 9 : p + 8;
    const int hour = digitsAt(name, timeAt, 2);
    const int minute = digitsAt(name, timeAt + 2, 2);
    const int second = digitsAt(name, timeAt + 4, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        return 0;
    int extra = 0;
    while (timeAt + 6 + extra < name.size() && isDigit(name.at(timeAt + 6 + extra)))
        ++extra;
    if (extra > 3)
        return 0;
    return localDateTimeMs(year, month, day, hour, minute, second);
}
} // namespace

qint64 fileNameDate(const QString& fileName)
{
    static const QStringList prefixes = [] {
        QStringList list;
        for (const char* prefix : kNamePrefixes)
            list << QString::fromUtf8(prefix);
        return list;
    }();
    for (const QString& prefix : prefixes) {
        int from = 0;
        while (from < fileName.size()) {
            const int at = fileName.indexOf(prefix, from, Qt::CaseInsensitive);
            if (at < 0)
                break;
            if (at == 0 || !fileName.at(at - 1).isLetterOrNumber()) {
                int p = at + prefix.size();
                if (p < fileName.size() && fileName.at(p) == QLatin1Char('_'))
                    ++p;
                qint64 ms = dashedNameDate(fileName, p);
                if (ms <= 0)
                    ms = compactNameDate(fileName, p);
                if (isPlausibleTakenMs(ms))
                    return ms;
                break;
            }
            from = at + prefix.size();
        }
    }
    return 0;
}

void readVideoMetadata(PhotoIndexEntry& entry, const QString& absolutePath, bool isImage, const CaptureMap& captures)
{
    const QString name = absolutePath.mid(absolutePath.lastIndexOf(QLatin1Char('/')) + 1);
    const QString key = normalisePhotoPath(entry.path);
    if (isImage) {
        entry.takenMs = fileNameDate(name);
        if (!isPlausibleTakenMs(entry.takenMs))
            entry.takenMs = captures.value(key, 0);
        if (!isPlausibleTakenMs(entry.takenMs))
            entry.takenMs = imageTakenMs(absolutePath);
    } else {
        const MvhdInfo info = isMp4Family(name) ? readMp4Info(absolutePath) : MvhdInfo();
        entry.durationMs = info.durationMs;
        const qint64 nameMs = fileNameDate(name);
        if (isPlausibleTakenMs(info.createdMs)) {
            entry.takenMs = info.createdMs;
            if (nameMs > 0) {
                const qint64 offsetSeconds = QDateTime::fromMSecsSinceEpoch(info.createdMs, Qt::LocalTime).offsetFromUtc();
                const qint64 diff = info.createdMs - offsetSeconds * 1000 - nameMs;
                if (offsetSeconds != 0 && diff >= -kNameWindowMs
                    && diff <= qMax<qint64>(info.durationMs, 0) + kNameWindowMs)
                    entry.takenMs = nameMs;
            }
        } else {
            entry.takenMs = nameMs;
        }
    }
    if (!isPlausibleTakenMs(entry.takenMs))
        entry.takenMs = captures.value(key, 0);
    entry.metadataRead = true;
}
