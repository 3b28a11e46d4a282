// PNG thumbnails decoded row by row: every colour type comes out as the generic reader would
// show it, scaled down; a picture of 65535 x 1800 pixels decodes into its thumbnail.
#include "server/storage/png_reduced.h"
#include "server/storage/thumbnail_image.h"

#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace {
// Smooth light and colour with a see-through corner, so that box and bilinear filters agree.
QImage gradient(int width, int height, QImage::Format format)
{
    // setPixel() on an indexed image takes a palette index, not a colour, so the picture is drawn
    // in ARGB32 and converted once at the end.
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // At 640 x 480 the pixels with x below 160 and y below 120 get alpha 40; the others
            // are opaque.
            const int alpha = (x < width / 4 && y < height / 4) ? 40 : 255;
            image.setPixel(x, y, qRgba(255 * x / width, 255 * y / height, 128, alpha));
        }
    }
    return image.convertToFormat(format);
}

// Mean absolute difference per channel, on the scale of 0 to 255. The loops follow the size of a,
// so b must be at least as large. An empty a gives 0 / 0, a NaN that no EXPECT_LT accepts.
double meanDifference(const QImage& a, const QImage& b)
{
    // With premultiplied colours a nearly transparent pixel counts little: at alpha 40 a full red
    // of 255 is stored as 40.
    const QImage left = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage right = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    double sum = 0;
    for (int y = 0; y < left.height(); ++y) {
        for (int x = 0; x < left.width(); ++x) {
            const QRgb p = left.pixel(x, y);
            const QRgb q = right.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q))
                   + std::abs(qAlpha(p) - qAlpha(q));
        }
    }
    return sum / (4.0 * left.width() * left.height());
}
} // namespace

TEST(PngThumbnail, EveryColourTypeDecodesAsTheGenericReaderShowsIt)
{
    QTemporaryDir dir;
    const struct {
        const char* name;
        QImage::Format format;
        int width;
        int height;
        // Limit for the longer side: 1200 x 300 with 320 comes out near 320 x 80.
        int bound;
    } cases[] = {
        {"gray8", QImage::Format_Grayscale8, 1200, 300, 320},
        {"gray16", QImage::Format_Grayscale16, 900, 700, 256},
        {"palette", QImage::Format_Indexed8, 640, 480, 200},
        {"rgba", QImage::Format_ARGB32, 1000, 1000, 320},
        {"rgba64", QImage::Format_RGBA64, 500, 800, 320},
        {"rgb", QImage::Format_RGB888, 800, 100, 320},
        {"small", QImage::Format_RGB32, 40, 30, 320}, // not enlarged here: the encoder does that
    };
    for (const auto& c : cases) {
        const QString path = dir.filePath(QLatin1String(c.name) + QStringLiteral(".png"));
        QImage source = gradient(c.width, c.height, c.format);
        ASSERT_TRUE(source.save(path, "PNG")) << c.name;
        const ReducedPng reduced = decodeReducedPng(path, c.bound, 65535, 120000000);
        ASSERT_EQ(reduced.outcome, ReducedPng::Decoded) << c.name;
        const QImage expected = QImage(path).scaled(c.bound, c.bound, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // scaled() would enlarge the 40 x 30 picture to 320 x 240, while the decoder has to leave
        // it as it is.
        const QSize wanted = std::max(c.width, c.height) > c.bound ? expected.size() : QSize(c.width, c.height);
        // One pixel of difference is allowed, since the two scalers may round the shorter side
        // differently.
        ASSERT_LE(std::abs(reduced.picture.width() - wanted.width()), 1) << c.name;
        ASSERT_LE(std::abs(reduced.picture.height() - wanted.height()), 1) << c.name;
        // The reference is scaled to exactly the decoded size, because meanDifference() needs
        // equal sizes. It is read back from the file, so whatever saving changed affects both
        // sides alike.
        EXPECT_LT(meanDifference(reduced.picture, QImage(path).scaled(reduced.picture.size(), Qt::IgnoreAspectRatio,
                                                                          Qt::SmoothTransformation)),
                  4.0)
            << c.name;
        EXPECT_EQ(reduced.picture.hasAlphaChannel(), source.hasAlphaChannel()) << c.name;
    }
}

TEST(PngThumbnail, WideGrayPictureDecodesIntoItsThumbnail)
{
    QTemporaryDir dir;
    const QString wide = dir.filePath(QStringLiteral("wide.png"));
    {
        // The inner block frees this image, about 118 MB at one byte per pixel, before the
        // decoding starts.
        QImage image(65535, 1800, QImage::Format_Grayscale8);
        image.fill(0x80);
        ASSERT_TRUE(image.save(wide, "PNG"));
    }
    QString error;
    const QImage picture = decodePicture(wide, decodeBound(320, false), &error);
    ASSERT_FALSE(picture.isNull()) << error.toStdString();
    // 1800 * 320 / 65535 is 8.79, and the height is rounded down to 8.
    EXPECT_EQ(picture.size(), QSize(320, 8));
    EXPECT_EQ(qGray(picture.pixel(160, 4)), 0x80);

    const QString tooWide = dir.filePath(QStringLiteral("too-wide.png"));
    // One pixel wider than the limit of 65535 passed below; decodePicture() turns that refusal
    // into a null image and an error code.
    ASSERT_TRUE(QImage(65536, 1, QImage::Format_Grayscale8).save(tooWide, "PNG"));
    EXPECT_EQ(decodeReducedPng(tooWide, 320, 65535, 120000000).outcome, ReducedPng::TooLarge);
    error.clear();
    EXPECT_TRUE(decodePicture(tooWide, 320, &error).isNull());
    EXPECT_EQ(error, QStringLiteral("decode_failed"));

    const QString notPng = dir.filePath(QStringLiteral("not.png"));
    QFile text(notPng);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a picture");
    text.close();
    // The content decides, not the suffix: plain text named .png is reported as NotHandled, apart
    // from TooLarge.
    EXPECT_EQ(decodeReducedPng(notPng, 320, 65535, 120000000).outcome, ReducedPng::NotHandled);
    QFile damaged(wide);
    // ReadWrite keeps the content, where WriteOnly alone would empty the file before it could be
    // cut in half.
    ASSERT_TRUE(damaged.open(QIODevice::ReadWrite));
    damaged.resize(damaged.size() / 2);
    damaged.close();
    EXPECT_NE(decodeReducedPng(wide, 320, 65535, 120000000).outcome, ReducedPng::Decoded) << "cut in half";
}
