#include "server/storage/jpeg_reduced.h"

#include "server/storage/decode_budget.h"
#include "server/storage/decode_work.h"
#include "server/storage/positional_io.h"

#include <QColorSpace>
#include <QFile>
#include <QStringList>
#include <QTransform>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <jpeglib.h>
#include <jerror.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The file is read in pieces of this size as libjpeg asks; what it skips is never read.
const qint64 kChunkBytes = qint64(256) << 10;
const int kRowsPerRead = 16;
const int kMaxExifDirectories = 10;
const int kExifOrientationTag = 0x0112;
const int kExifShortType = 3;
const int kIccMarkerHeader = 14; // "ICC_PROFILE\0", sequence number, count
const int kMinIccMarker = 128 + 4 + kIccMarkerHeader;
// 32-bit pixels of the reduced decode, and as many again for the copy a turn or scaling makes.
const qint64 kDecodedPixelBytes = 8;
// Encoders write a progressive picture in about ten scans, thirty at most; each scan is a pass
// over every coefficient, so a file that repeats one is work its header never announces.
const int kMaxScans = 100;
// Blocks an entropy decoder passes over, every scan counted over the blocks of its components:
// a 120 MP progressive picture as encoders write it needs under half of this.
const qint64 kMaxScanBlocks = qint64(48) << 20;
// The entropy-coded bytes one block of a scan can take: 64 coefficients of 8-bit samples at their
// longest Huffman codes (26 bits each), every byte 0xFF and stuffed. A scan whose data runs on
// past this for its blocks (gigabytes of zeros before its end) is refused by that count, before
// libjpeg reads it, whatever the machine is doing meanwhile.
const qint64 kMaxScanBytesPerBlock = 416;
const qint64 kScanSlackBytes = 64 << 10;
// A picture has a few dozen segments; a file of millions of tiny ones is work without pixels.
const int kMaxSegments = 65536;
// What is kept of what is not pixels: comments up to this many bytes in all, the first Exif
// block (one segment), and a colour profile up to this size; the rest is skipped unread.
const int kMaxCommentBytes = 64 << 10;
const int kMaxIccBytes = 1 << 20;
const int kMarkerPeekBytes = 14; // enough to tell "Exif\0\0" and "ICC_PROFILE\0" n m apart

#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
const J_COLOR_SPACE kRgb32Layout = JCS_EXT_BGRA; // QImage::Format_RGB32 in memory, alpha 0xFF
#else
const J_COLOR_SPACE kRgb32Layout = JCS_EXT_ARGB;
#endif

struct ErrorJump : jpeg_error_mgr {
    std::jmp_buf jump;
    bool overWork = false;
};

void jumpOnError(j_common_ptr info) { std::longjmp(static_cast<ErrorJump*>(info->err)->jump, 1); }

// Called by libjpeg as the decode goes on: past the scan cap or the work a decode may do it stops.
struct WorkWatch : jpeg_progress_mgr {
    DecodeWorkBound work;
};

void checkWork(j_common_ptr info)
{
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    const auto* watch = static_cast<const WorkWatch*>(info->progress);
    if (decompress->input_scan_number > kMaxScans || watch->work.spent()) {
        static_cast<ErrorJump*>(info->err)->overWork = true;
        std::longjmp(static_cast<ErrorJump*>(info->err)->jump, 1);
    }
}

// Damaged data only warns, as in every reader built on libjpeg; the picture still comes.
void ignoreMessage(j_common_ptr) {}

// A JPEG's bytes, read at an offset: a file or bytes in memory.
struct JpegBytes {
    int fd = -1;
    const QByteArray* memory = nullptr;

    qint64 readAt(char* out, qint64 size, qint64 offset) const
    {
        if (memory) {
            const qint64 count = std::clamp<qint64>(memory->size() - offset, 0, size);
            std::memcpy(out, memory->constData() + offset, size_t(count));
            return count;
        }
        return readAllAt(fd, out, size, offset);
    }
};

// libjpeg's input, a piece at a time: a skipped segment moves the offset without reading it,
// and the end of the data reads as an end-of-picture marker, as libjpeg's own sources do.
struct ChunkSource : jpeg_source_mgr {
    ChunkSource() : jpeg_source_mgr() {}
    const JpegBytes* bytes = nullptr;
    qint64 next = 0;
    std::vector<JOCTET> buffer;
};

void startSource(j_decompress_ptr info)
{
    auto* source = static_cast<ChunkSource*>(info->src);
    source->next = 0;
    source->next_input_byte = nullptr;
    source->bytes_in_buffer = 0;
}

void endSource(j_decompress_ptr) {}

boolean fillSource(j_decompress_ptr info)
{
    auto* source = static_cast<ChunkSource*>(info->src);
    qint64 count = source->bytes->readAt(reinterpret_cast<char*>(source->buffer.data()), qint64(source->buffer.size()),
                                         source->next);
    if (count <= 0) {
        WARNMS(info, JWRN_JPEG_EOF);
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        count = 2;
    } else {
        source->next += count;
    }
    source->next_input_byte = source->buffer.data();
    source->bytes_in_buffer = size_t(count);
    return TRUE;
}

void skipSource(j_decompress_ptr info, long count)
{
    auto* source = static_cast<ChunkSource*>(info->src);
    if (count <= 0)
        return;
    if (size_t(count) <= source->bytes_in_buffer) {
        source->next_input_byte += count;
        source->bytes_in_buffer -= size_t(count);
        return;
    }
    source->next += count - qint64(source->bytes_in_buffer);
    source->bytes_in_buffer = 0;
}

struct Markers {
    QStringList texts; // key, value, key, value...
    int textBytes = 0;
    QByteArray exif;
    QByteArray icc;
    bool iccTooLarge = false;
    int segments = 0;
};

// A comment "Key: value" becomes that text; any other comment is a description.
void addComment(QStringList* texts, const QString& comment)
{
    const int colon = comment.indexOf(QLatin1String(": "));
    if (colon == -1 || comment.indexOf(QLatin1Char(' ')) < colon) {
        texts->append(QStringLiteral("Description"));
        texts->append(comment);
    } else {
        texts->append(comment.left(colon));
        texts->append(comment.mid(colon + 2));
    }
}

bool nextByte(j_decompress_ptr info, JOCTET* out)
{
    jpeg_source_mgr* source = info->src;
    if (source->bytes_in_buffer == 0 && !source->fill_input_buffer(info))
        return false;
    *out = *source->next_input_byte++;
    --source->bytes_in_buffer;
    return true;
}

bool readInto(j_decompress_ptr info, QByteArray* out, long count)
{
    for (long i = 0; i < count; ++i) {
        JOCTET byte;
        if (!nextByte(info, &byte))
            return false;
        out->append(char(byte));
    }
    return true;
}

// Whether the rest of a segment that begins with `head` is kept, within the bounds above.
bool keepsRest(Markers* markers, int marker, const QByteArray& head, long length)
{
    if (marker == JPEG_COM)
        return markers->textBytes + length <= kMaxCommentBytes;
    if (marker == JPEG_APP0 + 1)
        return markers->exif.isEmpty() && head.startsWith(QByteArray("Exif\0\0", 6));
    if (marker == JPEG_APP0 + 2 && length > kMinIccMarker && head.startsWith(QByteArray("ICC_PROFILE\0", 12))) {
        markers->iccTooLarge = markers->iccTooLarge || markers->icc.size() + length > kMaxIccBytes;
        return !markers->iccTooLarge;
    }
    return false;
}

// The comment, Exif and profile segments: each is looked at, kept within its bound, or skipped
// unread; libjpeg would hold every one of them whole.
boolean readMarker(j_decompress_ptr info)
{
    auto* markers = static_cast<Markers*>(info->client_data);
    JOCTET high;
    JOCTET low;
    if (!nextByte(info, &high) || !nextByte(info, &low))
        return FALSE;
    const long length = long((high << 8) | low) - 2;
    if (length < 0)
        ERREXIT(info, JERR_BAD_LENGTH);
    if (++markers->segments > kMaxSegments) {
        static_cast<ErrorJump*>(info->err)->overWork = true;
        std::longjmp(static_cast<ErrorJump*>(info->err)->jump, 1);
    }
    const int marker = info->unread_marker;
    QByteArray data;
    if (!readInto(info, &data, std::min<long>(length, kMarkerPeekBytes)))
        return FALSE;
    if (!keepsRest(markers, marker, data, length)) {
        if (length > data.size())
            info->src->skip_input_data(info, length - data.size());
        return TRUE;
    }
    if (!readInto(info, &data, length - data.size()))
        return FALSE;
    if (marker == JPEG_COM) {
        markers->textBytes += int(length);
        addComment(&markers->texts, QString::fromUtf8(data));
    } else if (marker == JPEG_APP0 + 1) {
        markers->exif = data;
    } else {
        markers->icc.append(data.mid(kIccMarkerHeader));
    }
    return TRUE;
}

class Decompressor {
public:
    Decompressor() = default;
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
    ~Decompressor() { jpeg_destroy_decompress(&info_); }

    jpeg_decompress_struct& info() { return info_; }

    // Only plain data lives between setjmp and a possible longjmp in these two.
    bool readHeader(const JpegBytes& bytes, Markers* markers)
    {
        info_.err = jpeg_std_error(&errors_);
        errors_.error_exit = jumpOnError;
        errors_.output_message = ignoreMessage;
        if (setjmp(errors_.jump))
            return false;
        jpeg_create_decompress(&info_);
        source_.bytes = &bytes;
        source_.buffer.resize(size_t(kChunkBytes));
        source_.init_source = startSource;
        source_.fill_input_buffer = fillSource;
        source_.skip_input_data = skipSource;
        source_.resync_to_restart = jpeg_resync_to_restart;
        source_.term_source = endSource;
        info_.src = &source_;
        info_.client_data = markers;
        // Every segment that is not pixels but the two libjpeg reads colours from (JFIF, Adobe).
        jpeg_set_marker_processor(&info_, JPEG_COM, readMarker);
        for (int app = 1; app < 16; ++app) {
            if (app != 14)
                jpeg_set_marker_processor(&info_, JPEG_APP0 + app, readMarker);
        }
        return jpeg_read_header(&info_, TRUE) == JPEG_HEADER_OK;
    }

    bool chooseOutput(J_COLOR_SPACE colours, unsigned denominator)
    {
        if (setjmp(errors_.jump))
            return false;
        info_.out_color_space = colours;
        info_.scale_num = 1;
        info_.scale_denom = denominator;
        jpeg_calc_output_dimensions(&info_);
        return true;
    }

    // `convert`, when given, turns each band of rows as it arrives.
    bool readPixels(uchar* bits, qsizetype bytesPerLine, int width, int height,
                    void (*convert)(uchar*, qsizetype, int, int, int))
    {
        if (setjmp(errors_.jump))
            return false;
        watch_.progress_monitor = checkWork;
        watch_.work = DecodeWorkBound();
        info_.progress = &watch_;
        jpeg_start_decompress(&info_);
        if (int(info_.output_width) != width || int(info_.output_height) != height)
            return false;
        JSAMPROW rows[kRowsPerRead];
        while (info_.output_scanline < info_.output_height) {
            const int first = int(info_.output_scanline);
            const int count = std::min(kRowsPerRead, height - first);
            for (int i = 0; i < count; ++i)
                rows[i] = bits + (first + i) * bytesPerLine;
            const int read = int(jpeg_read_scanlines(&info_, rows, JDIMENSION(count)));
            if (convert)
                convert(bits, bytesPerLine, first, read, width);
        }
        jpeg_finish_decompress(&info_);
        return true;
    }

    // The decode stopped at libjpeg's memory limit, not at damaged data.
    bool outOfMemory() const
    {
        return errors_.msg_code == JERR_NO_BACKING_STORE || errors_.msg_code == JERR_OUT_OF_MEMORY;
    }

    // The decode stopped at the scan cap or the work bound.
    bool overWork() const { return errors_.overWork; }

private:
    jpeg_decompress_struct info_{};
    ErrorJump errors_{};
    WorkWatch watch_{};
    ChunkSource source_;
};

// The bounds-checked reader of one Exif (TIFF) block in either byte order.
class ExifReader {
public:
    explicit ExifReader(const QByteArray& data) : data_(data) {}

    bool ok() const { return ok_; }
    int pos() const { return pos_; }
    void seek(int pos) { pos_ = pos; }
    void setBigEndian(bool big) { big_ = big; }

    quint16 u16()
    {
        if (!ok_ || pos_ + 2 > data_.size()) {
            ok_ = false;
            return 0;
        }
        const uchar a = uchar(data_.at(pos_));
        const uchar b = uchar(data_.at(pos_ + 1));
        pos_ += 2;
        return big_ ? quint16((a << 8) | b) : quint16((b << 8) | a);
    }

    quint32 u32()
    {
        const quint32 first = u16();
        const quint32 second = u16();
        return big_ ? (first << 16) | second : (second << 16) | first;
    }

private:
    const QByteArray& data_;
    int pos_ = 0;
    bool big_ = true;
    bool ok_ = true;
};

// The orientation of the first image directory that has one: 1..8, or 0 for none or
// for a block that cannot be trusted (offsets that go backwards or out of the block).
int exifOrientation(const QByteArray& exif)
{
    const int headerSize = 6;
    if (exif.size() < headerSize || std::memcmp(exif.constData(), "Exif\0\0", headerSize) != 0)
        return 0;
    ExifReader reader(exif);
    reader.seek(headerSize);
    const quint16 order = reader.u16();
    if (order != 0x4949 && order != 0x4d4d)
        return 0;
    reader.setBigEndian(order == 0x4d4d);
    if (reader.u16() != 0x2a)
        return 0;
    quint32 offset = reader.u32();
    for (int directory = 0; directory < kMaxExifDirectories && reader.ok(); ++directory) {
        if (qint64(offset) + headerSize >= exif.size() || qint64(offset) + headerSize < reader.pos())
            return 0;
        reader.seek(int(offset) + headerSize);
        for (int entries = reader.u16(); entries > 0 && reader.ok(); --entries) {
            const quint16 tag = reader.u16();
            const quint16 type = reader.u16();
            const quint32 count = reader.u32();
            const quint16 value = reader.u16();
            reader.u16();
            if (reader.ok() && tag == kExifOrientationTag)
                return count == 1 && type == kExifShortType && value >= 1 && value <= 8 ? value : 0;
        }
        offset = reader.u32();
        if (!reader.ok() || offset == 0)
            return 0;
    }
    return 0;
}

// Turns the picture as its Exif orientation says (mirror or flip first, then a quarter turn).
QImage oriented(QImage picture, int orientation)
{
    switch (orientation) {
    case 2:
        return picture.mirrored(true, false);
    case 3:
        return picture.mirrored(true, true);
    case 4:
        return picture.mirrored(false, true);
    case 5:
        return picture.mirrored(false, true).transformed(QTransform().rotate(90));
    case 6:
        return picture.transformed(QTransform().rotate(90));
    case 7:
        return picture.mirrored(true, false).transformed(QTransform().rotate(90));
    case 8:
        return picture.transformed(QTransform().rotate(270));
    default:
        return picture;
    }
}

// What libjpeg holds besides the picture: a progressive or multi-scan JPEG keeps every DCT
// coefficient of the whole frame (64 of 2 bytes per block, in every component) whatever the
// output scale, since each later scan refines them all.
qint64 coefficientBytes(const jpeg_decompress_struct& info)
{
    if (!info.progressive_mode && info.comps_in_scan >= info.num_components)
        return 0;
    qint64 total = 0;
    for (int i = 0; i < info.num_components; ++i) {
        const jpeg_component_info& component = info.comp_info[i];
        // Rounded up to whole MCUs, as libjpeg allocates them.
        const qint64 across = qint64(component.width_in_blocks) + component.h_samp_factor;
        const qint64 down = qint64(component.height_in_blocks) + component.v_samp_factor;
        total += across * down * qint64(sizeof(JBLOCK));
    }
    return total;
}

constexpr qint64 kPastBound = -2;

// The bytes of a JPEG through a window that moves forward, for the walk below.
class WindowReader {
public:
    explicit WindowReader(const JpegBytes& bytes) : bytes_(bytes) {}

    // The byte at `offset`, or -1 past the end.
    int at(qint64 offset)
    {
        if (offset < start_ || offset >= start_ + window_.size()) {
            window_.resize(int(kChunkBytes));
            const qint64 count = bytes_.readAt(window_.data(), kChunkBytes, offset);
            window_.resize(int(std::max<qint64>(count, 0)));
            start_ = offset;
            if (window_.isEmpty())
                return -1;
        }
        return uchar(window_.at(int(offset - start_)));
    }

    // The offset of the next marker at or after `offset` in entropy-coded data (where a 0xFF
    // is followed by a stuffed zero, restart markers go on with the scan and fill bytes
    // precede a marker), -1 at the end, or kPastBound when none comes before `bound`.
    qint64 nextMarker(qint64 offset, qint64 bound)
    {
        for (;;) {
            if (offset >= bound)
                return kPastBound;
            if (at(offset) < 0)
                return -1;
            const char* begin = window_.constData() + (offset - start_);
            const void* found = std::memchr(begin, 0xFF, size_t(window_.size() - (offset - start_)));
            if (!found) {
                offset = start_ + window_.size();
                continue;
            }
            offset += static_cast<const char*>(found) - begin;
            const int following = at(offset + 1);
            if (following < 0)
                return -1;
            if (following != 0 && following != 0xFF && (following & 0xF8) != 0xD0)
                return offset;
            offset += 1;
        }
    }

private:
    const JpegBytes& bytes_;
    QByteArray window_;
    qint64 start_ = 0;
};

// The blocks one scan of these components passes over.
qint64 blocksOfScan(const jpeg_decompress_struct& info, const QByteArray& components)
{
    qint64 total = 0;
    for (int i = 0; i < info.num_components; ++i) {
        const jpeg_component_info& component = info.comp_info[i];
        if (components.contains(char(component.component_id)))
            total += qint64(component.width_in_blocks) * qint64(component.height_in_blocks);
    }
    return total;
}

// The scans of a JPEG, each with the ids of its components, walked segment by segment (a
// comment may hold any bytes, a start-of-scan pair among them); false for a file of more
// segments than any picture has, or with a scan whose data runs past what its blocks can take.
bool walkScans(const JpegBytes& bytes, const jpeg_decompress_struct& info, std::vector<QByteArray>* scans)
{
    WindowReader reader(bytes);
    qint64 offset = 2; // after the start of the picture
    for (int segments = 0; segments < kMaxSegments; ++segments) {
        if (reader.at(offset) != 0xFF || reader.at(offset + 1) == 0xFF || reader.at(offset + 1) == 0) {
            offset = reader.nextMarker(offset, offset + kScanSlackBytes); // stray bytes, as libjpeg skips them
            if (offset == kPastBound)
                return false;
            if (offset < 0)
                return true;
        }
        const int marker = reader.at(offset + 1);
        if (marker == JPEG_EOI || marker < 0)
            return true;
        if ((marker & 0xF8) == 0xD0 || marker == 0x01) {
            offset += 2;
            continue;
        }
        const int high = reader.at(offset + 2);
        const int low = reader.at(offset + 3);
        if (high < 0 || low < 0)
            return true;
        const qint64 end = offset + 2 + ((high << 8) | low);
        if (marker == 0xDA) {
            QByteArray components;
            const int count = std::max(reader.at(offset + 4), 0);
            for (int i = 0; i < count; ++i)
                components.append(char(reader.at(offset + 5 + 2 * i)));
            scans->push_back(components);
            if (int(scans->size()) > kMaxScans)
                return true;
            const qint64 allowed = blocksOfScan(info, components) * kMaxScanBytesPerBlock + kScanSlackBytes;
            offset = reader.nextMarker(end, end + allowed);
            if (offset == kPastBound)
                return false;
            if (offset < 0)
                return true;
        } else {
            offset = end;
        }
    }
    return false;
}

// The blocks the entropy decoder passes over: every scan over the blocks of its components.
qint64 scanBlocks(const jpeg_decompress_struct& info, const std::vector<QByteArray>& scans)
{
    qint64 total = 0;
    for (const QByteArray& components : scans)
        total += blocksOfScan(info, components);
    return total;
}

void applyDensity(QImage* picture, const jpeg_decompress_struct& info)
{
    if (info.density_unit == 1) { // dots per inch
        picture->setDotsPerMeterX(int(100. * info.X_density / 2.54));
        picture->setDotsPerMeterY(int(100. * info.Y_density / 2.54));
    } else if (info.density_unit == 2) { // dots per centimetre
        picture->setDotsPerMeterX(int(100. * info.X_density));
        picture->setDotsPerMeterY(int(100. * info.Y_density));
    }
}

// Four-channel rows as Adobe writes them (inverted ink, which is what every reader assumes),
// turned into 32-bit RGB in place: each colour is its ink scaled by black.
void cmykRowsToRgb32(uchar* bits, qsizetype bytesPerLine, int first, int count, int width)
{
    for (int y = first; y < first + count; ++y) {
        uchar* row = bits + y * bytesPerLine;
        auto* out = reinterpret_cast<QRgb*>(row);
        for (int x = 0; x < width; ++x) {
            const uchar* ink = row + 4 * x;
            const int black = ink[3];
            out[x] = qRgb(ink[0] * black / 255, ink[1] * black / 255, ink[2] * black / 255);
        }
    }
}

ReducedJpeg tooLarge()
{
    ReducedJpeg result;
    result.outcome = ReducedJpeg::TooLarge;
    return result;
}

// The whole decode. Once the header is read the scans are counted, from the segments, so that work the header
// does not announce is refused before it is done; what is held is counted from the header and
// charged to the budget until libjpeg has given it back.
ReducedJpeg decodeReduced(const JpegBytes& bytes, int bound, int maxSide, qint64 maxPixels)
{
    ReducedJpeg result;
    std::optional<DecodeMemoryShare> share; // outlives the decompressor, which frees what it counts
    Markers markers;
    Decompressor decompressor;
    jpeg_decompress_struct& info = decompressor.info();
    if (!decompressor.readHeader(bytes, &markers))
        return decompressor.overWork() ? tooLarge() : result;
    const int width = int(info.image_width);
    const int height = int(info.image_height);
    if (width > maxSide || height > maxSide || qint64(width) * qint64(height) > maxPixels)
        return tooLarge();
    std::vector<QByteArray> scans;
    if (!walkScans(bytes, info, &scans) || int(scans.size()) > kMaxScans || scanBlocks(info, scans) > kMaxScanBlocks)
        return tooLarge();

    QImage::Format format = QImage::Format_RGB32;
    J_COLOR_SPACE colours = kRgb32Layout;
    const bool cmyk = info.num_components == 4
                      && (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK);
    if (info.num_components == 1 && info.jpeg_color_space == JCS_GRAYSCALE) {
        colours = JCS_GRAYSCALE;
        format = QImage::Format_Grayscale8;
    } else if (cmyk) {
        colours = JCS_CMYK; // four bytes a pixel, made RGB in place row by row
    } else if (info.num_components != 3 || (info.jpeg_color_space != JCS_YCbCr && info.jpeg_color_space != JCS_RGB)) {
        return result;
    }
    const int denominator = std::max(width, height) > bound ? jpegScaleDenominator(width, height, bound) : 1;
    if (!decompressor.chooseOutput(colours, unsigned(denominator)))
        return result;
    // A decode that would hold more than the whole budget is refused before anything is decoded;
    // libjpeg's own limit stops any allocation beyond what was counted here.
    const qint64 held = coefficientBytes(info)
                        + qint64(info.output_width) * qint64(info.output_height) * kDecodedPixelBytes
                        + kChunkBytes + kMaxCommentBytes + kMaxIccBytes + 0xFFFF;
    if (held > DecodeMemoryShare::kBudgetBytes)
        return tooLarge();
    info.mem->max_memory_to_use = long(DecodeMemoryShare::kBudgetBytes);
    share.emplace(held);

    QImage picture(int(info.output_width), int(info.output_height), format);
    if (picture.isNull())
        return result;
    const auto convert = cmyk ? cmykRowsToRgb32 : nullptr;
    if (!decompressor.readPixels(picture.bits(), picture.bytesPerLine(), picture.width(), picture.height(), convert)) {
        // Past libjpeg's memory limit, the scan cap or the work bound: refused like a large header.
        if (decompressor.outOfMemory() || decompressor.overWork())
            result.outcome = ReducedJpeg::TooLarge;
        return result;
    }

    applyDensity(&picture, info);
    for (int i = 0; i + 1 < markers.texts.size(); i += 2)
        picture.setText(markers.texts.at(i), markers.texts.at(i + 1));
    if (!markers.icc.isEmpty() && !markers.iccTooLarge)
        picture.setColorSpace(QColorSpace::fromIccProfile(markers.icc));
    picture = oriented(picture, exifOrientation(markers.exif));
    if (picture.width() > bound || picture.height() > bound)
        picture = picture.scaled(bound, bound, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    result.picture = picture;
    result.outcome = ReducedJpeg::Decoded;
    return result;
}
} // namespace

int jpegScaleDenominator(int width, int height, int bound)
{
    const int longer = std::max(width, height);
    for (int denominator = 8; denominator > 1; denominator /= 2) {
        if ((longer + denominator - 1) / denominator >= bound)
            return denominator;
    }
    return 1;
}

ReducedJpeg decodeReducedJpeg(const QByteArray& bytes, int bound, int maxSide, qint64 maxPixels)
{
    JpegBytes input;
    input.memory = &bytes;
    return decodeReduced(input, bound, maxSide, maxPixels);
}

ReducedJpeg decodeReducedJpegFile(const QString& path, int bound, int maxSide, qint64 maxPixels)
{
    JpegBytes input;
    input.fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (input.fd < 0)
        return ReducedJpeg();
    struct stat info;
    ReducedJpeg result;
    if (::fstat(input.fd, &info) == 0 && S_ISREG(info.st_mode))
        result = decodeReduced(input, bound, maxSide, maxPixels);
    ::close(input.fd);
    return result;
}
