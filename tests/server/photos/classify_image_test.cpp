// What the recognition pass reads of a backup photo: only the format its name gives, with that
// format's decoder (HEIC and DNG through the still decoder the application hands it), at most
// 1280 pixels a side. Real files, real decoders.
#include "server/media/still_decode.h"
#include "server/photos/photo_classifier.h"

#include <QDir>
#include <QImage>
#include <QProcess>

#include <gtest/gtest.h>

#include "support/file_bytes.h"
#include "support/temp_data_dir.h"

namespace {

QImage solid(int width, int height, const QColor& color)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

bool isRed(const QColor& color) { return color.red() > 200 && color.green() < 60 && color.blue() < 60; }

// Decodes HEIC and DNG in this process for the life of the object, as the application's still
// decoder does in its worker.
struct InProcessStills {
    InProcessStills()
    {
        qputenv("LUMO_STILL_INPROCESS", "1");
        setStillDecoderForClassify([](const QString& path, int edge) { return decodeStill(path, edge); });
    }
    ~InProcessStills()
    {
        setStillDecoderForClassify(nullptr);
        qunsetenv("LUMO_STILL_INPROCESS");
    }
};

TEST(ClassifyImage, ReadsOnlyTheFormatItsNameGivesAtMostTheClassifySize)
{
    TempDataDir data;
    const QString dir = data.root() + QStringLiteral("/phone");
    QDir().mkpath(dir);
    const QString wide = dir + QStringLiteral("/wide.jpg");
    ASSERT_TRUE(solid(2000, 1000, Qt::red).save(wide, "JPEG", 95));
    ASSERT_TRUE(solid(64, 48, Qt::green).save(dir + QStringLiteral("/small.png"), "PNG"));
    ASSERT_TRUE(solid(2000, 1000, Qt::red).save(dir + QStringLiteral("/source.png"), "PNG"));
    QProcess heifEnc;
    heifEnc.start(QStringLiteral("heif-enc"), {QStringLiteral("-q"), QStringLiteral("30"), dir + QStringLiteral("/source.png"),
                                               QStringLiteral("-o"), dir + QStringLiteral("/photo.heic")});
    ASSERT_TRUE(heifEnc.waitForFinished(60000) && heifEnc.exitCode() == 0);

    const QImage big = loadImageForClassify(wide);
    EXPECT_EQ(big.size(), QSize(1280, 640));
    EXPECT_TRUE(isRed(big.pixelColor(640, 320)));
    EXPECT_EQ(loadImageForClassify(dir + QStringLiteral("/small.png")).size(), QSize(64, 48));

    // Another format under a picture's name is not read, whatever the image plugins could make of it.
    const QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                           "width=\"64\" height=\"48\"><image width=\"64\" height=\"48\" xlink:href=\""
                           + wide.toUtf8() + "\"/></svg>";
    const struct {
        const char* name;
        QByteArray bytes;
    } misnamed[] = {{"svg.jpg", svg},
                    {"svg.png", svg},
                    {"png.jpg", readFileBytes(dir + QStringLiteral("/small.png"))},
                    {"heic.jpg", readFileBytes(dir + QStringLiteral("/photo.heic"))},
                    {"heic.png", readFileBytes(dir + QStringLiteral("/photo.heic"))}};
    for (const auto& c : misnamed) {
        const QString path = dir + QLatin1Char('/') + QLatin1String(c.name);
        ASSERT_TRUE(writeFileBytes(path, c.bytes)) << c.name;
        EXPECT_TRUE(loadImageForClassify(path).isNull()) << c.name;
    }

    // A HEIC goes to the still decoder, and without one it is not read.
    EXPECT_TRUE(loadImageForClassify(dir + QStringLiteral("/photo.heic")).isNull());
    InProcessStills stills;
    const QImage heic = loadImageForClassify(dir + QStringLiteral("/photo.heic"));
    EXPECT_EQ(heic.size(), QSize(1280, 640));
    EXPECT_TRUE(isRed(heic.pixelColor(640, 320)));
}

} // namespace
