/*
 * Extracts a capture time from Exif data, whichever container holds it. The JPEG and HEIF readers
 * each isolate the Exif block and hand it to exifTakenMs, which locates the TIFF header, has
 * exifReadIfd collect the date texts and lets exifDateToMs convert them. Offsets inside the block
 * count from the TIFF header, not from the start of the block. Sizes and offsets come from the
 * file, so they are compared with the bytes at hand before they are followed, and a failed
 * comparison ends in 0 or an empty text.
 */
#include "server/photos/capture_time.h"

#include "server/photos/byte_order.h"

#include <QFile>

#include <libheif/heif.h>

#include <mutex>

// Exif capture times: the TIFF directories of an Exif block, found in a JPEG's APP1 segment,
// at the start of a TIFF or DNG, or in the Exif item of a HEIF file.

namespace {
constexpr qint64 kJpegPrefixBytes = 524288;
constexpr qint64 kJpegFirstStepBytes = 65536;
constexpr size_t kHeifMaxExifBytes = 8388608;
// A directory claiming more entries than this is rejected as a whole rather than read in part.
constexpr int kMaxIfdEntries = 80;
constexpr quint32 kMaxExifTextBytes = 64;
constexpr int kMaxExifHeaderOffset = 63;

// The six Exif text slots, in the order they are tried.
enum ExifSlot { DateTimeOriginal, OffsetTimeOriginal, DateTimeDigitized, OffsetTimeDigitized, DateTime, OffsetTime, SlotCount };

// Returns the index into ExifTexts::slot, or -1 for a tag that plays no part in dating.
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

// An empty slot means that the tag was absent or its value unusable; exifDateToMs answers 0 for an
// empty date and falls back to local time for an empty offset.
struct ExifTexts {
    QString slot[SlotCount];
};

// One TIFF directory: collects the six date and offset texts, follows the Exif pointer once.
void exifReadIfd(const uchar* tiff, qint64 n, bool bigEndian, ExifTexts& texts, qint64 dirOffset, bool insideExif)
{
    if (n < 2 || dirOffset < 0 || dirOffset > n - 2)
        return;
    const int count = readUInt16(tiff + dirOffset, bigEndian);
    // Two count bytes and 12 bytes per entry must fit: 10 entries need 122 bytes from dirOffset.
    // The 64-bit arithmetic keeps the sum from overflowing.
    if (count < 1 || count > kMaxIfdEntries || dirOffset + 2 + 12 * qint64(count) > n)
        return;
    for (int i = 0; i < count; ++i) {
        const uchar* entry = tiff + dirOffset + 2 + 12 * i;
        const quint16 tag = readUInt16(entry, bigEndian);
        const quint16 type = readUInt16(entry + 2, bigEndian);
        const quint32 valueCount = readUInt32(entry + 4, bigEndian);
        const quint32 value = readUInt32(entry + 8, bigEndian);
        // The Exif pointer holds the offset of a second directory. insideExif stops the nesting
        // after one level, so a pointer leading back to its own directory cannot recurse without
        // end.
        if (tag == 0x8769) {
            if (!insideExif)
                exifReadIfd(tiff, n, bigEndian, texts, qint64(value), true);
            continue;
        }
        // Type 2 is ASCII text in TIFF; a date tag of another type is ignored.
        if (type != 2)
            continue;
        const int slot = exifSlotOf(tag);
        if (slot < 0)
            continue;
        QString text;
        if (valueCount >= 1 && valueCount <= kMaxExifTextBytes) {
            const uchar* source = nullptr;
            qint64 available = 0;
            // TIFF stores a value of up to four bytes in the entry itself; a longer one lies at
            // the offset that the same four bytes give.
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
                // Stops at the terminating zero or at the declared length, so a text without a
                // terminator is still read within bounds.
                while (end < length && source[end] != 0)
                    ++end;
                text = QString::fromLatin1(reinterpret_cast<const char*>(source), int(end)).trimmed();
            }
        }
        // Assigned even when empty, so the last entry for a slot wins, including one whose value
        // could not be read.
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
    // Seven bytes cover the start marker, one segment marker and its length, so the first b[pos]
    // below is in range.
    if (size < 7)
        return WalkResult::NeedMore;
    qint64 pos = 2;
    for (;;) {
        if (b[pos] != 0xFF)
            return WalkResult::Failed;
        // JPEG allows extra 0xFF fill bytes before a marker code.
        while (pos < size && b[pos] == 0xFF)
            ++pos;
        if (pos >= size)
            return WalkResult::NeedMore;
        const uchar marker = b[pos++];
        // At the end of the image or the start of the scan data the header segments are over, so
        // more bytes would not help.
        if (marker == 0xD9 || marker == 0xDA)
            return WalkResult::Failed;
        if (size - pos < 2)
            return WalkResult::NeedMore;
        // The length includes its own two bytes. The payload is therefore length - 2 bytes long,
        // and the next marker lies at pos + length: a segment with pos 4 and length 16 is followed
        // by a marker at 20.
        const qint64 length = (qint64(b[pos]) << 8) | b[pos + 1];
        if (length < 2)
            return WalkResult::Failed;
        if (pos + length > size)
            return WalkResult::NeedMore;
        // APP1 also carries XMP, so the signature decides; a length of 8 is the least that holds
        // the length field and the six signature bytes.
        if (marker == 0xE1 && length >= 8 && memcmp(b + pos + 2, "Exif\0\0", 6) == 0) {
            *segment = p.mid(int(pos + 2), int(length - 2));
            return WalkResult::Found;
        }
        pos += length;
        // Keeps the read of b[pos] at the top of the next round inside the buffer.
        if (size - pos < 5)
            return WalkResult::NeedMore;
    }
}

// libheif reads through these over an open file.
int64_t heifPosition(void* file) { return static_cast<QFile*>(file)->pos(); }
// libheif takes 0 as success, and a short read counts as a failure.
int heifRead(void* data, size_t size, void* file)
{
    return static_cast<QFile*>(file)->read(static_cast<char*>(data), qint64(size)) == qint64(size) ? 0 : 1;
}
int heifSeek(int64_t position, void* file) { return static_cast<QFile*>(file)->seek(position) ? 0 : 1; }
// The file is complete on disk and not growing, so the answer comes at once without waiting.
heif_reader_grow_status heifWaitForSize(int64_t target, void* file)
{
    return static_cast<QFile*>(file)->size() >= target ? heif_reader_grow_status_size_reached
                                                       : heif_reader_grow_status_size_beyond_eof;
}
} // namespace

QByteArray jpegExifSegment(const QByteArray& prefix)
{
    QByteArray segment;
    return walkJpegSegments(prefix, &segment) == WalkResult::Found ? segment : QByteArray();
}

// Accepts three beginnings: the "Exif" signature of a JPEG segment, a bare TIFF header, and the
// HEIF form with a four-byte big-endian offset in front. In the last, an offset of 6 puts the TIFF
// header at 6 + 4 = 10.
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
    // 42 is the fixed number that follows the byte order mark in a TIFF header; it also confirms
    // that the order was read correctly.
    if (readUInt16(tiff + 2, bigEndian) != 42)
        return 0;
    const quint32 first = readUInt32(tiff + 4, bigEndian);
    if (qint64(first) > n - 2)
        return 0;
    ExifTexts texts;
    exifReadIfd(tiff, n, bigEndian, texts, first, false);
    // Each date is paired with its own offset tag. A result below 1, which includes dates before
    // 1970, counts as missing and lets the next pair try.
    qint64 ms = exifDateToMs(texts.slot[DateTimeOriginal], texts.slot[OffsetTimeOriginal]);
    if (ms < 1)
        ms = exifDateToMs(texts.slot[DateTimeDigitized], texts.slot[OffsetTimeDigitized]);
    if (ms < 1)
        ms = exifDateToMs(texts.slot[DateTime], texts.slot[OffsetTime]);
    return ms;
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
        // The first round reads 65536 bytes, the second the remaining 524288 - 65536 = 458752,
        // appended to what is already there.
        const QByteArray more = file.read(qMin(step, kJpegPrefixBytes) - prefix.size());
        prefix += more;
        QByteArray segment;
        const WalkResult result = walkJpegSegments(prefix, &segment);
        if (result == WalkResult::Found)
            return exifTakenMs(segment);
        // An empty read means the end of the file, so asking for more would loop forever.
        if (result == WalkResult::Failed || more.isEmpty() || prefix.size() >= kJpegPrefixBytes)
            return 0;
        step = kJpegPrefixBytes;
    }
}

qint64 heifExifTakenMs(const QString& absolutePath)
{
    // Several threads may arrive here together; call_once lets one run heif_init while the others
    // wait.
    static std::once_flag initialised;
    std::call_once(initialised, [] { heif_init(nullptr); });
    // Declared before the context is allocated and destroyed after it is freed, because the
    // callbacks work on this file through its address.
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
                // The size comes from the file, so it is limited before memory is allocated for
                // it.
                if (size >= 1 && size <= kHeifMaxExifBytes) {
                    QByteArray block(int(size), '\0');
                    if (heif_image_handle_get_metadata(handle, id, block.data()).code == heif_error_Ok)
                        ms = exifTakenMs(block);
                }
            }
        }
    }
    // Reached after failures as well, so handle and context are released on every path that
    // allocated them.
    if (handle)
        heif_image_handle_release(handle);
    heif_context_free(context);
    return ms;
}
