// The photo library inside the core: its engine starts with the application, its switch follows
// the photos flag, a finished file-index sweep rescans the resident scopes, and the prefetch
// handler leaves a cached thumbnail.
#include "server/app/application.h"

#include "server/photos/photo_classifier.h"

#include <QBuffer>
#include <QDirIterator>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include "support/app_test_support.h"

namespace {

constexpr int kWaitMs = 30000;

QByteArray jpeg()
{
    QImage image(640, 480, QImage::Format_RGB32);
    image.fill(qRgb(10, 200, 30));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

class ApplicationPhotosTest : public ::testing::Test {
protected:
    void configure(const QJsonObject& settings) { ASSERT_TRUE(writeServiceSettings(data_.dir(), settings)); }
    QString backup(const QString& relative) const { return storageRoot() + QStringLiteral("/backup/") + relative; }

    DataDirFixture data_;
};

TEST_F(ApplicationPhotosTest, EngineFollowsThePhotosFlag)
{
    configure(QJsonObject{{"autostart", QJsonObject{{"photos", false}}}});
    Application app;
    ASSERT_TRUE(app.initialize(data_.dir(), QString()));
    ASSERT_NE(app.photos().engine(), nullptr);
    EXPECT_TRUE(data_.log().contains(QStringLiteral("[INFO] Photo classify worker started")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !app.photos().engine()->isEnabled(); }, kWaitMs));
    app.photos().reindex();
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.photos().engine()->indexStatus() == QLatin1String("stopped"); }, kWaitMs));
}

TEST_F(ApplicationPhotosTest, SweepRescansScopesAndPrefetchMakesThumbnails)
{
    Application app;
    ASSERT_TRUE(app.initialize(data_.dir(), QString()));
    PhotoClassifier* engine = app.photos().engine();
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(writeFileBytes(backup(QStringLiteral("admin/phone/IMG_20230101_100000.jpg")), jpeg()));
    const QJsonObject first = app.photos().timelineDelta(QStringLiteral("admin"), QStringLiteral("phone"), 0, false);
    ASSERT_EQ(first.value(QStringLiteral("total")).toInt(), 1);
    engine->waitForBackgroundWork();

    // A file that arrived behind the API's back is found after the next sweep.
    ASSERT_TRUE(writeFileBytes(backup(QStringLiteral("admin/phone/more/IMG_20230102_100000.jpg")), jpeg()));
    emit app.fileIndex().sweepFinished();
    engine->waitForBackgroundWork();
    EXPECT_EQ(app.photos().timelineJson(QStringLiteral("admin"), QStringLiteral("phone"), 0, 10).value(QStringLiteral("total")).toInt(), 2);

    // The handler the application gives the photo service caches a 320 px thumbnail.
    app.makePhotoThumbnail(QStringLiteral("/backup/admin/phone/IMG_20230101_100000.jpg"));
    app.makePhotoThumbnail(QStringLiteral("/backup/admin/phone")); // too short: nothing
    QDirIterator thumbs(thumbsCacheDir(), QDir::Files, QDirIterator::Subdirectories);
    EXPECT_TRUE(thumbs.hasNext());
}

} // namespace
