#include "server/storage/thumbnail_image.h"

#include "server/storage/decode_budget.h"
#include "server/storage/jpeg_reduced.h"
#include "server/storage/picture_format.h"
#include "server/storage/png_reduced.h"
#include "server/storage/reduced_size.h"
#include "server/storage/webp_reduced.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace {
const int kMinEdge = 64;
const int kMaxEdge = 1024;
const int kCropBound = 2048;
const int kMaxSide = 65535;
const qint64 kMaxPixels = 120000000;
const float kMinCropFraction = 0.02f;
const float kCropWidening = 1.75f;
const float kCropLift = 0.08f;
const int kMinCut = 8;
const int kJpegQuality = 82;
// A colour profile a thumbnail carries as it is; a larger one (up to 1 MiB is kept from a JPEG,
// fifty times the thumbnail) has its colours turned into sRGB, whose profile is a few hundred bytes.
const int kMaxThumbnailIccBytes = 16 << 10;
// An extended WebP's canvas: width and height less one, 24-bit little-endian, in its VP8X chunk.
const int kWebpCanvasAt = 24;
const int kWebpCanvasEnd = 30;
// A GIF's logical screen: width and height, little-endian, after the six bytes of its signature.
const int kGifScreenAt = 6;
const int kGifScreenEnd = 10;

// A float from the request's crop fractions as an int within [low, high]. Huge,
// infinite or NaN values (a region of 1e30 pictures) must not reach the int
// conversion, whose result would be undefined.
int clampedToInt(float value, int low, int high)
{
    if (!(value > float(low)))
        return low; // NaN included
    if (value >= float(high))
        return high;
    return int(value);
}

// A picture refused before any pixel is decoded: not the format its name gives, or too large by its header.
QImage refused(QString* error)
{
    if (error)
        *error = QStringLiteral("decode_failed");
    return QImage();
}

// The image reader's name of an ordinary picture format; empty for the still formats (HEIC,
// DNG), which the media decoders read, and for names that are no picture.
QByteArray qtFormatName(PictureFormat format)
{
    switch (format) {
    case PictureFormat::Jpeg:
        return QByteArrayLiteral("jpeg");
    case PictureFormat::Png:
        return QByteArrayLiteral("png");
    case PictureFormat::Webp:
        return QByteArrayLiteral("webp");
    case PictureFormat::Bmp:
        return QByteArrayLiteral("bmp");
    case PictureFormat::Gif:
        return QByteArrayLiteral("gif");
    case PictureFormat::Tiff:
        return QByteArrayLiteral("tiff");
    default:
        return QByteArray();
    }
}

// The size the reader holds the picture at, from the header: a top-down BMP states its height
// as a negative number, and a GIF is drawn onto its logical screen whatever its frames' sizes.
QSize heldSize(QImageReader& reader, const QByteArray& formatName, const QByteArray& head)
{
    QSize size = reader.size();
    if (formatName == "bmp")
        size.setHeight(std::abs(size.height()));
    if (formatName == "gif" && head.size() >= kGifScreenEnd)
        size = size.expandedTo(QSize(qFromLittleEndian<quint16>(head.constData() + kGifScreenAt),
                                     qFromLittleEndian<quint16>(head.constData() + kGifScreenAt + 2)));
    return size;
}

// The canvas an extended WebP states (the reader holds an animation's canvas from the moment it
// reads the header); invalid for any other.
QSize webpCanvas(const QByteArray& head)
{
    if (head.size() < kWebpCanvasEnd || head.mid(12, 4) != "VP8X")
        return QSize();
    const auto side = [&head](int at) {
        return 1 + int(uchar(head[at]) | (uchar(head[at + 1]) << 8) | (uchar(head[at + 2]) << 16));
    };
    return QSize(side(kWebpCanvasAt), side(kWebpCanvasAt + 3));
}

bool withinCaps(const QSize& size)
{
    return size.isValid() && !size.isEmpty() && size.width() <= kMaxSide && size.height() <= kMaxSide
           && qint64(size.width()) * qint64(size.height()) <= kMaxPixels;
}

// The image reader with the one handler of `formatName`: no other plugin looks at the file.
// The size comes from the header (`head`, the file's first bytes) before any pixel is decoded;
// a header without one is refused.
QImage decodeWithFormatReader(const QString& path, const QByteArray& formatName, const QByteArray& head, int bound,
                              QString* error)
{
    std::optional<DecodeMemoryShare> share; // given back only once the reader has freed what it held
    const qint64 pixelBytes = formatName == "gif" || formatName == "webp" ? kCanvasPixelBytes : kWholePixelBytes;
    const auto takeShare = [&share, pixelBytes](const QSize& size) {
        const qint64 bytes = qint64(size.width()) * size.height() * pixelBytes;
        if (bytes > DecodeMemoryShare::kBudgetBytes)
            return false;
        share.emplace(bytes);
        return true;
    };
    // An animated WebP (the only one the direct decoder leaves here) is charged its canvas before
    // the reader looks at its header, since the reader allocates the canvas there.
    const QSize canvas = formatName == "webp" ? webpCanvas(head) : QSize();
    if (canvas.isValid() && (!withinCaps(canvas) || !takeShare(canvas)))
        return refused(error);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refused(error);
    QImageReader reader(&file, formatName);
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    reader.setAutoTransform(true);
    const QSize size = heldSize(reader, formatName, head);
    if (!withinCaps(size) || (canvas.isValid() && size != canvas))
        return refused(error);
    // The others decode whole, then scale: a GIF at its screen's size (and an animated WebP at its
    // canvas's) before the picture is scaled down.
    if (std::max(size.width(), size.height()) > bound)
        reader.setScaledSize(reducedSize(size.width(), size.height(), bound));
    if (!share && !takeShare(size))
        return refused(error);
    QImage picture = reader.read();
    if (!picture.isNull() && (picture.width() > bound || picture.height() > bound))
        picture = picture.scaled(bound, bound, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return picture;
}

// What a direct decoder settled: true with its picture, or with a refusal when the header
// announced too much; false when it leaves the file to the image reader.
template <typename Reduced>
bool settledBy(const Reduced& reduced, QImage* picture, QString* error)
{
    if (reduced.outcome == Reduced::NotHandled)
        return false;
    *picture = reduced.outcome == Reduced::Decoded ? reduced.picture : refused(error);
    return true;
}

// JPEG, PNG and WebP decode straight into their reduced size where their direct decoders can.
bool decodedDirectly(PictureFormat format, const QString& path, int bound, QImage* picture, QString* error)
{
    switch (format) {
    case PictureFormat::Jpeg: {
        // Never left to the generic reader, which would hold a progressive picture's
        // coefficients outside the budget and the work bound.
        const ReducedJpeg reduced = decodeReducedJpegFile(path, bound, kMaxSide, kMaxPixels);
        *picture = reduced.outcome == ReducedJpeg::Decoded ? reduced.picture : refused(error);
        return true;
    }
    case PictureFormat::Png:
        return settledBy(decodeReducedPng(path, bound, kMaxSide, kMaxPixels), picture, error);
    case PictureFormat::Webp:
        return settledBy(decodeReducedWebp(path, bound, kMaxSide, kMaxPixels), picture, error);
    default:
        return false;
    }
}
} // namespace

bool ThumbnailCrop::applies() const
{
    return w > kMinCropFraction && h > kMinCropFraction && x >= 0 && x < 1 && y >= 0 && y < 1;
}

int clampThumbnailEdge(int edge) { return std::clamp(edge, kMinEdge, kMaxEdge); }

int decodeBound(int edge, bool cropped) { return cropped ? kCropBound : std::min(edge, kCropBound); }

QImage decodePicture(const QString& path, int bound, QString* error)
{
    const PictureFormat format = pictureFormatOfName(path);
    const QByteArray formatName = qtFormatName(format);
    const QByteArray head = leadingBytes(path);
    if (formatName.isEmpty() || !beginsAs(format, head))
        return refused(error);

    QImage picture;
    if (decodedDirectly(format, path, bound, &picture, error))
        return picture;
    return decodeWithFormatReader(path, formatName, head, bound, error);
}

QImage cropAround(const QImage& picture, const ThumbnailCrop& crop)
{
    const int width = picture.width();
    const int height = picture.height();
    const float w = float(width);
    const float h = float(height);
    const float centreX = (crop.x + crop.w * 0.5f) * w;
    const float centreY = (crop.y + crop.h * 0.5f) * h - crop.h * h * kCropLift;
    const float side = kCropWidening * std::max(crop.h * h, crop.w * w);
    const float half = side * 0.5f;
    const int left = clampedToInt(std::floor(centreX - half), 0, width - 1);
    const int top = clampedToInt(std::floor(centreY - half), 0, height - 1);
    const int right = std::max(clampedToInt(std::ceil(centreX + half), 0, width), left + 1);
    const int bottom = std::max(clampedToInt(std::ceil(centreY + half), 0, height), top + 1);
    const int cutWidth = right - left;
    const int cutHeight = bottom - top;
    if (cutWidth < kMinCut || cutHeight < kMinCut)
        return picture;
    const int square = std::min(cutWidth, cutHeight);
    return picture.copy(left + (cutWidth - square) / 2, top + (cutHeight - square) / 2, square, square);
}

QByteArray encodeThumbnail(const QImage& picture, int edge, QString* error)
{
    QImage scaled = picture.scaled(edge, edge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (scaled.colorSpace().isValid() && scaled.colorSpace().iccProfile().size() > kMaxThumbnailIccBytes) {
        scaled.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
        if (scaled.colorSpace().iccProfile().size() > kMaxThumbnailIccBytes)
            scaled.setColorSpace(QColorSpace());
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly)) {
        if (error)
            *error = QStringLiteral("encode_failed");
        return QByteArray();
    }
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(kJpegQuality);
    if (scaled.isNull() || !writer.write(scaled)) {
        if (error)
            *error = QStringLiteral("encode_failed");
        return QByteArray();
    }
    return bytes;
}

QString thumbnailKey(const QString& source, int edge, const ThumbnailCrop& crop)
{
    QString key = source + QLatin1Char('|') + QString::number(edge);
    if (crop.applies()) {
        key += QStringLiteral("|%1,%2,%3,%4")
                   .arg(double(crop.x), 0, 'f', 4)
                   .arg(double(crop.y), 0, 'f', 4)
                   .arg(double(crop.w), 0, 'f', 4)
                   .arg(double(crop.h), 0, 'f', 4);
    }
    return key;
}
