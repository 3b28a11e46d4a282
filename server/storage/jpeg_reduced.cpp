#include "server/storage/jpeg_reduced.h"

#include "server/storage/decode_budget.h"
#include "server/storage/decode_deadline.h"
#include "server/storage/positional_io.h"

#include <QColorSpace>
#include <QFile>
#include <QStringList>
#include <QTransform>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <jpeglib.h>
#include <jerror.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Larger files go through the generic reader, which streams them.
const qint64 kMaxJpegFileBytes = qint64(256) << 20;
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

// Called by libjpeg as the decode goes on: past the scan cap or the deadline it stops.
struct WorkWatch : jpeg_progress_mgr {
    QDeadlineTimer deadline;
};

void checkWork(j_common_ptr info)
{
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    const auto* watch = static_cast<const WorkWatch*>(info->progress);
    if (decompress->input_scan_number > kMaxScans || watch->deadline.hasExpired()) {
        static_cast<ErrorJump*>(info->err)->overWork = true;
        std::longjmp(static_cast<ErrorJump*>(info->err)->jump, 1);
    }
}

// Damaged data only warns, as in every reader built on libjpeg; the picture still comes.
void ignoreMessage(j_common_ptr) {}

class Decompressor {
public:
    Decompressor() = default;
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
    ~Decompressor() { jpeg_destroy_decompress(&info_); }

    jpeg_decompress_struct& info() { return info_; }

    // Only plain data lives between setjmp and a possible longjmp in these two.
    bool readHeader(const QByteArray& bytes)
    {
        info_.err = jpeg_std_error(&errors_);
        errors_.error_exit = jumpOnError;
        errors_.output_message = ignoreMessage;
        if (setjmp(errors_.jump))
            return false;
        jpeg_create_decompress(&info_);
        jpeg_mem_src(&info_, reinterpret_cast<const unsigned char*>(bytes.constData()),
                     static_cast<unsigned long>(bytes.size()));
        jpeg_save_markers(&info_, JPEG_COM, 0xFFFF);
        jpeg_save_markers(&info_, JPEG_APP0 + 1, 0xFFFF);
        jpeg_save_markers(&info_, JPEG_APP0 + 2, 0xFFFF);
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

    bool readPixels(uchar* bits, qsizetype bytesPerLine, int width, int height)
    {
        if (setjmp(errors_.jump))
            return false;
        watch_.progress_monitor = checkWork;
        watch_.deadline = decodeDeadline();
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
            jpeg_read_scanlines(&info_, rows, JDIMENSION(count));
        }
        jpeg_finish_decompress(&info_);
        return true;
    }

    // The decode stopped at libjpeg's memory limit, not at damaged data.
    bool outOfMemory() const
    {
        return errors_.msg_code == JERR_NO_BACKING_STORE || errors_.msg_code == JERR_OUT_OF_MEMORY;
    }

    // The decode stopped at the scan cap or the deadline.
    bool overWork() const { return errors_.overWork; }

private:
    jpeg_decompress_struct info_{};
    ErrorJump errors_{};
    WorkWatch watch_{};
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

struct Markers {
    QStringList texts; // key, value, key, value...
    QByteArray exif;
    QByteArray icc;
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

Markers savedMarkers(const jpeg_decompress_struct& info)
{
    Markers markers;
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
        const char* data = reinterpret_cast<const char*>(marker->data);
        const int length = int(marker->data_length);
        if (marker->marker == JPEG_COM) {
            addComment(&markers.texts, QString::fromUtf8(data, length));
        } else if (marker->marker == JPEG_APP0 + 1) {
            markers.exif.append(data, length);
        } else if (marker->marker == JPEG_APP0 + 2 && length > kMinIccMarker
                   && std::memcmp(data, "ICC_PROFILE", 12) == 0) {
            markers.icc.append(data + kIccMarkerHeader, length - kIccMarkerHeader);
        }
    }
    return markers;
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

// Entropy-coded data stuffs every 0xFF with a zero, so each start-of-scan pair is a marker.
int scanCount(const QByteArray& bytes) { return int(bytes.count(QByteArrayLiteral("\xFF\xDA"))); }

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
} // namespace

bool readJpegFile(const QString& path, QByteArray* bytes)
{
    bytes->clear();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    bool complete = false;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 2 && info.st_size <= kMaxJpegFileBytes) {
        // The start first: anything but a JPEG is left after two bytes.
        bytes->resize(int(info.st_size));
        char* out = bytes->data();
        qint64 filled = readAllAt(fd, out, 2, 0);
        if (filled == 2 && uchar(out[0]) == 0xFF && uchar(out[1]) == 0xD8) {
            const qint64 rest = readAllAt(fd, out + 2, info.st_size - 2, 2);
            filled = rest < 0 ? -1 : filled + rest;
        }
        complete = filled >= 2 && uchar(out[0]) == 0xFF && uchar(out[1]) == 0xD8;
        // A file that shrank while being read keeps what was there; a failed read keeps nothing.
        bytes->resize(int(qMax<qint64>(filled, 0)));
    }
    ::close(fd);
    if (!complete)
        bytes->clear();
    return complete;
}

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
    ReducedJpeg result;
    if (scanCount(bytes) > kMaxScans) {
        result.outcome = ReducedJpeg::TooLarge;
        return result;
    }
    Decompressor decompressor;
    jpeg_decompress_struct& info = decompressor.info();
    if (!decompressor.readHeader(bytes))
        return result;
    // Saved markers live only until the decompression finishes.
    const Markers markers = savedMarkers(info);
    const int width = int(info.image_width);
    const int height = int(info.image_height);
    if (width > maxSide || height > maxSide || qint64(width) * qint64(height) > maxPixels) {
        result.outcome = ReducedJpeg::TooLarge;
        return result;
    }

    QImage::Format format;
    J_COLOR_SPACE colours;
    if (info.num_components == 1 && info.jpeg_color_space == JCS_GRAYSCALE) {
        colours = JCS_GRAYSCALE;
        format = QImage::Format_Grayscale8;
    } else if (info.num_components == 3 && (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB)) {
        colours = kRgb32Layout;
        format = QImage::Format_RGB32;
    } else {
        return result;
    }
    const int denominator = std::max(width, height) > bound ? jpegScaleDenominator(width, height, bound) : 1;
    if (!decompressor.chooseOutput(colours, unsigned(denominator)))
        return result;
    // A decode that would hold more than the whole budget is refused before anything is decoded;
    // libjpeg's own limit stops any allocation beyond what was counted here.
    const qint64 held = coefficientBytes(info)
                        + qint64(info.output_width) * qint64(info.output_height) * kDecodedPixelBytes;
    if (held > DecodeMemoryShare::kBudgetBytes) {
        result.outcome = ReducedJpeg::TooLarge;
        return result;
    }
    info.mem->max_memory_to_use = long(DecodeMemoryShare::kBudgetBytes);
    const DecodeMemoryShare share(held);

    QImage picture(int(info.output_width), int(info.output_height), format);
    if (picture.isNull())
        return result;
    if (!decompressor.readPixels(picture.bits(), picture.bytesPerLine(), picture.width(), picture.height())) {
        // Over the limits the generic reader would only take more: refused like a large header.
        if (decompressor.outOfMemory() || decompressor.overWork())
            result.outcome = ReducedJpeg::TooLarge;
        return result;
    }

    applyDensity(&picture, info);
    for (int i = 0; i + 1 < markers.texts.size(); i += 2)
        picture.setText(markers.texts.at(i), markers.texts.at(i + 1));
    if (!markers.icc.isEmpty())
        picture.setColorSpace(QColorSpace::fromIccProfile(markers.icc));
    picture = oriented(picture, exifOrientation(markers.exif));
    if (picture.width() > bound || picture.height() > bound)
        picture = picture.scaled(bound, bound, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    result.picture = picture;
    result.outcome = ReducedJpeg::Decoded;
    return result;
}
