#include "server/media/still_decode.h"

#include "common/logger.h"
#include "server/storage/picture_format.h"

#include <QFile>

#include <libraw/libraw.h>
#include <omp.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace {
constexpr int kMaxSide = 32768;
constexpr qint64 kMaxPixels = 72000000;
constexpr int kMaxRawSide = 12000;
constexpr qint64 kMaxJpegBytes = 33554432; // 32 MiB
// Two decodes run side by side (the still gate): each develops with half of the cores, so
// that LibRaw's OpenMP threads do not spin against each other on a busy machine.
constexpr int kDecodesSideBySide = 2;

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

// The preview counts against the caps by the size the file gives it before it is unpacked,
// and again by its own header once it is.
QImage previewOf(libraw_data_t* raw)
{
    const qint64 width = raw->thumbnail.twidth;
    const qint64 height = raw->thumbnail.theight;
    if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels || libraw_unpack_thumb(raw) != LIBRAW_SUCCESS)
        return QImage();
    const libraw_thumbnail_t& thumb = raw->thumbnail;
    if (thumb.tformat == LIBRAW_THUMBNAIL_JPEG && thumb.thumb && thumb.tlength >= 4 && thumb.tlength <= kMaxJpegBytes) {
        const QImage image = decodeJpegBytes(thumb.thumb, thumb.tlength, kMaxPixels);
        if (!image.isNull())
            return image;
    }
    if (thumb.tformat == LIBRAW_THUMBNAIL_JPEG)
        return QImage();
    int error = 0;
    MemPtr memory(libraw_dcraw_make_mem_thumb(raw, &error));
    return error == LIBRAW_SUCCESS ? convertMemoryImage(std::move(memory)) : QImage();
}

QImage developed(libraw_data_t* raw)
{
    const qint64 width = raw->sizes.raw_width ? raw->sizes.raw_width : raw->sizes.width;
    const qint64 height = raw->sizes.raw_height ? raw->sizes.raw_height : raw->sizes.height;
    if (width < 1 || height < 1 || width > kMaxRawSide || height > kMaxRawSide || width * height > kMaxPixels)
        return QImage();
    raw->params.half_size = 1;
    raw->params.use_camera_wb = 1;
    raw->params.output_color = 1;
    raw->params.output_bps = 8;
    raw->params.no_auto_bright = 1;
    omp_set_num_threads(std::max(1, omp_get_num_procs() / kDecodesSideBySide)); // this thread's regions only
    if (libraw_unpack(raw) != LIBRAW_SUCCESS || libraw_dcraw_process(raw) != LIBRAW_SUCCESS)
        return QImage();
    int error = 0;
    MemPtr memory(libraw_dcraw_make_mem_image(raw, &error));
    return error == LIBRAW_SUCCESS ? convertMemoryImage(std::move(memory)) : QImage();
}
} // namespace

QImage decodeDng(const QString& path, int edge, QString* errorOut)
{
    // One open serves both: the embedded preview when it is large enough, else the raw data.
    // LibRaw reads many raw formats: only a file that begins as a TIFF and is a DNG is read.
    RawPtr raw = beginsAs(PictureFormat::Dng, leadingBytes(path)) ? openDng(path) : RawPtr();
    const QImage preview = raw ? previewOf(raw.get()) : QImage();
    if (!preview.isNull() && (edge <= 0 || std::max(preview.width(), preview.height()) >= edge))
        return preview;
    const QImage image = raw ? developed(raw.get()) : QImage();
    if (!image.isNull())
        return image;
    if (!preview.isNull())
        return preview;
    logWarn(QStringLiteral("DNG decode failed: %1").arg(path));
    if (errorOut && errorOut->isEmpty())
        *errorOut = QStringLiteral("decode_failed");
    return QImage();
}
