/*
 * Decodes a HEIC file into a QImage, refusing it before libheif reads it when its size, opening
 * brands, items or pixel count fall outside the limits. decodeHeic() loads the whole file,
 * measures it with heifLargestDecodePixels(), then tries the primary picture and after it the
 * other top-level ones until one decodes. decodeHeifHandle() chooses between a thumbnail and the
 * full picture for the wanted edge, and decodeHeifPixels() does the decode and hands libheif's
 * memory to the image. A failure ends in a null image and an error code.
 */
#include "server/media/still_decode.h"

#include "common/logger.h"
#include "server/media/heif_layout.h"
#include "server/storage/decode_budget.h"
#include "server/storage/picture_format.h"

#include <QFile>

#include <libheif/heif.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace {
constexpr qint64 kMaxHeicBytes = 67108864; // 64 MiB
constexpr int kMaxSide = 32768;
constexpr qint64 kMaxPixels = 72000000;
// The widest side at four bytes a pixel: 32768 * 4 = 131072.
constexpr int kMaxStride = 131072;
// kMaxPixels at four bytes a pixel; row padding counts towards it.
constexpr qint64 kMaxPlaneBytes = 288000000;
constexpr int kMaxThumbnails = 8;
constexpr int kDecodingThreads = 2;
constexpr int kFileTypeBytes = 256; // the ftyp box with its compatible brands
// A decode holds the picture as 8-bit RGB and its decoded planes (4:2:0 at 8 bits) at once.
constexpr qint64 kDecodeBytesPerPixel = 3;
// Counted per two pixels because one pixel takes 1.5 bytes, which is not a whole number.
constexpr qint64 kPlaneBytesPerTwoPixels = 3;

std::once_flag heifInitOnce;

QImage failDecode(QString* errorOut)
{
    // An error already in `errorOut` is kept, so the earlier cause survives.
    if (errorOut && errorOut->isEmpty())
        *errorOut = QStringLiteral("decode_failed");
    return QImage();
}

bool sizeWithinLimits(qint64 width, qint64 height)
{
    // The sides are checked before the product, which is 64-bit and so cannot overflow: it is at
    // most 32768 * 32768.
    return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}

int longerSide(const heif_image_handle* handle)
{
    return std::max(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle));
}

// Brands are only claims: libheif decodes an item by its own type, and hands an AV1-coded one
// (an 'av01' item with its 'av1C' property) to an AV1 decoder. A HEIC holds none.
bool holdsAv1Picture(const QByteArray& bytes)
{
    const QByteArray meta = heifMetaBox(bytes);
    // Without a readable meta box the answer is yes, and the file is refused. The search runs over
    // the raw bytes of the box, so the four letters refuse the file wherever in it they turn up.
    return meta.isEmpty() || meta.contains("av01") || meta.contains("av1C");
}

struct HandleReleaser {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
using HandlePtr = std::unique_ptr<heif_image_handle, HandleReleaser>;

struct ContextReleaser {
    void operator()(heif_context* context) const { heif_context_free(context); }
};

QImage decodeHeifPixels(const heif_image_handle* handle)
{
    // Judged by the handle's stated size before the decode, and again below by the size of the
    // decoded plane.
    if (!sizeWithinLimits(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle)))
        return QImage();
    heif_decoding_options* options = heif_decoding_options_alloc();
    if (options) {
        // Rotation, mirroring and cropping stored in the file are applied by libheif, so the
        // pixels come out ready to show.
        options->ignore_transformations = 0;
        options->convert_hdr_to_8bit = 1;
    }
    heif_image* image = nullptr;
    bool rgba = false;
    heif_error error = heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options);
    if (error.code != heif_error_Ok) {
        if (image)
            heif_image_release(image);
        image = nullptr;
        // The second try asks for four channels. `rgba` must change with it, since the row check
        // and the QImage format below depend on it.
        rgba = true;
        error = heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options);
    }
    if (options)
        heif_decoding_options_free(options);
    if (error.code != heif_error_Ok || !image) {
        if (image)
            heif_image_release(image);
        return QImage();
    }
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image, heif_channel_interleaved);
    const int height = heif_image_get_height(image, heif_channel_interleaved);
    const int bytesPerPixel = rgba ? 4 : 3;
    // The QImage will read the plane in place, so a row must really hold the pixels claimed for
    // it: 4000 RGB pixels need a stride of at least 12000. The size check stands before `width *
    // bytesPerPixel`, which then stays well inside an int.
    if (!plane || !sizeWithinLimits(width, height) || stride < 1 || stride > kMaxStride
        || stride < width * bytesPerPixel || qint64(stride) * height > kMaxPlaneBytes) {
        // Up to here the picture has to be released by hand; past this check the QImage's cleanup
        // function does it.
        heif_image_release(image);
        return QImage();
    }
    // The picture libheif made, owned by the image rather than copied: a copy would hold it twice.
    return QImage(
        plane, width, height, stride, rgba ? QImage::Format_RGBA8888 : QImage::Format_RGB888,
        [](void* owned) { heif_image_release(static_cast<heif_image*>(owned)); }, image);
}

// A thumbnail that reaches the edge is decoded in place of the full picture.
QImage decodeHeifHandle(const heif_image_handle* handle, int edge)
{
    HandlePtr chosen;
    bool chosenReaches = false;
    // An edge below 1 asks for the full picture, so thumbnails are not looked at.
    if (edge >= 1 && heif_image_handle_get_number_of_thumbnails(handle) >= 1) {
        heif_item_id ids[kMaxThumbnails];
        const int count = heif_image_handle_get_list_of_thumbnail_IDs(handle, ids, kMaxThumbnails);
        for (int i = 0; i < count; ++i) {
            heif_image_handle* raw = nullptr;
            if (heif_image_handle_get_thumbnail(handle, ids[i], &raw).code != heif_error_Ok || !raw)
                continue;
            HandlePtr thumb(raw);
            const int side = longerSide(thumb.get());
            if (side <= 0)
                continue;
            // The smallest thumbnail that reaches the edge wins; until one does, the largest below
            // it is kept in reserve. With edge 256 and sides 160, 512 and 320 in that order,
            // `chosen` becomes 160, then 512, then 320.
            if (side >= edge) {
                if (!chosenReaches || side < longerSide(chosen.get())) {
                    chosen = std::move(thumb);
                    chosenReaches = true;
                }
            } else if (!chosenReaches && (!chosen || side > longerSide(chosen.get()))) {
                chosen = std::move(thumb);
            }
        }
    }
    if (chosen && chosenReaches) {
        QImage image = decodeHeifPixels(chosen.get());
        if (!image.isNull())
            return image;
    }
    // Also reached when the chosen thumbnail did not decode. A thumbnail short of the edge gets
    // its turn only after the full picture has failed.
    QImage image = decodeHeifPixels(handle);
    if (!image.isNull())
        return image;
    return chosen ? decodeHeifPixels(chosen.get()) : QImage();
}
} // namespace

QImage decodeHeic(const QString& path, int edge, QString* errorOut)
{
    // Runs once per process, whichever thread decodes first; others arriving meanwhile wait for
    // it.
    std::call_once(heifInitOnce, [] { heif_init(nullptr); });
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failDecode(errorOut);
    const qint64 size = file.size();
    if (size <= 0 || size > kMaxHeicBytes) {
        logWarn(QStringLiteral("HEIC rejected, size %1: %2").arg(size).arg(path));
        return failDecode(errorOut);
    }
    const QByteArray bytes = file.readAll();
    file.close();
    if (bytes.isEmpty())
        return failDecode(errorOut);
    // libheif reads other kinds of files too (AVIF): only a HEIF picture is read as one.
    if (!beginsAs(PictureFormat::Heif, bytes.left(kFileTypeBytes)) || holdsAv1Picture(bytes)) {
        logWarn(QStringLiteral("HEIC read failed: %1 (not a HEIF picture)").arg(path));
        return failDecode(errorOut);
    }
    // A grid's tiles are sized by the grid, not by its header: what the largest picture needs
    // counts against the caps and the decode budget as a still picture's size does.
    const qint64 pixels = heifLargestDecodePixels(bytes);
    // A negative count means the layout could not be read; a negative allowance sets no cap of its
    // own. The budget is charged 3 + 1.5 bytes a pixel, so 12000000 pixels need 54000000 bytes.
    // The fixed pixel cap is tested first and keeps these products small.
    if (pixels < 0 || pixels > kMaxPixels || (stillPixelAllowance() >= 0 && pixels > stillPixelAllowance())
        || pixels * kDecodeBytesPerPixel + pixels * kPlaneBytesPerTwoPixels / 2 > DecodeMemoryShare::kBudgetBytes) {
        logWarn(QStringLiteral("HEIC rejected, %1 pixels to decode: %2").arg(pixels).arg(path));
        return failDecode(errorOut);
    }
    std::unique_ptr<heif_context, ContextReleaser> context(heif_context_alloc());
    if (!context)
        return failDecode(errorOut);
    // A grid's tiles decode on two threads on every machine: what the decode holds is the same.
    heif_context_set_max_decoding_threads(context.get(), kDecodingThreads);
    heif_context_set_maximum_image_size_limit(context.get(), kMaxSide);
    const heif_error read = heif_context_read_from_memory(context.get(), bytes.constData(),
                                                                       size_t(bytes.size()), nullptr);
    if (read.code != heif_error_Ok) {
        logWarn(QStringLiteral("HEIC read failed: %1 (%2)")
                    .arg(path, read.message ? QString::fromUtf8(read.message) : QString()));
        return failDecode(errorOut);
    }
    heif_image_handle* primaryRaw = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &primaryRaw).code == heif_error_Ok && primaryRaw) {
        HandlePtr primary(primaryRaw);
        const QImage image = decodeHeifHandle(primary.get(), edge);
        if (!image.isNull())
            return image;
    }
    // Reached when the primary picture is missing or does not decode: the first other picture that
    // does is returned instead.
    const int count = heif_context_get_number_of_top_level_images(context.get());
    if (count > 0) {
        std::vector<heif_item_id> ids(static_cast<size_t>(count));
        const int listed = heif_context_get_list_of_top_level_image_IDs(context.get(), ids.data(), count);
        heif_item_id primaryId = 0;
        const bool hasPrimary = heif_context_get_primary_image_ID(context.get(), &primaryId).code == heif_error_Ok;
        for (int i = 0; i < listed; ++i) {
            // The primary was tried above. When its id cannot be read, nothing is skipped.
            if (hasPrimary && ids[size_t(i)] == primaryId)
                continue;
            heif_image_handle* raw = nullptr;
            if (heif_context_get_image_handle(context.get(), ids[size_t(i)], &raw).code != heif_error_Ok || !raw)
                continue;
            HandlePtr other(raw);
            const QImage image = decodeHeifHandle(other.get(), edge);
            if (!image.isNull())
                return image;
        }
    }
    logWarn(QStringLiteral("HEIC decode failed: %1").arg(path));
    return failDecode(errorOut);
}
