// Thumbnails from real picture files: sizes, kinds, crops, orientation, the header
// limits and the cache (its keys, its freshness, and who may see what).
#include "server/storage/file_version.h"
#include "server/storage/thumbnail_image.h"
#include "storage_fixture.h"
#include "thumbnail_images.h"

#include <QBuffer>
#include <QColorSpace>
#include <QCryptographicHash>
#include <QImageWriter>
#include <QtEndian>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>
#include <limits>

#include <sys/stat.h>

namespace {

// Fixture for tests that place source files below a user's home, ask for a thumbnail by logical
// path and look at the decoded result. The helpers tie the two views together: `thumb` goes
// through the service as a client would, while `cacheFiles` and `cacheFileOf` look at the cache
// folder directly, so a test can tell a picture made again from one served from disk.
class Thumbnails : public StorageFixture {
protected:
    // A null image stands for an empty answer, with the reason in `error` when the caller passes
    // one. When bytes do come back, their type and first two bytes are checked before Qt decodes
    // them as JPEG. The `false` passed on is the flag that the last test sets to true to reach a
    // path below `/all/`.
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
    // The cache file of `key` for the source file as it is now (its version).
    QString cacheFileOf(const QString& key) const
    {
        // The source path is taken from the key as everything before the first `|`, so this helper
        // works only for paths without that character. For `<path>|320` it hashes
        // `<path>|320|<version>`. The version is read from disk at the moment of the call, so the
        // name has to be worked out again after the source or its time changes.
        const QString source = key.section(QLatin1Char('|'), 0, 0);
        const QString versioned = key + QLatin1Char('|') + fileVersionOf(source);
        return thumbsCacheDir() + QLatin1Char('/')
            + QString::fromLatin1(QCryptographicHash::hash(versioned.toUtf8(), QCryptographicHash::Sha256).toHex())
            + QStringLiteral(".jpg");
    }
    static bool near(const QColor& a, const QColor& b)
    {
        // JPEG and scaling shift colours a little, so each channel may be off by up to 39. That
        // still separates the colours compared here: pure red and pure blue differ by 255 in two
        // channels.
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
    // The edge is the longer side of the result and is held between 64 and 1024: 10 becomes 64 and
    // 5000 becomes 1024. The shorter side follows the picture, so 40x30 at 64 gives 30 * 64 / 40 =
    // 48. Small sources are scaled up rather than returned at their own size.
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
    // Characters that are special in URLs, in HTML or in header lines, and letters outside ASCII,
    // must pass through path handling and the cache key unchanged.
    const QString names[] = {QStringLiteral("a b.jpg"), QStringLiteral("a&b.jpg"), QStringLiteral("100%.jpg"),
                             QStringLiteral("cr\rlf\n.jpg"), QStringLiteral("Ünï 照片.jpg")};
    for (const QString& name : names) {
        put(home(kBob, name), thumbs::encoded(thumbs::solid(80, 40, Qt::green), "jpeg"));
        QString error;
        EXPECT_EQ(thumb(kBob, QStringLiteral("/home/") + name, 64, &error).size(), QSize(64, 32))
            << name.toHtmlEscaped().toStdString() << " " << error.toStdString();
        EXPECT_TRUE(files_.hasFreshThumbnail(kBob, QStringLiteral("/home/") + name, 64));
    }
    // One cache file per name shows that no two names were folded into the same key, for instance
    // by dropping or replacing the odd characters.
    EXPECT_EQ(cacheFiles().size(), int(std::size(names)));
}

// Each kind is read as its name says and only then: a picture in another format than its name
// gives is refused, whatever the content is.
TEST_F(Thumbnails, ReadsEveryPictureKindByItsName)
{
    const QImage picture = thumbs::solid(120, 90, QColor(200, 30, 30));
    put(home(kAlice, QStringLiteral("p.png")), thumbs::encoded(picture, "png"));
    put(home(kAlice, QStringLiteral("p.bmp")), thumbs::encoded(picture, "bmp"));
    put(home(kAlice, QStringLiteral("p.gif")), thumbs::solidGif(120, 90, QColor(200, 30, 30)));
    put(home(kAlice, QStringLiteral("p.webp")), thumbs::encoded(picture, "webp"));
    put(home(kAlice, QStringLiteral("UPPER.JPG")), thumbs::encoded(picture, "jpeg"));
    put(home(kAlice, QStringLiteral("p.tiff")), thumbs::encoded(picture, "tiff"));
    // A comment may hold any bytes, the start-of-scan pair among them.
    const QByteArray jpeg = thumbs::encoded(picture, "jpeg");
    // The two length bytes hold 0x00CE, which is 206, and a JPEG segment length counts itself but
    // not the two marker bytes, so the whole segment must be 208 bytes. The first part has 4 + 100
    // + 2 = 106, and the next line adds 206 - 106 + 2 = 102. With a wrong total, a reader would
    // look for the next marker in the wrong place.
    QByteArray comment = QByteArray("\xFF\xFE\x00\xCE", 4) + QByteArray(100, 'c') + QByteArray("\xFF\xDA", 2);
    comment += QByteArray(206 - comment.size() + 2, 'c');
    // The segment goes right after the two start-of-image bytes, where a comment is allowed. A
    // reader that searched for the bytes FF DA instead of stepping from segment to segment would
    // take the inside of the comment for the start of the scan.
    put(home(kAlice, QStringLiteral("comment.jpg")), jpeg.left(2) + comment + jpeg.mid(2));
    for (const char* name : {"p.png", "p.bmp", "p.gif", "p.webp", "UPPER.JPG", "p.tiff", "comment.jpg"}) {
        QString error;
        const QImage image = thumb(kAlice, QStringLiteral("/home/") + QString::fromLatin1(name), 100, &error);
        ASSERT_FALSE(image.isNull()) << name << " " << error.toStdString();
        // 120x90 at edge 100 gives 90 * 100 / 120 = 75 for the height. The size is the same for
        // all kinds, so the pixel checked next, at 50,37, is the middle of the picture each time.
        EXPECT_EQ(image.size(), QSize(100, 75)) << name;
        EXPECT_TRUE(near(image.pixelColor(50, 37), QColor(200, 30, 30))) << name;
    }

    const struct {
        const char* name;
        QByteArray bytes;
    } misnamed[] = {{"png.jpg", thumbs::encoded(picture, "png")},
                    {"jpeg.png", thumbs::encoded(picture, "jpeg")},
                    {"bmp.gif", thumbs::encoded(picture, "bmp")},
                    {"gif.webp", thumbs::solidGif(120, 90, Qt::red)},
                    {"webp.bmp", thumbs::encoded(picture, "webp")},
                    {"tiff.png", thumbs::encoded(picture, "tiff")},
                    {"ppm.bmp", thumbs::encoded(picture, "ppm")}};
    for (const auto& c : misnamed) {
        put(home(kAlice, QLatin1String(c.name)), c.bytes);
        QString error;
        EXPECT_TRUE(thumb(kAlice, QStringLiteral("/home/") + QLatin1String(c.name), 100, &error).isNull()) << c.name;
        // The code is `decode_failed` and not `not_image`, because the name does belong to a
        // picture kind; `not_image` is what the next test expects for a name such as `notes.txt`.
        EXPECT_EQ(error, QStringLiteral("decode_failed")) << c.name;
    }
}

TEST_F(Thumbnails, RefusesWhatItCannotShow)
{
    put(home(kAlice, QStringLiteral("notes.txt")), "text");
    put(home(kAlice, QStringLiteral("broken.jpg")), "not a picture at all");
    const QByteArray jpeg = thumbs::encoded(thumbs::solid(400, 300, Qt::green), "jpeg");
    QByteArray noHeight = jpeg;
    // Finds the baseline frame header. After the marker come two length bytes and one precision
    // byte, so the height is at offsets 5 and 6; zeroing both turns 300 into 0. The assertion
    // stops the test if the marker is not found, since the index would then be -1 and the wrong
    // bytes would be changed.
    const int frame = noHeight.indexOf("\xFF\xC0");
    ASSERT_GT(frame, 0);
    noHeight[frame + 5] = 0;
    noHeight[frame + 6] = 0;
    put(home(kAlice, QStringLiteral("no-height.jpg")), noHeight);
    put(home(kAlice, QStringLiteral("cut-in-header.jpg")), jpeg.left(300));
    put(home(kAlice, QStringLiteral("bare.jpg")), QByteArray("\xFF\xD8", 2));
    put(home(kAlice, QStringLiteral("clip.mp4")), QByteArray(1000, '\0'));
    put(home(kAlice, QStringLiteral("phone.HEIC")), QByteArray(1000, '\0'));
    put(home(kAlice, QStringLiteral("raw.dng")), QByteArray(1000, '\0'));
    // Directories with the names of a picture and of a film: a matching extension must not be
    // enough, and the table below expects a different code for each of the two.
    QDir().mkpath(home(kAlice, QStringLiteral("folder.jpg")));
    QDir().mkpath(home(kAlice, QStringLiteral("film.mkv")));
    // Opening a named pipe for reading normally blocks until some writer opens it, and none does
    // here. A service that opened it like a regular file would hang the test instead of failing
    // it. The HEIC name repeats the check on the route where decoding can be handed to a media
    // hook.
    ASSERT_EQ(::mkfifo(QFile::encodeName(home(kAlice, QStringLiteral("pipe.jpg"))).constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(home(kAlice, QStringLiteral("pipe.heic"))).constData(), 0600), 0);
    struct Case {
        const char* path;
        const char* code;
    };
    // The expected code depends on where the request stops: at the path itself (`forbidden`,
    // `unsafe_path`), at a name that is no picture (`not_image`), at a picture name whose file
    // cannot be turned into an image (`decode_failed`), or at a video name with no film behind it
    // (`not_found`).
    const Case cases[] = {
        {"/home/notes.txt", "not_image"}, {"/home/broken.jpg", "decode_failed"}, {"/home/missing.jpg", "decode_failed"},
        {"/home/no-height.jpg", "decode_failed"}, {"/home/cut-in-header.jpg", "decode_failed"},
        {"/home/bare.jpg", "decode_failed"},
        {"/home/clip.mp4", "decode_failed"}, {"/home/phone.HEIC", "decode_failed"}, {"/home/raw.dng", "decode_failed"},
        {"/all/x.jpg", "forbidden"},         {"/home/../x.jpg", "unsafe_path"},
        {"/home/folder.jpg", "decode_failed"}, {"/home/pipe.jpg", "decode_failed"}, // never waits on a pipe
        {"/home/pipe.heic", "decode_failed"},
        {"/home/film.mkv", "not_found"}, {"/home/missing.mkv", "not_found"}, // no film there, no frame grab
    };
    for (const Case& c : cases) {
        QString error, type;
        EXPECT_TRUE(files_.thumbnail(kAlice, QString::fromLatin1(c.path), 320, &type, &error).isEmpty()) << c.path;
        EXPECT_EQ(error, QString::fromLatin1(c.code)) << c.path;
        // The type must stay empty on a refusal, so that a caller cannot send an error out
        // labelled as a picture.
        EXPECT_TRUE(type.isEmpty()) << c.path;
    }
    // Refusals are not remembered on disk. If one left a file behind, a later request could be
    // answered from it even after the source was repaired.
    EXPECT_TRUE(cacheFiles().isEmpty());
}

TEST_F(Thumbnails, VideosGoToTheMediaServiceUnderTheirAbsolutePath)
{
    put(home(kAlice, QStringLiteral("clip.mkv")), "video");
    QString seenPath, seenKey, seenShare;
    MediaHooks hooks;
    // Stands in for the media service: it records what it was given and answers with a square of
    // the requested edge, so a 200x200 result proves that both the edge and the returned bytes
    // came through.
    hooks.videoThumbnail = [&](const QString& path, const QString& key, int edge, QString*, const QString& shareRoot) {
        seenPath = path;
        seenKey = key;
        seenShare = shareRoot;
        return thumbs::encoded(thumbs::solid(edge, edge, Qt::white), "jpeg");
    };
    files_.setMediaHooks(hooks);
    EXPECT_EQ(thumb(kAlice, QStringLiteral("/home/clip.mkv"), 200).size(), QSize(200, 200));
    EXPECT_EQ(seenPath, home(kAlice, QStringLiteral("clip.mkv")));
    // With no crop asked for, the key is the bare absolute path, without any suffix.
    EXPECT_EQ(seenKey, home(kAlice, QStringLiteral("clip.mkv")));
    EXPECT_EQ(seenShare, QFileInfo(seenPath).absolutePath()) << "posters come from alice's home only";
    // The poster was served a moment ago, yet the picture cache reports nothing fresh for it: a
    // video's thumbnail is not kept under this cache's rules.
    EXPECT_FALSE(files_.hasFreshThumbnail(kAlice, QStringLiteral("/home/clip.mkv"), 200));
}

TEST_F(Thumbnails, HeaderSizesDecideBeforeDecoding)
{
    // 12000 x 10000 is exactly 120,000,000 pixels and still passes, while one more column makes
    // 120,010,000 and is refused. The pair pins the limit from both sides, so a change to it must
    // move these numbers too.
    put(home(kAlice, QStringLiteral("ok.jpg")), thumbs::uniformGrayJpeg(12000, 10000));
    put(home(kAlice, QStringLiteral("toomany.jpg")), thumbs::uniformGrayJpeg(12001, 10000));
    // 70000 x 10 is only 700,000 pixels, far below the count that `ok.jpg` passes with; what
    // stands out in this header is the length of one side.
    put(home(kAlice, QStringLiteral("wide.png")), thumbs::pngHeaderOnly(70000, 10));
    QString error;
    EXPECT_EQ(thumb(kAlice, QStringLiteral("/home/ok.jpg"), 320, &error).size(), QSize(320, 266)) << error.toStdString();
    EXPECT_TRUE(thumb(kAlice, QStringLiteral("/home/toomany.jpg"), 320, &error).isNull());
    EXPECT_EQ(error, QStringLiteral("decode_failed"));
    // Emptied so that the code left by the previous refusal cannot satisfy the next comparison.
    error.clear();
    EXPECT_TRUE(thumb(kAlice, QStringLiteral("/home/wide.png"), 320, &error).isNull());
    EXPECT_EQ(error, QStringLiteral("decode_failed"));
}

// A picture of noise, which costs a decoder real work at every pixel.
QImage noiseImage(int width, int height, quint32 seed)
{
    QImage noise(width, height, QImage::Format_RGB32);
    for (int y = 0; y < noise.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(noise.scanLine(y));
        // A linear congruential generator whose unsigned arithmetic wraps at 32 bits. The shift
        // drops the low eight bits, which repeat with short periods in such generators, and leaves
        // 24 bits for red, green and blue below an opaque alpha. The same seed gives the same
        // picture on each run.
        for (int x = 0; x < noise.width(); ++x)
            line[x] = 0xFF000000u | ((seed = seed * 1664525u + 1013904223u) >> 8);
    }
    return noise;
}

// The picture as a progressive JPEG; empty when it could not be written.
QByteArray progressiveJpeg(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    // A progressive file spreads the coefficients of each block over several scans, so a decoder
    // has to go through the picture more than once. The header does not tell how much work that
    // will be.
    writer.setProgressiveScanWrite(true);
    return writer.write(image) ? bytes : QByteArray();
}

// Work a header does not announce ends at the work a decode may do (`KOVA_DECODE_CPU_MS`, CPU
// time of the decoding thread): the picture is refused, not decoded to the end; with work enough
// the same files decode.
TEST_F(Thumbnails, ADecodePastItsWorkIsRefused)
{
    const QImage noise = noiseImage(2000, 2000, 12345);
    const QByteArray progressive = progressiveJpeg(noise);
    ASSERT_FALSE(progressive.isEmpty());
    put(home(kAlice, QStringLiteral("noise.jpg")), progressive);
    put(home(kAlice, QStringLiteral("noise.png")), thumbs::encoded(noise, "png"));
    const char* names[] = {"/home/noise.jpg", "/home/noise.png"};

    // The variable belongs to the whole process, so it must be removed before the second loop and
    // before other tests run. Between setting and removing it there are only EXPECT checks, which
    // carry on after a failure; an ASSERT here could leave the one-millisecond limit in place.
    qputenv("KOVA_DECODE_CPU_MS", "1");
    for (const char* name : names) {
        QString error;
        EXPECT_TRUE(thumb(kAlice, QLatin1String(name), 320, &error).isNull()) << name;
        EXPECT_EQ(error, QStringLiteral("decode_failed")) << name;
    }
    qunsetenv("KOVA_DECODE_CPU_MS");
    for (const char* name : names) {
        QString error;
        // The same files now succeed, which shows that the first round was stopped by the limit
        // and not by a fault in the files, and that the refusal was not stored.
        EXPECT_EQ(thumb(kAlice, QLatin1String(name), 320, &error).size(), QSize(320, 320)) << name << error.toStdString();
    }
}

// Whether a picture is drawn never depends on how busy the machine is: a legitimate photo
// that takes real work is drawn, and a JPEG whose scan runs on through 2 GiB of zeros is refused
// by the bytes its blocks can take, alike on an idle machine and with every core busy.
TEST_F(Thumbnails, TheSamePictureGetsTheSameAnswerOnABusyMachine)
{
    const QByteArray progressive = progressiveJpeg(noiseImage(3000, 2000, 777));
    ASSERT_FALSE(progressive.isEmpty());
    put(home(kAlice, QStringLiteral("noise.jpg")), progressive);
    // A small baseline picture cut after its scan's data, 2 GiB of zeros (a sparse file), its end.
    const QByteArray small = thumbs::encoded(thumbs::ramps(64, 64), "jpeg");
    const QString zeros = home(kAlice, QStringLiteral("zeros.jpg"));
    {
        QFile file(zeros);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The last two bytes are the end-of-image marker. They are left out here and written again
        // behind the zeros, so the scan seems to go on through the whole gap.
        ASSERT_EQ(file.write(small.left(small.size() - 2)), small.size() - 2);
        ASSERT_TRUE(file.resize(file.size() + (qint64(2) << 30)));
        // Growing a file does not move the write position, which is still right behind the small
        // picture's data. Without this seek the end marker would land there and the zeros would
        // follow the picture instead of lying inside its scan.
        ASSERT_TRUE(file.seek(file.size()));
        ASSERT_EQ(file.write("\xFF\xD9", 2), 2);
    }
    // Turns both results into text, either the size or the error code, so that one list comparison
    // covers drawing and refusing alike. The idle run must give `320x213`, from 2000 * 320 / 3000
    // with the fraction dropped, and then `decode_failed`.
    const auto answers = [this] {
        QStringList out;
        for (const char* name : {"/home/noise.jpg", "/home/zeros.jpg"}) {
            QString error;
            const QImage picture = thumb(kAlice, QLatin1String(name), 320, &error);
            out << (picture.isNull() ? error : QStringLiteral("%1x%2").arg(picture.width()).arg(picture.height()));
        }
        return out;
    };
    const QStringList idle = answers();
    EXPECT_EQ(idle, QStringList({QStringLiteral("320x213"), QStringLiteral("decode_failed")}));
    for (const QString& cached : cacheFiles()) // drawn again, not read from the cache
        QFile::remove(thumbsCacheDir() + QLatin1Char('/') + cached);
    std::atomic<bool> stop{false};
    std::vector<std::thread> burners;
    // Two spinning threads per core leave the decoding thread to share its core, so elapsed time
    // grows while the CPU time it needs stays about the same. A limit measured by the clock would
    // show up as a different answer.
    for (int i = 0; i < 2 * std::max(1, QThread::idealThreadCount()); ++i)
        burners.emplace_back([&stop] {
            // Volatile, so the compiler has to carry out each addition and the loop keeps the core
            // occupied.
            volatile quint64 sink = 0;
            while (!stop)
                sink = sink + 1;
        });
    const QStringList loaded = answers();
    // The flag must be set before joining, or the burners would never return. Joining is required
    // as well: destroying a `std::thread` that is still joinable ends the program.
    stop = true;
    for (std::thread& burner : burners)
        burner.join();
    EXPECT_EQ(loaded, idle);
}

// An ICC profile of sRGB's primaries whose three curves are one table of `entries` points.
static QByteArray iccWithCurveTable(int entries)
{
    const auto be32 = [](quint32 v) { QByteArray b(4, 0); qToBigEndian(v, b.data()); return b; };
    // ICC profiles store these numbers as signed 16.16 fixed point: 1.0 becomes 0x00010000, and
    // 0.9642 becomes 63190, or 0x0000F6D6.
    const auto fixed = [&](double v) { return be32(quint32(qint32(qRound(v * 65536)))); };
    const auto xyz = [&](double x, double y, double z) { return QByteArray("XYZ ") + be32(0) + fixed(x) + fixed(y) + fixed(z); };
    QByteArray curve = QByteArray("curv") + be32(0) + be32(quint32(entries));
    // Points run from 0 to 65535 along a 2.2 power curve, two bytes each, behind 12 bytes of
    // signature, reserved zeros and count. 60000 entries therefore make 120,012 bytes. At least
    // two entries are needed, because the position is divided by `entries - 1`.
    for (int i = 0; i < entries; ++i) {
        QByteArray point(2, 0);
        qToBigEndian(quint16(qRound(65535.0 * std::pow(i / double(entries - 1), 2.2))), point.data());
        curve += point;
    }
    const QList<QPair<QByteArray, QByteArray>> tags{{"wtpt", xyz(0.9642, 1.0, 0.8249)},
                                                    {"rXYZ", xyz(0.4361, 0.2225, 0.0139)},
                                                    {"gXYZ", xyz(0.3851, 0.7169, 0.0971)},
                                                    {"bXYZ", xyz(0.1431, 0.0606, 0.7141)},
                                                    {"rTRC", curve}};
    // The tag table is a four-byte count and seven rows of 12 bytes (signature, offset, size), 88
    // bytes in all. Seven is the five tags listed above plus the green and blue curves, so adding
    // a tag means changing this number and the count written on the next line.
    const int tableSize = 4 + 12 * 7;
    QByteArray table = be32(7);
    QByteArray data;
    QHash<QByteArray, quint32> offsets;
    for (const auto& tag : tags) {
        // Offsets count from the start of the profile, past the 128-byte header and the 88-byte
        // table. The first tag starts at 216 and, being 20 bytes long, puts the second at 236. The
        // padding below keeps each start on a multiple of four, while the table rows give the
        // length without padding.
        offsets.insert(tag.first, quint32(128 + tableSize + data.size()));
        data += tag.second;
        while (data.size() % 4)
            data += '\0';
    }
    for (const auto& tag : tags)
        table += tag.first + be32(offsets.value(tag.first)) + be32(quint32(tag.second.size()));
    // The green and blue rows point at the bytes of the red curve, so the profile holds three
    // curves but only one table.
    for (const char* same : {"gTRC", "bTRC"})
        table += QByteArray(same) + be32(offsets.value("rTRC")) + be32(quint32(curve.size()));
    // The pieces must add up to exactly 128 bytes, because the offsets above rely on it: 12 for
    // the three numbers, 12 of text, 12 zeros, 4 for `acsp`, 24 zeros, 4 more, 12 for the white
    // point and 48 zeros. The first number is the size of the whole profile.
    QByteArray header = be32(quint32(128 + tableSize + data.size())) + be32(0) + be32(0x02100000) + "mntrRGB XYZ "
                        + QByteArray(12, 0) + "acsp" + QByteArray(24, 0) + be32(0) + fixed(0.9642) + fixed(1.0)
                        + fixed(0.8249) + QByteArray(48, 0);
    return header + table + data;
}

// A colour profile a thumbnail would carry at many times its own size is turned into sRGB.
TEST_F(Thumbnails, AThumbnailCarriesNoLargeColourProfile)
{
    const QColorSpace large = QColorSpace::fromIccProfile(iccWithCurveTable(60000));
    // The profile is built by hand, so this stops the test if Qt does not accept it; otherwise the
    // picture would carry no large profile and the size check below would prove nothing.
    ASSERT_TRUE(large.isValid());
    QImage picture = thumbs::ramps(1600, 1200);
    picture.setColorSpace(large);
    const QByteArray source = thumbs::encoded(picture, "jpeg");
    ASSERT_GT(QImage::fromData(source, "JPEG").colorSpace().iccProfile().size(), 100 * 1024) << "the profile is in the source";
    put(home(kAlice, QStringLiteral("large-profile.jpg")), source);
    QString type;
    QString error;
    const QByteArray bytes = files_.thumbnail(kAlice, QStringLiteral("/home/large-profile.jpg"), 320, &type, &error);
    ASSERT_FALSE(bytes.isEmpty()) << error.toStdString();
    EXPECT_LT(bytes.size(), 64 * 1024);
    EXPECT_EQ(QImage::fromData(bytes, "JPEG").colorSpace(), QColorSpace(QColorSpace::SRgb));
}

TEST_F(Thumbnails, FollowsEveryExifOrientation)
{
    // Stored with a red top-left quarter, otherwise blue: where the red quarter is shown
    // tells the turn. The small picture is decoded whole, the large one at a DCT scale.
    enum Corner { TopLeft, TopRight, BottomLeft, BottomRight };
    struct Case {
        int orientation;
        bool turned; // width and height swap
        Corner red;
    };
    // Orientations 5 to 8 swap the sides. With 6, for example, the stored 40x30 picture turns
    // clockwise: the result is 240x320 instead of 320x240, and the red quarter moves from top left
    // to top right.
    const Case cases[] = {
        {1, false, TopLeft}, {2, false, TopRight}, {3, false, BottomRight}, {4, false, BottomLeft},
        {5, true, TopLeft},  {6, true, TopRight},  {7, true, BottomRight},  {8, true, BottomLeft},
    };
    struct Source {
        QSize size;
        QSize shown; // at 320, before any turn
    };
    const Source sources[] = {{{40, 30}, {320, 240}}, {{2000, 1000}, {320, 160}}};
    for (const Source& source : sources) {
        const QByteArray stored = thumbs::encoded(thumbs::quarter(source.size.width(), source.size.height()), "jpeg");
        for (const Case& c : cases) {
            for (bool littleEndian : {false, true}) {
                // The name holds orientation, width and byte order, so each combination is a new
                // source file and cannot be answered with the thumbnail of an earlier one.
                const QString name = QStringLiteral("o%1-%2-%3.jpg").arg(c.orientation).arg(source.size.width()).arg(littleEndian);
                put(home(kAlice, name), thumbs::withExifOrientation(stored, c.orientation, littleEndian));
                const QImage image = thumb(kAlice, QStringLiteral("/home/") + name, 320);
                const QSize expected = c.turned ? source.shown.transposed() : source.shown;
                // An ASSERT because the points below are worked out from the image's own size and
                // would mean nothing for a null image.
                ASSERT_EQ(image.size(), expected) << name.toStdString();
                const int w = image.width();
                const int h = image.height();
                // The order must match the `Corner` values, since the loop uses a corner as the
                // index into this array. Sampling the middle of each quarter keeps clear of the
                // blurred edges between red and blue.
                const QPoint centres[] = {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
                for (int corner = TopLeft; corner <= BottomRight; ++corner) {
                    const QColor wanted = corner == c.red ? QColor(Qt::red) : QColor(Qt::blue);
                    EXPECT_TRUE(near(image.pixelColor(centres[corner]), wanted)) << name.toStdString() << " corner " << corner;
                }
            }
        }
    }
}

TEST_F(Thumbnails, JpegsOfEveryShapeMatchAReferenceFromTheFullPicture)
{
    // Large JPEGs are decoded at 1/8, 1/4 or 1/2 and scaled once; the result must match the
    // whole picture decoded and scaled smoothly, whatever the sides' rounding at that scale.
    struct Case {
        QSize source;
        int edge;
        QSize expected;
    };
    // The shorter side drops its fraction: 1333 * 320 / 2007 is 212.5 and gives 212. 639x481 shows
    // the effect of the reduced decode: straight scaling would give 240.9, but half of it with
    // both sides rounded up is already 320x241. 2561x1 checks that a side never shrinks to zero.
    const Case cases[] = {
        {{4000, 3000}, 320, {320, 240}},  {{3000, 4000}, 320, {240, 320}}, {{4001, 3001}, 320, {320, 240}},
        {{4032, 2268}, 320, {320, 180}},  {{2007, 1333}, 320, {320, 212}}, {{639, 481}, 320, {320, 241}},
        {{640, 480}, 320, {320, 240}},    {{321, 200}, 320, {320, 199}},   {{320, 240}, 320, {320, 240}},
        {{300, 200}, 320, {320, 213}},    {{8000, 1000}, 320, {320, 40}},  {{1000, 8000}, 320, {40, 320}},
        {{2561, 1}, 320, {320, 1}},       {{4000, 3000}, 64, {64, 48}},    {{4000, 3000}, 1024, {1024, 768}},
    };
    for (const Case& c : cases) {
        const QString name = QStringLiteral("s%1x%2.jpg").arg(c.source.width()).arg(c.source.height());
        const QByteArray jpeg = thumbs::encoded(thumbs::ramps(c.source.width(), c.source.height()), "jpeg", 95);
        put(home(kAlice, name), jpeg);
        const QImage image = thumb(kAlice, QStringLiteral("/home/") + name, c.edge);
        ASSERT_EQ(image.size(), c.expected) << name.toStdString() << " at " << c.edge;
        // Scaled to the expected size without keeping the aspect ratio, so both images have equal
        // dimensions; `meanDifference` would otherwise return 255. The smooth ramps make a shifted
        // or stretched picture show up as a difference over the whole area.
        const QImage reference = QImage::fromData(jpeg).scaled(c.expected, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        EXPECT_LT(thumbs::meanDifference(image, reference), 4.0) << name.toStdString() << " at " << c.edge;
    }
}

TEST_F(Thumbnails, ProgressiveGrayAndCmykJpegsKeepTheirLook)
{
    const QColor green(40, 160, 60);
    QByteArray progressive;
    {
        QBuffer buffer(&progressive);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setProgressiveScanWrite(true);
        ASSERT_TRUE(writer.write(thumbs::solid(2000, 1500, green)));
    }
    QImage gray(2000, 1500, QImage::Format_Grayscale8);
    gray.fill(90);
    // Already at the requested edge, so this one covers a gray picture that needs no scaling at
    // all.
    const QImage smallGray = gray.scaled(320, 240);
    put(home(kAlice, QStringLiteral("progressive.jpg")), progressive);
    put(home(kAlice, QStringLiteral("gray.jpg")), thumbs::encoded(gray, "jpeg"));
    put(home(kAlice, QStringLiteral("gray-at-edge.jpg")), thumbs::encoded(smallGray, "jpeg"));
    // With k at 255 the shown colour is c, m and y unchanged, here 200, 30, 30. Reading the values
    // as ordinary ink instead would give a very different colour. The large and the small file
    // cover a reduced decode and an enlarged picture.
    put(home(kAlice, QStringLiteral("cmyk.jpg")), thumbs::cmykJpeg(2000, 1500, 200, 30, 30, 255));
    put(home(kAlice, QStringLiteral("small-cmyk.jpg")), thumbs::cmykJpeg(200, 100, 200, 30, 30, 255));
    struct Case {
        const char* file;
        QSize expected;
        QColor colour;
    };
    const Case cases[] = {
        {"progressive.jpg", {320, 240}, green},
        {"gray.jpg", {320, 240}, QColor(90, 90, 90)},
        {"gray-at-edge.jpg", {320, 240}, QColor(90, 90, 90)},
        {"cmyk.jpg", {320, 240}, QColor(200, 30, 30)},
        {"small-cmyk.jpg", {320, 160}, QColor(200, 30, 30)},
    };
    for (const Case& c : cases) {
        QString error;
        const QImage image = thumb(kAlice, QStringLiteral("/home/") + QString::fromLatin1(c.file), 320, &error);
        ASSERT_EQ(image.size(), c.expected) << c.file << " " << error.toStdString();
        const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
        EXPECT_TRUE(near(centre, c.colour)) << c.file << " " << centre.name().toStdString();
    }
}

TEST_F(Thumbnails, KeepsTheColourProfileCommentsAndDensityOfTheSource)
{
    QImage picture = thumbs::ramps(1600, 1200);
    picture.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    picture.setText(QStringLiteral("Description"), QStringLiteral("a walk"));
    // JPEG stores density as a whole number per inch, hence the rounding in the last check: 11811
    // * 0.0254 is 299.999.
    picture.setDotsPerMeterX(11811); // 300 dpi
    picture.setDotsPerMeterY(11811);
    put(home(kAlice, QStringLiteral("p3.jpg")), thumbs::encoded(picture, "jpeg"));
    const QImage image = thumb(kAlice, QStringLiteral("/home/p3.jpg"), 320);
    ASSERT_EQ(image.size(), QSize(320, 240));
    // Display P3 has a small profile and is kept, in contrast to the large one that is turned into
    // sRGB in the test above.
    EXPECT_EQ(image.colorSpace(), QColorSpace(QColorSpace::DisplayP3));
    EXPECT_EQ(image.text(QStringLiteral("Description")), QStringLiteral("a walk"));
    EXPECT_EQ(qRound(image.dotsPerMeterX() * 0.0254), 300);
}

TEST_F(Thumbnails, ATruncatedJpegShowsWhatArrived)
{
    const QByteArray whole = thumbs::encoded(thumbs::solid(2000, 1500, Qt::green), "jpeg");
    // Keeps the first 60 percent of the bytes. A baseline JPEG stores its rows from top to bottom,
    // so the upper part is complete; row 20 of the 240 checked below corresponds to row 125 of the
    // 1500 in the source.
    put(home(kAlice, QStringLiteral("cut.jpg")), whole.left(whole.size() * 6 / 10));
    QString error;
    const QImage image = thumb(kAlice, QStringLiteral("/home/cut.jpg"), 320, &error);
    ASSERT_EQ(image.size(), QSize(320, 240)) << error.toStdString();
    EXPECT_TRUE(near(image.pixelColor(160, 20), Qt::green));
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
    // Crops are given as fractions of the picture: x, y, width, height. A square result means the
    // crop was used, while 320x240 or 320x256 means the whole picture was shown. The left half is
    // red, so a region near the left edge must be red in the middle and one at the right edge
    // blue.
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
    // The eight cases leave seven cache files. The too narrow region and the one starting outside
    // are dropped before the key is made and share the plain entry, while the two that fail only
    // at the cut keep entries of their own.
    for (const Case& c : cases) {
        const QImage image = thumb(kAlice, QStringLiteral("/home/") + QString::fromLatin1(c.file), 320, nullptr, c.crop);
        EXPECT_EQ(image.size(), c.expected) << c.file << " x=" << c.crop.x << " w=" << c.crop.w;
        // An invalid colour in the table means that only the size is checked. The point 160,160 is
        // the centre of a 320x320 result, the only size for which a colour is given.
        if (c.centre.isValid()) {
            EXPECT_TRUE(near(image.pixelColor(160, 160), c.centre)) << c.file << " x=" << c.crop.x;
        }
    }
    // Crops the crop rule ignores share the plain thumbnail's cache file.
    EXPECT_EQ(cacheFiles().size(), 7);
    const QString source = home(kAlice, QStringLiteral("wide.png"));
    // The crop becomes part of the key with four decimals per value, after the path and the edge.
    // A change to this format would leave existing cache files unreachable.
    EXPECT_TRUE(QFileInfo::exists(cacheFileOf(source + QStringLiteral("|320|0.0500,0.3000,0.1000,0.2000"))));
    EXPECT_TRUE(QFileInfo::exists(cacheFileOf(source + QStringLiteral("|320"))));
}

TEST_F(Thumbnails, ServesFromTheCacheWhileItIsFresh)
{
    const QString source = home(kAlice, QStringLiteral("a.jpg"));
    put(source, thumbs::encoded(thumbs::solid(200, 100, Qt::green), "jpeg"));
    // Puts the source 100 seconds into the past, so the thumbnail made below is clearly newer
    // whatever the resolution of the file times.
    setModified(source, QDateTime::currentDateTimeUtc().addSecs(-100));
    EXPECT_FALSE(files_.hasFreshThumbnail(kAlice, QStringLiteral("/home/a.jpg"), 320));
    const QByteArray first = files_.thumbnail(kAlice, QStringLiteral("/home/a.jpg"), 320);
    ASSERT_FALSE(first.isEmpty());
    QString cached = cacheFileOf(source + QStringLiteral("|320"));
    ASSERT_EQ(cacheFiles(), QStringList{QFileInfo(cached).fileName()});
    EXPECT_EQ(contents(cached), first);
    EXPECT_TRUE(files_.hasFreshThumbnail(kAlice, QStringLiteral("/home/a.jpg"), 320));
    EXPECT_TRUE(files_.hasFreshThumbnail(kAlice, QStringLiteral("home/a.jpg"), 320)); // same file, same entry

    // A fresh cached file is returned as it is.
    put(cached, QByteArray("\xFF\xD8marker", 8));
    // The planted bytes begin like a JPEG but are no picture. Getting back exactly these eight
    // shows that the cached file was read and nothing was drawn. The path without its leading
    // slash must reach the same entry.
    EXPECT_EQ(files_.thumbnail(kAlice, QStringLiteral("home/a.jpg"), 320), QByteArray("\xFF\xD8marker", 8));
    // A newer source makes it stale: made again.
    setModified(source, QDateTime::currentDateTimeUtc().addSecs(10));
    EXPECT_FALSE(files_.hasFreshThumbnail(kAlice, QStringLiteral("/home/a.jpg"), 320));
    // The size of the first thumbnail, not the planted eight bytes, shows that the picture was
    // drawn again.
    EXPECT_EQ(files_.thumbnail(kAlice, QStringLiteral("/home/a.jpg"), 320).size(), first.size());
    // A cached file that is not a JPEG is deleted and made again.
    setModified(source, QDateTime::currentDateTimeUtc().addSecs(-100));
    ASSERT_FALSE(files_.thumbnail(kAlice, QStringLiteral("/home/a.jpg"), 320).isEmpty());
    // Changing the modification time changed the version and with it the file name, so the earlier
    // value of `cached` no longer names the entry in use.
    cached = cacheFileOf(source + QStringLiteral("|320"));
    put(cached, "garbage");
    // Freshness does not look at the content, so the garbage still counts as fresh here. Only when
    // the thumbnail is read are its first bytes checked, and then the file is replaced.
    EXPECT_TRUE(files_.hasFreshThumbnail(kAlice, QStringLiteral("/home/a.jpg"), 320));
    EXPECT_TRUE(files_.thumbnail(kAlice, QStringLiteral("/home/a.jpg"), 320).startsWith("\xFF\xD8"));
    EXPECT_TRUE(contents(cached).startsWith("\xFF\xD8"));
}

TEST_F(Thumbnails, AThumbnailComesEvenWhenTheCacheCannotTakeIt)
{
    put(home(kAlice, QStringLiteral("a.jpg")), thumbs::encoded(thumbs::solid(200, 100, Qt::green), "jpeg"));
    // A file where the cache folder should be: nothing can be stored below it.
    QDir(thumbsCacheDir()).removeRecursively();
    put(thumbsCacheDir(), "in the way");
    QString error;
    const QImage image = thumb(kAlice, QStringLiteral("/home/a.jpg"), 64, &error);
    EXPECT_EQ(image.size(), QSize(64, 32)) << error.toStdString();
    EXPECT_TRUE(QFileInfo(thumbsCacheDir()).isFile());
    // The blocking file must be the only one in the parent folder. Hidden files are listed too, so
    // a temporary file left behind by the failed store would be counted.
    EXPECT_EQ(QDir(QFileInfo(thumbsCacheDir()).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(Thumbnails, NoUserSeesAnotherUsersPicture)
{
    put(home(kAlice, QStringLiteral("me.jpg")), thumbs::encoded(thumbs::solid(64, 64, Qt::red), "jpeg"));
    put(home(kBob, QStringLiteral("me.jpg")), thumbs::encoded(thumbs::solid(64, 64, Qt::blue), "jpeg"));
    EXPECT_TRUE(near(thumb(kAlice, QStringLiteral("/home/me.jpg"), 64).pixelColor(32, 32), Qt::red));
    EXPECT_TRUE(near(thumb(kBob, QStringLiteral("/home/me.jpg"), 64).pixelColor(32, 32), Qt::blue));
    // Both asked for the same logical path and edge, so two files prove that the key comes from
    // the real location and not from `/home/me.jpg`.
    EXPECT_EQ(cacheFiles().size(), 2);

    // A user without the picture gets nothing from the cache, even though its
    // thumbnail is still on disk and newer than anything.
    EXPECT_TRUE(thumb(QStringLiteral("carol"), QStringLiteral("/home/me.jpg"), 64).isNull());
    // Bob's cached thumbnail stays on disk, but without its source it must not be served: the
    // request ends with the same code as for a picture that never existed.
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
    // A rename keeps the modification time, so the blue picture arrives 30 days older than the
    // cached red thumbnail. Comparing times alone would call that thumbnail fresh.
    ASSERT_TRUE(QFile::rename(source, trashed));
    ASSERT_TRUE(QFile::rename(home(kAlice, QStringLiteral("older.jpg")), source));
    EXPECT_FALSE(files_.hasFreshThumbnail(kAlice, QStringLiteral("/home/photo.jpg"), 64));
    EXPECT_TRUE(near(thumb(kAlice, QStringLiteral("/home/photo.jpg"), 64).pixelColor(32, 32), Qt::blue));
    // The first picture back in its place shows as itself again.
    ASSERT_TRUE(QFile::remove(source));
    ASSERT_TRUE(QFile::rename(trashed, source));
    EXPECT_TRUE(near(thumb(kAlice, QStringLiteral("/home/photo.jpg"), 64).pixelColor(32, 32), Qt::red));
}

// Content written over a picture in place, or a new file copied in under its name (on an inode the
// file system may give again), with an older modification time as SMB clients, `rsync -t` and
// `cp -p` keep: the thumbnail shows the new content.
TEST_F(Thumbnails, APictureWrittenOverWithAnOlderTimeGetsItsOwnThumbnail)
{
    // BMP is written without compression here, so the red and the blue picture have the same file
    // size. With the same name and modification time as well, none of these three can reveal the
    // change; when written in place, even the inode stays.
    const QString source = home(kAlice, QStringLiteral("shot.bmp"));
    const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-30);
    const auto writeInPlace = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    };
    const auto copyAnew = [](const QString& path, const QByteArray& bytes) {
        QFile::remove(path);
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && file.write(bytes) == bytes.size();
    };
    const struct {
        const char* way;
        std::function<bool(const QString&, const QByteArray&)> write;
    } ways[] = {{"in place", writeInPlace}, {"deleted and copied anew", copyAnew}};
    for (const auto& way : ways) {
        put(source, thumbs::encoded(thumbs::solid(640, 480, Qt::red), "bmp"));
        setModified(source, old);
        EXPECT_TRUE(near(thumb(kAlice, QStringLiteral("/home/shot.bmp"), 64).pixelColor(32, 24), Qt::red)) << way.way;
        ASSERT_TRUE(way.write(source, thumbs::encoded(thumbs::solid(640, 480, Qt::blue), "bmp"))) << way.way;
        // Has to come after the write, which sets the time to now. Both pictures then carry
        // exactly the same modification time.
        setModified(source, old);
        EXPECT_FALSE(files_.hasFreshThumbnail(kAlice, QStringLiteral("/home/shot.bmp"), 64)) << way.way;
        EXPECT_TRUE(near(thumb(kAlice, QStringLiteral("/home/shot.bmp"), 64).pixelColor(32, 24), Qt::blue)) << way.way;
    }
}

} // namespace

// Five members asking the same picture at once (an administrator's view of alice's photo): it
// is decoded once, the others wait for that decode and get its thumbnail.
TEST_F(Thumbnails, TheSamePictureAskedByFiveMembersAtOnceIsDecodedOnce)
{
    // The content is no photo at all. The hook below supplies the picture, so the test needs no
    // HEIC decoder and can decide how long a decode lasts.
    put(home(kAlice, QStringLiteral("shared.heic")), "stands for a photo");
    const QString logical = QStringLiteral("/all/") + QDir(storageRoot()).relativeFilePath(home(kAlice, QStringLiteral("shared.heic")));
    std::atomic<int> decodes{0};
    std::atomic<bool> open{false};
    MediaHooks hooks;
    // Counts the decodes and holds the first one open until the test releases it, so the other
    // callers arrive while it is still running.
    hooks.decodeStill = [&](const QString&, int edge, QString*, const QString&) {
        ++decodes;
        while (!open)
            QThread::msleep(5);
        return thumbs::solid(edge, edge, Qt::darkCyan);
    };
    files_.setMediaHooks(hooks);
    std::vector<std::thread> members;
    std::atomic<int> drawn{0};
    // The index is captured by value because the loop goes on while the threads start; by
    // reference, several could read the same or a finished counter.
    for (int i = 0; i < 5; ++i)
        members.emplace_back([&, i] {
            if (files_.thumbnail(QStringLiteral("member%1").arg(i), logical, 200, nullptr, nullptr, true).size() > 0)
                ++drawn;
        });
    // Waits until one caller is inside the decode and the four others have joined it. Releasing
    // the decode earlier would let late callers find the finished thumbnail in the cache, and the
    // count of one would no longer prove that they had shared a running decode.
    ASSERT_TRUE(QTest::qWaitFor([&] { return decodes == 1 && thumbnailCallersJoinedForTests() == 4; }, 30000))
        << decodes << " decodes, " << thumbnailCallersJoinedForTests() << " joined";
    open = true;
    for (std::thread& member : members)
        member.join();
    EXPECT_EQ(drawn, 5);
    EXPECT_EQ(decodes, 1);
}
