// Thumbnails from real picture files: sizes, kinds, crops, orientation, the header
// limits and the cache (its keys, its freshness, and who may see what).
#include "server/storage/thumbnail_image.h"
#include "storage_fixture.h"
#include "thumbnail_images.h"

#include <QCryptographicHash>

#include <limits>

#include <sys/stat.h>

namespace {

class Thumbnails : public StorageFixture {
protected:
    QImage thumb(const QString& user, const QString& path, int edge, QString* error = nullptr,
                 ThumbnailCrop crop = ThumbnailCrop())
    {
        QString type;
        const QByteArray bytes = files_.thumbnail(user, path, edge, &type, error, false, crop.x, crop.y, crop.w, crop.h);
        if (bytes.isEmpty())
            return QImage();
        EXPECT_EQ(type, QStringLiteral("image/jpeg"));
        EXPECT_TRUE(bytes.startsWith("\xFF\xD8"));
        return QImage::fromData(bytes, "JPG");
    }
    QStringList cacheFiles() const { return QDir(thumbsCacheDir()).entryList(QDir::Files); }
    // The cache file of `key` for the source file as it is now (its inode and size).
    QString cacheFileOf(const QString& key) const
    {
        const QString source = key.section(QLatin1Char('|'), 0, 0);
        struct stat info {};
        ::stat(QFile::encodeName(source).constData(), &info);
        const QString versioned = key + QStringLiteral("|%1:%2").arg(quint64(info.st_ino)).arg(qint64(info.st_size));
        return thumbsCacheDir() + QLatin1Char('/')
            + QString::fromLatin1(QCryptographicHash::hash(versioned.toUtf8(), QCryptographicHash::Sha256).toHex())
            + QStringLiteral(".jpg");
    }
    static bool near(const QColor& a, const QColor& b)
    {
        return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40;
    }
};

TEST_F(Thumbnails, EdgesAreClampedAndSmallPicturesEnlarged)
{
    put(home(kAlice, QStringLiteral("small.jpg")), thumbs::encoded(thumbs::solid(40, 30, Qt::green), "jpeg"));
    put(home(kAlice, QStringLiteral("large.jpg")), thumbs::encoded(thumbs::solid(4000, 3000, Qt::green), "jpeg"));
    struct Case {
        const char* file;
        int edge;
        QSize expected;
    };
    const Case cases[] = {
        {"small.jpg", 10, {64, 48}},   {"small.jpg", 5000, {1024, 768}}, {"small.jpg", 320, {320, 240}},
        {"large.jpg", 320, {320, 240}}, {"large.jpg", 1024, {1024, 768}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(thumb(kAlice, QStringLiteral("/home/") + QString::fromLatin1(c.file), c.edge).size(), c.expected)
            << c.file << " " << c.edge;
}

TEST_F(Thumbnails, OddNamesAreThumbnailedAndCachedApart)
{
    const QString names[] = {QStringLiteral("a b.jpg"), QStringLiteral("a&b.jpg"), QStringLiteral("100%.jpg"),
                             QStringLiteral("cr\rlf\n.jpg"), QStringLiteral("Ünï 照片.jpg")};
    for (const QString& name : names) {
        put(home(kBob, name), thumbs::encoded(thumbs::solid(80, 40, Qt::green), "jpeg"));
        QString error;
        EXPECT_EQ(thumb(kBob, QStringLiteral("/home/") + name, 64, &error).size(), QSize(64, 32))
            << name.toHtmlEscaped().toStdString() << " " << error.toStdString();
        EXPECT_TRUE(files_.hasFreshThumbnail(kBob, QStringLiteral("/home/") + name, 64));
    }
    EXPECT_EQ(cacheFiles().size(), int(std::size(names)));
}

TEST_F(Thumbnails, ReadsEveryPictureKindByItsContent)
{
    const QImage picture = thumbs::solid(120, 90, QColor(200, 30, 30));
    put(home(kAlice, QStringLiteral("p.png")), thumbs::encoded(picture, "png"));
    put(home(kAlice, QStringLiteral("p.bmp")), thumbs::encoded(picture, "bmp"));
    put(home(kAlice, QStringLiteral("p.gif")), thumbs::solidGif(120, 90, QColor(200, 30, 30)));
    put(home(kAlice, QStringLiteral("p.webp")), thumbs::encoded(picture, "webp"));
    put(home(kAlice, QStringLiteral("UPPER.JPG")), thumbs::encoded(picture, "jpeg"));
    put(home(kAlice, QStringLiteral("actually-png.jpg")), thumbs::encoded(picture, "png"));
    for (const char* name : {"p.png", "p.bmp", "p.gif", "p.webp", "UPPER.JPG", "actually-png.jpg"}) {
        QString error;
        const QImage image = thumb(kAlice, QStringLiteral("/home/") + QString::fromLatin1(name), 100, &error);
        ASSERT_FALSE(image.isNull()) << name << " " << error.toStdString();
        EXPECT_EQ(image.size(), QSize(100, 75)) << name;
        EXPECT_TRUE(near(image.pixelColor(50, 37), QColor(200, 30, 30))) << name;
    }
}

TEST_F(Thumbnails, RefusesWhatItCannotShow)
{
    put(home(kAlice, QStringLiteral("notes.txt")), "text");
    put(home(kAlice, QStringLiteral("broken.jpg")), "not a picture at all");
    put(home(kAlice, QStringLiteral("clip.mp4")), QByteArray(1000, '\0'));
    put(home(kAlice, QStringLiteral("phone.HEIC")), QByteArray(1000, '\0'));
    put(home(kAlice, QStringLiteral("raw.dng")), QByteArray(1000, '\0'));
    QDir().mkpath(home(kAlice, QStringLiteral("folder.jpg")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(home(kAlice, QStringLiteral("pipe.jpg"))).constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(home(kAlice, QStringLiteral("pipe.heic"))).constData(), 0600), 0);
    struct Case {
        const char* path;
        const char* code;
    };
    const Case cases[] = {
        {"/home/notes.txt", "not_image"}, {"/home/broken.jpg", "decode_failed"}, {"/home/missing.jpg", "decode_failed"},
        {"/home/clip.mp4", "decode_failed"}, {"/home/phone.HEIC", "decode_failed"}, {"/home/raw.dng", "decode_failed"},
        {"/all/x.jpg", "forbidden"},         {"/home/../x.jpg", "unsafe_path"},
        {"/home/folder.jpg", "decode_failed"}, {"/home/pipe.jpg", "decode_failed"}, // never waits on a pipe
        {"/home/pipe.heic", "decode_failed"},
    };
    for (const Case& c : cases) {
        QString error, type;
        EXPECT_TRUE(files_.thumbnail(kAlice, QString::fromLatin1(c.path), 320, &type, &error).isEmpty()) << c.path;
        EXPECT_EQ(error, QString::fromLatin1(c.code)) << c.path;
        EXPECT_TRUE(type.isEmpty()) << c.path;
    }
    EXPECT_TRUE(cacheFiles().isEmpty());
}

TEST_F(Thumbnails, VideosGoToTheMediaServiceUnderTheirAbsolutePath)
{
    put(home(kAlice, QStringLiteral("clip.mkv")), "video");
    QString seenPath, seenKey;
    MediaHooks hooks;
    hooks.videoThumbnail = [&](const QString& path, const QString& key, int edge, QString*) {
        seenPath = path;
        seenKey = key;
        return thumbs::encoded(thumbs::solid(edge, edge, Qt::white), "jpeg");
    };
    files_.setMediaHooks(hooks);
    EXPECT_EQ(thumb(kAlice, QStringLiteral("/home/clip.mkv"), 200).size(), QSize(200, 200));
    EXPECT_EQ(seenPath, home(kAlice, QStringLiteral("clip.mkv")));
    EXPECT_EQ(seenKey, home(kAlice, QStringLiteral("clip.mkv")));
    EXPECT_FALSE(files_.hasFreshThumbnail(kAlice, QStringLiteral("/home/clip.mkv"), 200));
}

TEST_F(Thumbnails, HeaderSizesDecideBeforeDecoding)
{
    put(home(kAlice, QStringLiteral("ok.jpg")), thumbs::uniformGrayJpeg(12000, 10000));
    put(home(kAlice, QStringLiteral("toomany.jpg")), thumbs::uniformGrayJpeg(12001, 10000));
    put(home(kAlice, QStringLiteral("wide.png")), thumbs::pngHeaderOnly(70000, 10));
    QString error;
    EXPECT_EQ(thumb(kAlice, QStringLiteral("/home/ok.jpg"), 320, &error).size(), QSize(320, 266)) << error.toStdString();
    EXPECT_TRUE(thumb(kAlice, QStringLiteral("/home/toomany.jpg"), 320, &error).isNull());
    EXPECT_EQ(error, QStringLiteral("decode_failed"));
    error.clear();
    EXPECT_TRUE(thumb(kAlice, QStringLiteral("/home/wide.png"), 320, &error).isNull());
    EXPECT_EQ(error, QStringLiteral("decode_failed"));
}

TEST_F(Thumbnails, FollowsTheOrientationOfThePicture)
{
    // Stored landscape with red on the left; displayed portrait with red on top.
    put(home(kAlice, QStringLiteral("small.jpg")), thumbs::withExifOrientation6(thumbs::encoded(thumbs::halves(40, 30), "jpeg")));
    put(home(kAlice, QStringLiteral("big.jpg")), thumbs::withExifOrientation6(thumbs::encoded(thumbs::halves(2000, 1000), "jpeg")));
    const QImage small = thumb(kAlice, QStringLiteral("/home/small.jpg"), 320);
    EXPECT_EQ(small.size(), QSize(240, 320));
    const QImage big = thumb(kAlice, QStringLiteral("/home/big.jpg"), 320);
    ASSERT_EQ(big.size(), QSize(160, 320));
    EXPECT_TRUE(near(big.pixelColor(80, 40), Qt::red));
    EXPECT_TRUE(near(big.pixelColor(80, 280), Qt::blue));
}

TEST_F(Thumbnails, CropsASquareAroundTheRegion)
{
    put(home(kAlice, QStringLiteral("wide.png")), thumbs::encoded(thumbs::halves(400, 300), "png"));
    put(home(kAlice, QStringLiteral("tiny.png")), thumbs::encoded(thumbs::halves(100, 80), "png"));
    struct Case {
        const char* file;
        ThumbnailCrop crop;
        QSize expected;
        QColor centre;
    };
    const Case cases[] = {
        {"wide.png", {0.05f, 0.3f, 0.1f, 0.2f}, {320, 320}, Qt::red},   // around a left-side region
        {"wide.png", {0.9f, 0.4f, 0.5f, 0.2f}, {320, 320}, Qt::blue},   // reaches past the right edge
        {"wide.png", {0.5f, 0.5f, 0.02f, 0.5f}, {320, 240}, QColor()},  // too narrow: no crop
        {"wide.png", {1.0f, 0.5f, 0.2f, 0.2f}, {320, 240}, QColor()},   // starts outside: no crop
        {"tiny.png", {0.5f, 0.5f, 0.03f, 0.03f}, {320, 256}, QColor()}, // cut under 8 pixels: whole picture
        // Absurd regions from a request: clamped to the picture, never undefined.
        {"wide.png", {0.1f, 0.1f, 1e30f, 1e30f}, {320, 320}, QColor()},
        {"wide.png", {0.1f, 0.1f, std::numeric_limits<float>::infinity(), 0.2f}, {320, 320}, QColor()},
        {"wide.png", {0.1f, 0.1f, 0.2f, std::numeric_limits<float>::max()}, {320, 240}, QColor()}, // no usable cut
    };
    for (const Case& c : cases) {
        const QImage image = thumb(kAlice, QStringLiteral("/home/") + QString::fromLatin1(c.file), 320, nullptr, c.crop);
        EXPECT_EQ(image.size(), c.expected) << c.file << " x=" << c.crop.x << " w=" << c.crop.w;
        if (c.centre.isValid()) {
            EXPECT_TRUE(near(image.pixelColor(160, 160), c.centre)) << c.file << " x=" << c.crop.x;
        }
    }
    // Crops the crop rule ignores share the plain thumbnail's cache file.
    EXPECT_EQ(cacheFiles().size(), 7);
    const QString source = home(kAlice, QStringLiteral("wide.png"));
    EXPECT_TRUE(QFileInfo::exists(cacheFileOf(source + QStringLiteral("|320|0.0500,0.3000,0.1000,0.2000"))));
    EXPECT_TRUE(QFileInfo::exists(cacheFileOf(source + QStringLiteral("|320"))));
}

TEST_F(Thumbnails, ServesFromTheCacheWhileItIsFresh)
{
    const QString source = home(kAlice, QStringLiteral("a.jpg"));
    put(source, thumbs::encoded(thumbs::solid(200, 100, Qt::green), "jpeg"));
    setModified(source, QDateTime::currentDateTimeUtc().addSecs(-100));
    EXPECT_FALSE(files_.hasFreshThumbnail(kAlice, QStringLiteral("/home/a.jpg"), 320));
    const QByteArray first = files_.thumbnail(kAlice, QStringLiteral("/home/a.jpg"), 320);
    ASSERT_FALSE(first.isEmpty());
    const QString cached = cacheFileOf(source + QStringLiteral("|320"));
    ASSERT_EQ(cacheFiles(), QStringList{QFileInfo(cached).fileName()});
    EXPECT_EQ(contents(cached), first);
    EXPECT_TRUE(files_.hasFreshThumbnail(kAlice, QStringLiteral("/home/a.jpg"), 320));
    EXPECT_TRUE(files_.hasFreshThumbnail(kAlice, QStringLiteral("home/a.jpg"), 320)); // same file, same entry

    // A fresh cached file is returned as it is.
    put(cached, QByteArray("\xFF\xD8marker", 8));
    EXPECT_EQ(files_.thumbnail(kAlice, QStringLiteral("home/a.jpg"), 320), QByteArray("\xFF\xD8marker", 8));
    // A newer source makes it stale: made again.
    setModified(source, QDateTime::currentDateTimeUtc().addSecs(10));
    EXPECT_FALSE(files_.hasFreshThumbnail(kAlice, QStringLiteral("/home/a.jpg"), 320));
    EXPECT_EQ(files_.thumbnail(kAlice, QStringLiteral("/home/a.jpg"), 320).size(), first.size());
    // A cached file that is not a JPEG is deleted and made again.
    setModified(source, QDateTime::currentDateTimeUtc().addSecs(-100));
    put(cached, "garbage");
    EXPECT_TRUE(files_.hasFreshThumbnail(kAlice, QStringLiteral("/home/a.jpg"), 320));
    EXPECT_TRUE(files_.thumbnail(kAlice, QStringLiteral("/home/a.jpg"), 320).startsWith("\xFF\xD8"));
    EXPECT_TRUE(contents(cached).startsWith("\xFF\xD8"));
}

TEST_F(Thumbnails, NoUserSeesAnotherUsersPicture)
{
    put(home(kAlice, QStringLiteral("me.jpg")), thumbs::encoded(thumbs::solid(64, 64, Qt::red), "jpeg"));
    put(home(kBob, QStringLiteral("me.jpg")), thumbs::encoded(thumbs::solid(64, 64, Qt::blue), "jpeg"));
    EXPECT_TRUE(near(thumb(kAlice, QStringLiteral("/home/me.jpg"), 64).pixelColor(32, 32), Qt::red));
    EXPECT_TRUE(near(thumb(kBob, QStringLiteral("/home/me.jpg"), 64).pixelColor(32, 32), Qt::blue));
    EXPECT_EQ(cacheFiles().size(), 2);

    // A user without the picture gets nothing from the cache, even though its
    // thumbnail is still on disk and newer than anything.
    EXPECT_TRUE(thumb(QStringLiteral("carol"), QStringLiteral("/home/me.jpg"), 64).isNull());
    QFile::remove(home(kBob, QStringLiteral("me.jpg")));
    QString error;
    EXPECT_TRUE(thumb(kBob, QStringLiteral("/home/me.jpg"), 64, &error).isNull());
    EXPECT_EQ(error, QStringLiteral("decode_failed"));
    EXPECT_FALSE(files_.hasFreshThumbnail(kBob, QStringLiteral("/home/me.jpg"), 64));
}

TEST_F(Thumbnails, AFileReplacedByAnOlderOneGetsItsOwnThumbnail)
{
    const QString source = home(kAlice, QStringLiteral("photo.jpg"));
    const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-30);
    // An older picture moved over the thumbnailed one, and a restore of the first one.
    put(home(kAlice, QStringLiteral("older.jpg")), thumbs::encoded(thumbs::solid(64, 64, Qt::blue), "jpeg"));
    setModified(home(kAlice, QStringLiteral("older.jpg")), old);
    put(source, thumbs::encoded(thumbs::solid(64, 64, Qt::red), "jpeg"));
    EXPECT_TRUE(near(thumb(kAlice, QStringLiteral("/home/photo.jpg"), 64).pixelColor(32, 32), Qt::red));
    const QString trashed = home(kAlice, QStringLiteral("red-kept.jpg"));
    ASSERT_TRUE(QFile::rename(source, trashed));
    ASSERT_TRUE(QFile::rename(home(kAlice, QStringLiteral("older.jpg")), source));
    EXPECT_FALSE(files_.hasFreshThumbnail(kAlice, QStringLiteral("/home/photo.jpg"), 64));
    EXPECT_TRUE(near(thumb(kAlice, QStringLiteral("/home/photo.jpg"), 64).pixelColor(32, 32), Qt::blue));
    // The first picture back in its place shows as itself again.
    ASSERT_TRUE(QFile::remove(source));
    ASSERT_TRUE(QFile::rename(trashed, source));
    EXPECT_TRUE(near(thumb(kAlice, QStringLiteral("/home/photo.jpg"), 64).pixelColor(32, 32), Qt::red));
}

} // namespace
