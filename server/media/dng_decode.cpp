#include "server/media/still_decode.h"

#include "common/logger.h"
#include "server/storage/picture_format.h"

#include <QFile>

#include <libraw/libraw.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace {
constexpr int kMaxSide = 32768;
constexpr qint64 kMaxPixels = 72000000;
constexpr int kMaxRawSide = 12000;
constexpr qint64 kMaxJpegBytes = 33554432; // 32 MiB
// What a DNG's decode holds beside the program and its pictures: LibRaw's state, its threads and
// the JPEG the worker writes (a worker developing a 64 x 48 raw peaks 9 MB above one at rest).
constexpr qint64 kOpenRawBytes = qint64(8) << 20;
// Rows LibRaw allocates beyond the raw's height when it unpacks.
constexpr qint64 kUnpackPadRows = 8;
// A preview's decode per pixel: a bitmap preview's 16-bit and 8-bit copies as LibRaw unpacks
// it; a JPEG's 32-bit picture and its turned copy, or, for a progressive JPEG, the picture and
// the 16-bit coefficients of up to four full-size components.
constexpr qint64 kBitmapPreviewPixelBytes = 9;
constexpr qint64 kJpegPreviewPixelBytes = 8;
constexpr qint64 kProgressivePreviewPixelBytes = 12;
// LibRaw develops on two OpenMP threads on every machine: what it holds (their stacks and
// buffers) does not follow the cores.
constexpr int kDevelopThreads = 2;

struct RawReleaser {
    void operator()(libraw_data_t* raw) const { libraw_close(raw); }
};
using RawPtr = std::unique_ptr<libraw_data_t, RawReleaser>;

struct MemReleaser {
    void operator()(libraw_processed_image_t* image) const { libraw_dcraw_clear_mem(image); }
};
using MemPtr = std::unique_ptr<libraw_processed_image_t, MemReleaser>;

// The file opened by LibRaw when LibRaw found it a DNG: a camera's own TIFF raw opens too, and
// would be read by that camera's decoder.
RawPtr openDng(const QString& path)
{
    RawPtr raw(libraw_init(0));
    if (!raw)
        return nullptr;
    if (libraw_open_file(raw.get(), QFile::encodeName(path).constData()) != LIBRAW_SUCCESS)
        return nullptr;
    return raw->idata.dng_version != 0 ? std::move(raw) : nullptr;
}

// The picture libraw made, as an image that owns libraw's memory (no copy of its pixels).
QImage convertMemoryImage(MemPtr memory)
{
    if (!memory)
        return QImage();
    if (memory->type == LIBRAW_IMAGE_JPEG) {
        if (memory->data_size < 1 || memory->data_size > kMaxJpegBytes)
            return QImage();
        return decodeJpegBytes(reinterpret_cast<const char*>(memory->data), memory->data_size, kMaxPixels);
    }
    if (memory->type != LIBRAW_IMAGE_BITMAP || memory->bits != 8 || (memory->colors != 1 && memory->colors != 3))
        return QImage();
    const qint64 width = memory->width;
    const qint64 height = memory->height;
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide || width * height > kMaxPixels)
        return QImage();
    const qint64 rowBytes = width * memory->colors;
    if (qint64(memory->data_size) < height * rowBytes)
        return QImage();
    libraw_processed_image_t* owned = memory.release();
    return QImage(owned->data, int(width), int(height), int(rowBytes),
                  owned->colors == 3 ? QImage::Format_RGB888 : QImage::Format_Grayscale8,
                  [](void* info) { libraw_dcraw_clear_mem(static_cast<libraw_processed_image_t*>(info)); }, owned);
}

// Whether a JPEG is progressive (its decoder keeps every coefficient), by its first frame
// header; one whose segments do not lead to a frame header counts as progressive.
bool progressiveJpeg(const char* data, qint64 length)
{
    const auto* bytes = reinterpret_cast<const uchar*>(data);
    qint64 at = 2;
    while (at + 4 <= length && bytes[at] == 0xFF) {
        const uchar marker = bytes[at + 1];
        if (marker == 0xFF) {
            ++at; // fill byte
            continue;
        }
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return (marker & 0x03) == 0x02; // SOF2, SOF6, SOF10, SOF14
        if (marker == 0xDA || marker == 0xD9)
            return true;
        at += 2 + ((qint64(bytes[at + 2]) << 8) | bytes[at + 3]);
    }
    return true;
}

// The most pixels a preview's decode may have, beside `bytes` of its file and what else the
// decode holds, within `allowance`.
qint64 previewPixelsAllowed(qint64 allowance, qint64 bytes, qint64 pixelBytes)
{
    return std::min(kMaxPixels, (allowance - bytes) / pixelBytes);
}

// The preview counts against the caps and what the decode may hold (`allowance`) by the size
// the file gives it before it is unpacked, and again by its own header once it is.
QImage previewOf(libraw_data_t* raw, qint64 allowance)
{
    const qint64 width = raw->thumbnail.twidth;
    const qint64 height = raw->thumbnail.theight;
    const qint64 length = raw->thumbnail.tlength;
    if (width > kMaxSide || height > kMaxSide || length > kMaxJpegBytes
        || width * height > previewPixelsAllowed(allowance, length, kBitmapPreviewPixelBytes)
        || libraw_unpack_thumb(raw) != LIBRAW_SUCCESS)
        return QImage();
    const libraw_thumbnail_t& thumb = raw->thumbnail;
    if (thumb.tformat == LIBRAW_THUMBNAIL_JPEG && thumb.thumb && thumb.tlength >= 4 && thumb.tlength <= kMaxJpegBytes) {
        const qint64 pixelBytes = progressiveJpeg(thumb.thumb, thumb.tlength) ? kProgressivePreviewPixelBytes
                                                                              : kJpegPreviewPixelBytes;
        const QImage image =
            decodeJpegBytes(thumb.thumb, thumb.tlength, previewPixelsAllowed(allowance, thumb.tlength, pixelBytes));
        if (!image.isNull())
            return image;
    }
    // A bitmap is copied whole once more: no more bytes than its stated pixels hold in colour.
    if (thumb.tformat != LIBRAW_THUMBNAIL_BITMAP || qint64(thumb.tlength) > qint64(thumb.twidth) * thumb.theight * 3)
        return QImage();
    int error = 0;
    MemPtr memory(libraw_dcraw_make_mem_thumb(raw, &error));
    return error == LIBRAW_SUCCESS ? convertMemoryImage(std::move(memory)) : QImage();
}

// What LibRaw holds at the peak of a half-size development, from the sizes it reads when it opens
// the file, as it allocates them: the unpacked raw (one 16-bit sample a pixel for a Bayer or
// one-colour raw, four for any other, and a floating-point raw's floats beside them while they are
// converted), the four 16-bit channels it develops (half the side of a Bayer raw), a copy of those
// stretched to square pixels, and the 8-bit picture made of them.
qint64 developmentPeakBytes(libraw_data_t* raw)
{
    const libraw_image_sizes_t& sizes = raw->sizes;
    const qint64 rawWidth = std::max<qint64>(sizes.raw_width, qint64(sizes.width) + sizes.left_margin);
    const qint64 rawHeight = std::max<qint64>(sizes.raw_height, qint64(sizes.height) + sizes.top_margin) + kUnpackPadRows;
    const bool mosaic = raw->idata.filters != 0 || raw->idata.colors == 1;
    libraw_decoder_info_t decoder{};
    const bool floating = libraw_get_decoder_info(raw, &decoder) != LIBRAW_SUCCESS
                          || (decoder.decoder_flags & LIBRAW_DECODER_OWNALLOC) != 0;
    const qint64 unpacked = rawWidth * rawHeight * (mosaic ? 1 : 4) * (floating ? 4 + 2 : 2);
    const int shrink = raw->idata.filters != 0 ? 1 : 0;
    const qint64 developedPixels = qint64((sizes.width + shrink) >> shrink) * ((sizes.height + shrink) >> shrink);
    const double aspect = sizes.pixel_aspect > 0 ? std::max(sizes.pixel_aspect, 1.0 / sizes.pixel_aspect) : 1.0;
    const qint64 stretchedPixels = sizes.pixel_aspect == 1.0 ? 0 : qint64(std::ceil(double(developedPixels) * aspect));
    const qint64 outputPixels = stretchedPixels ? stretchedPixels : developedPixels;
    return unpacked + (developedPixels + stretchedPixels) * 8 + outputPixels * std::max(3, int(raw->idata.colors));
}

QImage developed(libraw_data_t* raw, qint64 allowance)
{
    const qint64 width = raw->sizes.raw_width ? raw->sizes.raw_width : raw->sizes.width;
    const qint64 height = raw->sizes.raw_height ? raw->sizes.raw_height : raw->sizes.height;
    if (width < 1 || height < 1 || width > kMaxRawSide || height > kMaxRawSide || width * height > kMaxPixels)
        return QImage();
    const qint64 peak = developmentPeakBytes(raw);
    if (peak > allowance) {
        logWarn(QStringLiteral("DNG raw rejected, %1 bytes to develop").arg(peak));
        return QImage();
    }
    raw->params.half_size = 1;
    raw->params.use_camera_wb = 1;
    raw->params.output_color = 1;
    raw->params.output_bps = 8;
    raw->params.no_auto_bright = 1;
    omp_set_num_threads(kDevelopThreads); // this thread's regions only
    if (libraw_unpack(raw) != LIBRAW_SUCCESS || libraw_dcraw_process(raw) != LIBRAW_SUCCESS)
        return QImage();
    int error = 0;
    MemPtr memory(libraw_dcraw_make_mem_image(raw, &error));
    return error == LIBRAW_SUCCESS ? convertMemoryImage(std::move(memory)) : QImage();
}
} // namespace

QImage decodeDng(const QString& path, int edge, qint64 maxBytes, QString* errorOut)
{
    // One open serves both: the embedded preview when it is large enough, else the raw data.
    // LibRaw reads many raw formats: only a file that begins as a TIFF and is a DNG is read.
    RawPtr raw = beginsAs(PictureFormat::Dng, leadingBytes(path)) ? openDng(path) : RawPtr();
    const qint64 allowance = maxBytes - kOpenRawBytes;
    const QImage preview = raw ? previewOf(raw.get(), allowance) : QImage();
    if (!preview.isNull() && (edge <= 0 || std::max(preview.width(), preview.height()) >= edge))
        return preview;
    // The preview, if any, and LibRaw's copy of its bytes are held beside the development.
    const QImage image =
        raw ? developed(raw.get(), allowance - preview.sizeInBytes() - raw->thumbnail.tlength) : QImage();
    if (!image.isNull())
        return image;
    if (!preview.isNull())
        return preview;
    logWarn(QStringLiteral("DNG decode failed: %1").arg(path));
    if (errorOut && errorOut->isEmpty())
        *errorOut = QStringLiteral("decode_failed");
    return QImage();
}
