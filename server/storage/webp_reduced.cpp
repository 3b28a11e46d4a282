#include "server/storage/webp_reduced.h"

#include "server/storage/decode_budget.h"
#include "server/storage/reduced_size.h"

#include <QFile>

#include <webp/decode.h>

#include <memory>

namespace {
constexpr qint64 kChunkBytes = 64 * 1024;
// 32-bit pixels of the reduced picture, and as many again for the copy a scaling makes.
constexpr qint64 kDecodedPixelBytes = 8;
// libwebp's working rows beside the picture: a few macroblock rows of the full width.
constexpr qint64 kRowBytesPerPixelOfWidth = 64 * 4;

#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
constexpr WEBP_CSP_MODE kArgb32Layout = MODE_BGRA; // QImage::Format_ARGB32 in memory
#else
constexpr WEBP_CSP_MODE kArgb32Layout = MODE_ARGB;
#endif

struct IncrementalDecoderDeleter {
    void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};

// What libwebp holds while decoding into the reduced picture: a lossless picture whole at
// 4 bytes a pixel, a lossy one's alpha plane at 1, and some rows of the full width.
qint64 decoderBytes(const WebPBitstreamFeatures& features)
{
    const qint64 pixels = qint64(features.width) * qint64(features.height);
    qint64 bytes = qint64(features.width) * kRowBytesPerPixelOfWidth;
    if (features.format != 1) // lossless, or not told: counted as lossless
        bytes += pixels * 4;
    else if (features.has_alpha)
        bytes += pixels;
    return bytes;
}
} // namespace

ReducedWebp decodeReducedWebp(const QString& path, int bound, int maxSide, qint64 maxPixels)
{
    ReducedWebp result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return result;
    QByteArray chunk = file.read(kChunkBytes);
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)
        || WebPGetFeatures(reinterpret_cast<const uint8_t*>(chunk.constData()), size_t(chunk.size()), &config.input)
               != VP8_STATUS_OK)
        return result;
    // An animation's size is its canvas, which the generic reader holds whole beside each frame.
    const WebPBitstreamFeatures& features = config.input;
    if (features.width <= 0 || features.height <= 0)
        return result;
    const qint64 pixels = qint64(features.width) * qint64(features.height);
    if (features.width > maxSide || features.height > maxSide || pixels > maxPixels
        || (features.has_animation && pixels * kCanvasPixelBytes > DecodeMemoryShare::kBudgetBytes)) {
        result.outcome = ReducedWebp::TooLarge;
        return result;
    }
    if (features.has_animation)
        return result;
    const QSize out = reducedSize(features.width, features.height, bound);
    const qint64 held = decoderBytes(features) + qint64(out.width()) * out.height() * kDecodedPixelBytes;
    if (held > DecodeMemoryShare::kBudgetBytes) {
        result.outcome = ReducedWebp::TooLarge;
        return result;
    }
    const DecodeMemoryShare share(held);

    QImage picture(out, features.has_alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (picture.isNull())
        return result;
    if (out.width() != features.width || out.height() != features.height) {
        config.options.use_scaling = 1;
        config.options.scaled_width = out.width();
        config.options.scaled_height = out.height();
    }
    config.output.colorspace = kArgb32Layout;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = picture.bits();
    config.output.u.RGBA.stride = int(picture.bytesPerLine());
    config.output.u.RGBA.size = size_t(picture.sizeInBytes());
    const std::unique_ptr<WebPIDecoder, IncrementalDecoderDeleter> decoder(WebPIDecode(nullptr, 0, &config));
    if (!decoder)
        return result;
    VP8StatusCode status = VP8_STATUS_SUSPENDED;
    while (status == VP8_STATUS_SUSPENDED && !chunk.isEmpty()) {
        status = WebPIAppend(decoder.get(), reinterpret_cast<const uint8_t*>(chunk.constData()), size_t(chunk.size()));
        chunk = file.read(kChunkBytes);
    }
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK)
        return result;
    result.outcome = ReducedWebp::Decoded;
    result.picture = picture;
    return result;
}
