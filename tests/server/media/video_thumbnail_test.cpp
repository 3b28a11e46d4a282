// Video thumbnails: which poster stands for a video, the cache entry and its key, and frames
// taken by the real ffmpeg.
#include "server/media/video_thumbnail.h"
#include "server/storage/decode_budget.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QtConcurrent>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "still_fixtures.h"
#include "support/qt_gtest_print.h"
#include "support/temp_data_dir.h"

using namespace mediatest;

class VideoThumbnailTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetFfmpegLocationForTests();
        // A grab's probe runs at the media priority within a time limit; below normal beside a
        // busy machine's other programs it can wait past that limit for a turn at the processor.
        setMediaSettings({{QStringLiteral("processPriority"), QStringLiteral("normal")}});
    }
    QString at(const QString& relative) const { return root_ + QLatin1Char('/') + relative; }
    void picture(const QString& relative, int width = 100, int height = 50)
    {
        QDir().mkpath(QFileInfo(at(relative)).absolutePath());
        ASSERT_TRUE(stilltest::testPicture(width, height).save(at(relative)));
    }
    void file(const QString& relative, const QByteArray& bytes = "x") { writeText(at(relative), bytes); }
    static QImage image(const QByteArray& bytes) { return QImage::fromData(bytes, "JPEG"); }

    TempDataDir data_;
    QString root_ = data_.root() + QStringLiteral("/m");
};

TEST_F(VideoThumbnailTest, PosterOrder)
{
    file(QStringLiteral("Show/Season 1/Movie.mkv"));
    picture(QStringLiteral("Show/poster.jpg"));
    EXPECT_EQ(findPosterImage(at(QStringLiteral("Show/Season 1/Movie.mkv")), root_), at(QStringLiteral("Show/poster.jpg")));
    picture(QStringLiteral("Show/Season 1/folder.jpg"));
    EXPECT_EQ(findPosterImage(at(QStringLiteral("Show/Season 1/Movie.mkv")), root_), at(QStringLiteral("Show/Season 1/folder.jpg")));
    picture(QStringLiteral("Show/Season 1/Movie.png"));
    EXPECT_EQ(findPosterImage(at(QStringLiteral("Show/Season 1/Movie.mkv")), root_), at(QStringLiteral("Show/Season 1/Movie.png")));
    picture(QStringLiteral("Show/Season 1/Movie-poster.jpg"));
    EXPECT_EQ(findPosterImage(at(QStringLiteral("Show/Season 1/Movie.mkv")), root_), at(QStringLiteral("Show/Season 1/Movie-poster.jpg")))
        << "every .jpg form comes before any .png";
    file(QStringLiteral("Alone/clip.mp4"));
    EXPECT_TRUE(findPosterImage(at(QStringLiteral("Alone/clip.mp4")), root_).isEmpty());
}

TEST_F(VideoThumbnailTest, NfoPostersStayBesideTheVideo)
{
    file(QStringLiteral("a/b/Film/Film.mkv"));
    picture(QStringLiteral("a/b/Film/art/cover-art.jpg"));
    picture(QStringLiteral("a/outside.jpg"));
    file(QStringLiteral("a/b/Film/Film.nfo"),
         "<movie><thumb aspect=\"poster\">https://example.invalid/p.jpg</thumb>"
         "<POSTER>art/cover-art.jpg</POSTER></movie>");
    EXPECT_EQ(findPosterImage(at(QStringLiteral("a/b/Film/Film.mkv")), root_), at(QStringLiteral("a/b/Film/art/cover-art.jpg")));

    file(QStringLiteral("a/b/Film/Film.nfo"), "<movie><poster>../../outside.jpg</poster><thumb>/etc/passwd</thumb></movie>");
    EXPECT_TRUE(findPosterImage(at(QStringLiteral("a/b/Film/Film.mkv")), root_).isEmpty());
}

// Beside the video is not enough: the poster must lie in the share the caller reaches the
// video through. The parent of a share's top folder is the storage root, other homes included.
TEST_F(VideoThumbnailTest, PostersStayInTheVideosShare)
{
    file(QStringLiteral("media/clip.mkv"));
    picture(QStringLiteral("homes/bob/secret.jpg"));
    picture(QStringLiteral("poster.jpg"));
    file(QStringLiteral("media/movie.nfo"), "<movie><thumb>../homes/bob/secret.jpg</thumb></movie>");
    const QString video = at(QStringLiteral("media/clip.mkv"));
    EXPECT_TRUE(findPosterImage(video, at(QStringLiteral("media"))).isEmpty()) << "neither the .nfo's nor the root's";
    EXPECT_TRUE(findPosterImage(video).isEmpty()) << "without a share, the video's own folder";
    EXPECT_EQ(findPosterImage(video, root_), at(QStringLiteral("homes/bob/secret.jpg"))) << "a share that holds both";

    // Nor through a link that lies in the share, beside the video or named by an .nfo.
    file(QStringLiteral("media/Linked/linked.mkv"));
    ASSERT_TRUE(QFile::link(at(QStringLiteral("homes/bob/secret.jpg")), at(QStringLiteral("media/Linked/linked.jpg"))));
    ASSERT_TRUE(QFile::link(at(QStringLiteral("homes/bob/secret.jpg")), at(QStringLiteral("media/Linked/folder.jpg"))));
    EXPECT_TRUE(findPosterImage(at(QStringLiteral("media/Linked/linked.mkv")), at(QStringLiteral("media"))).isEmpty());
    picture(QStringLiteral("media/Film/real.jpg"));
    file(QStringLiteral("media/Film/film.mkv"));
    ASSERT_TRUE(QFile::link(at(QStringLiteral("homes/bob/secret.jpg")), at(QStringLiteral("media/Film/linked.jpg"))));
    file(QStringLiteral("media/Film/film.nfo"), "<movie><thumb>linked.jpg</thumb><thumb>real.jpg</thumb></movie>");
    EXPECT_EQ(findPosterImage(at(QStringLiteral("media/Film/film.mkv")), at(QStringLiteral("media"))),
              at(QStringLiteral("media/Film/real.jpg")));
    EXPECT_FALSE(isWithinDir(at(QStringLiteral("a/b/Film-sibling/x.jpg")), at(QStringLiteral("a/b/Film"))));
    EXPECT_TRUE(isWithinDir(at(QStringLiteral("a/b/Film/./x.jpg")), at(QStringLiteral("a/b/Film"))));
}

TEST_F(VideoThumbnailTest, BoxIsClampedAndSmallPicturesAreEnlarged)
{
    const QImage frame = stilltest::testPicture(100, 50);
    EXPECT_EQ(image(encodeThumbnailJpeg(frame, 320)).size(), QSize(320, 160));
    EXPECT_EQ(image(encodeThumbnailJpeg(frame, 10)).size(), QSize(64, 32));
    EXPECT_EQ(image(encodeThumbnailJpeg(frame, 5000)).size(), QSize(1024, 512));
    QString error;
    EXPECT_TRUE(encodeThumbnailJpeg(QImage(), 320, &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("decode_failed"));
}

TEST_F(VideoThumbnailTest, CacheEntryFollowsTheVideoAndThePoster)
{
    file(QStringLiteral("v/Movie.mkv"), "not really a video");
    picture(QStringLiteral("v/Movie.jpg"), 200, 100);
    const QString video = at(QStringLiteral("v/Movie.mkv"));
    QString error;
    const QByteArray first = renderVideoThumbnail(video, QStringLiteral("/media/v/Movie.mkv"), 160, &error);
    ASSERT_FALSE(first.isEmpty()) << error.toStdString();
    EXPECT_EQ(image(first).size(), QSize(160, 80));
    const QString entry = videoThumbCacheFile(video, QStringLiteral("/media/v/Movie.mkv"), 160);
    ASSERT_TRUE(QFile::exists(entry));

    // A broken entry is deleted and made anew.
    writeText(entry, "garbage");
    QFile(entry).setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime);
    EXPECT_EQ(renderVideoThumbnail(video, QStringLiteral("/media/v/Movie.mkv"), 160), first);
    EXPECT_TRUE(readAll(entry).startsWith("\xFF\xD8"));

    // Touching the poster gives another key.
    QFile poster(at(QStringLiteral("v/Movie.jpg")));
    ASSERT_TRUE(poster.open(QIODevice::ReadWrite));
    poster.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
    poster.close();
    EXPECT_NE(videoThumbCacheFile(video, QStringLiteral("/media/v/Movie.mkv"), 160), entry);
    EXPECT_NE(videoThumbCacheFile(video, QStringLiteral("/media/v/Movie.mkv"), 161), entry);

    file(QStringLiteral("w/Bad.mkv"));
    file(QStringLiteral("w/Bad.jpg"), "not a picture");
    error.clear();
    EXPECT_TRUE(renderVideoThumbnail(at(QStringLiteral("w/Bad.mkv")), QStringLiteral("k"), 160, &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("thumb_failed")) << "a broken poster leaves the film's frame, and this one has none";
}

// A poster is a picture like any other: over the side or pixel caps of picture thumbnails it
// is refused, whatever it costs on disk, and the film's own frame is tried (here there is none).
TEST_F(VideoThumbnailTest, APosterOverThePictureCapsIsRefused)
{
    file(QStringLiteral("v/Wide.mkv"), "not really a video");
    QImage wide(70000, 400, QImage::Format_Grayscale8);
    wide.fill(128);
    ASSERT_TRUE(wide.save(at(QStringLiteral("v/Wide.png"))));
    QString error;
    EXPECT_TRUE(renderVideoThumbnail(at(QStringLiteral("v/Wide.mkv")), QStringLiteral("k"), 160, &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("thumb_failed"));
    EXPECT_TRUE(QDir(thumbsCacheDir()).entryList({QStringLiteral("*.jpg")}).isEmpty());
}

TEST_F(VideoThumbnailTest, FramesFromTheRealFfmpeg)
{
    ASSERT_TRUE(makeClip(at(QStringLiteral("clips/short.mp4")), QStringLiteral("320x180"), 2, h264()));
    QString error;
    const QByteArray bytes = videoThumbnail(at(QStringLiteral("clips/short.mp4")), QStringLiteral("/media/short.mp4"), 200, &error);
    ASSERT_FALSE(bytes.isEmpty()) << "shorter than 8 s: the 1 s attempt gives the frame";
    EXPECT_EQ(image(bytes).width(), 200);
    EXPECT_TRUE(QDir(thumbsCacheDir()).entryList({QStringLiteral("ffmpeg-*.jpg")}).isEmpty()) << "no scratch file left";

    file(QStringLiteral("clips/text.mp4"), "not a video");
    error.clear();
    EXPECT_TRUE(videoThumbnail(at(QStringLiteral("clips/text.mp4")), QStringLiteral("k"), 200, &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("thumb_failed"));

    error.clear();
    EXPECT_TRUE(videoThumbnail(at(QStringLiteral("clips/none.mp4")), QStringLiteral("k"), 200, &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("not_found"));
}

// Frames of more pixels than 8K are refused before ffmpeg decodes any of them.
TEST_F(VideoThumbnailTest, FramesBeyondEightKAreNotGrabbed)
{
    ASSERT_TRUE(makeClip(at(QStringLiteral("clips/wide.avi")), QStringLiteral("8208x4608"), 0.04, mjpeg(), QString(),
                         QStringLiteral("color")));
    QString error;
    EXPECT_TRUE(videoThumbnail(at(QStringLiteral("clips/wide.avi")), QStringLiteral("k"), 200, &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("thumb_failed"));
    ASSERT_TRUE(makeClip(at(QStringLiteral("clips/eightk.avi")), QStringLiteral("8192x64"), 0.04, mjpeg(), QString(),
                         QStringLiteral("color")));
    EXPECT_EQ(image(videoThumbnail(at(QStringLiteral("clips/eightk.avi")), QStringLiteral("k2"), 256)).size(),
              QSize(256, 2));
}

// The RSS of anonymous memory of this process's children (the frame grabs' ffmpeg), in MiB.
static double childrenAnonMb()
{
    double total = 0;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(QStringLiteral("/proc/self/task/%1/children").arg(task));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& child : children.readAll().split(' ')) {
            QFile status(QStringLiteral("/proc/%1/status").arg(QString::fromLatin1(child.trimmed())));
            if (child.trimmed().isEmpty() || !status.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray& line : status.readAll().split('\n')) {
                if (line.startsWith("RssAnon:"))
                    total += line.mid(8).trimmed().split(' ').first().toDouble() / 1024;
            }
        }
    }
    return total;
}

// Six films of the largest frame allowed (8192 x 4608) asked at once: each grab is charged what
// its frames hold before ffmpeg runs, so the ffmpeg processes together never hold more than the
// decode budget, and every film still gets its thumbnail.
TEST_F(VideoThumbnailTest, SixEightKFilmsAtOnceHoldWhatTheyAreCharged)
{
    ASSERT_TRUE(makeClip(at(QStringLiteral("films/film-0.mp4")), QStringLiteral("8192x4608"), 0.08, h264(), QString(),
                         QStringLiteral("testsrc2")));
    constexpr int kFilms = 6;
    for (int i = 1; i < kFilms; ++i)
        ASSERT_TRUE(QFile::copy(at(QStringLiteral("films/film-0.mp4")), at(QStringLiteral("films/film-%1.mp4").arg(i))));
    QList<QFuture<QByteArray>> grabs;
    for (int i = 0; i < kFilms; ++i) {
        const QString film = at(QStringLiteral("films/film-%1.mp4").arg(i));
        grabs << QtConcurrent::run([film] {
            const DecodingFor decodingFor(QStringLiteral("alice"));
            return renderVideoThumbnail(film, film, 200);
        });
    }
    double peak = 0;
    while (!std::all_of(grabs.begin(), grabs.end(), [](const QFuture<QByteArray>& grab) { return grab.isFinished(); })) {
        peak = std::max(peak, childrenAnonMb());
        QTest::qWait(5);
    }
    std::printf("ffmpeg processes together held at most %.1f MiB\n", peak);
    for (QFuture<QByteArray>& grab : grabs)
        EXPECT_EQ(image(grab.result()).width(), 200);
    EXPECT_LE(peak, double(DecodeMemoryShare::kBudgetBytes >> 20));
}

// Films of the largest frame allowed, of each kind that asks most of a decoder (H.264 with
// references and B-frames, 4:4:4 at 10 bits; HEVC at 8 and 10 bits), and a film whose first
// video stream is small and second 8K: each grab's ffmpeg, measured by the kernel (GNU time
// around it), holds no more than the decode budget charged it, or the film is refused; the
// two-stream film is drawn from the stream its probe sized, its first.
TEST_F(VideoThumbnailTest, EachGrabHoldsNoMoreThanItIsCharged)
{
    const QString tools = at(QStringLiteral("tools"));
    const QString peaks = at(QStringLiteral("peaks"));
    QDir().mkpath(tools);
    file(QStringLiteral("tools/ffmpeg"), QStringLiteral("#!/bin/bash\nexec /usr/bin/time -a -o '%1' -f 'peak %M %C' "
                                                        "'%2' \"$@\"\n")
                                             .arg(peaks, QStandardPaths::findExecutable(QStringLiteral("ffmpeg")))
                                             .toUtf8());
    QFile::setPermissions(at(QStringLiteral("tools/ffmpeg")), QFile::permissions(at(QStringLiteral("tools/ffmpeg")))
                                                                  | QFileDevice::ExeOwner);
    const auto color = [](const char* name, const QString& size) {
        return QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                           QStringLiteral("color=%1:size=%2:rate=2:duration=1").arg(QLatin1String(name), size)};
    };
    const QString eightK = QStringLiteral("8192x4608");
    const QStringList x264{QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("ultrafast")};
    const QStringList x265{QStringLiteral("-c:v"), QStringLiteral("libx265"), QStringLiteral("-preset"), QStringLiteral("ultrafast"),
                           QStringLiteral("-x265-params"), QStringLiteral("log-level=none")};
    const struct {
        const char* name;
        QStringList options;
        bool drawn; // else refused before or by its limit
    } films[] = {
        {"h264.mp4", color("gray", eightK) + x264 + QStringList{QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p")}, true},
        {"h264-refs.mp4", color("gray", eightK) + x264 + QStringList{QStringLiteral("-x264-params"), QStringLiteral("ref=3:bframes=2"),
                                                                     QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p")}, true},
        {"h264-444-10bit.mp4", color("gray", eightK) + x264 + QStringList{QStringLiteral("-pix_fmt"), QStringLiteral("yuv444p10le")}, false},
        {"hevc.mp4", color("gray", eightK) + x265 + QStringList{QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p")}, true},
        {"hevc-10bit.mp4", color("gray", eightK) + x265 + QStringList{QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p10le")}, true},
        {"two-streams.mp4", color("red", QStringLiteral("320x180")) + color("blue", eightK)
                                + QStringList{QStringLiteral("-map"), QStringLiteral("0"), QStringLiteral("-map"), QStringLiteral("1")}
                                + x264 + QStringList{QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p")}, true},
    };
    for (const auto& film : films) {
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-nostdin"), QStringLiteral("-loglevel"),
                                                           QStringLiteral("error"), QStringLiteral("-y")}
                                                   + film.options + QStringList{at(QLatin1String(film.name))});
        ASSERT_TRUE(ffmpeg.waitForFinished(300000) && ffmpeg.exitCode() == 0) << film.name;
    }
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(tools) + ':' + path);
    resetFfmpegLocationForTests();
    const QString budgetLog = at(QStringLiteral("budget.log"));
    qputenv("KOVA_DECODE_BUDGET_LOG", QFile::encodeName(budgetLog));
    for (const auto& film : films) {
        const QString source = at(QLatin1String(film.name));
        const QImage frame = image(renderVideoThumbnail(source, source, 200));
        EXPECT_EQ(!frame.isNull(), film.drawn) << film.name;
        // The budget's account: the probe's charge, then the grab's ("take - <bytes> <in use>").
        QList<qint64> charges;
        for (const QByteArray& line : readAll(budgetLog).split('\n'))
            if (line.startsWith("take "))
                charges << line.split(' ').value(2).toLongLong();
        QList<QByteArray> runs;
        for (const QByteArray& line : readAll(peaks).split('\n'))
            if (line.startsWith("peak "))
                runs << line;
        ASSERT_FALSE(runs.isEmpty()) << film.name;
        ASSERT_EQ(charges.size(), runs.size()) << film.name << " every ffmpeg is charged\n" << readAll(peaks).constData();
        for (int i = 0; i < runs.size(); ++i)
            EXPECT_LE(runs.at(i).split(' ').value(1).toLongLong() * 1024, charges.at(i))
                << film.name << ": " << runs.at(i).constData();
        if (QLatin1String(film.name) == QLatin1String("two-streams.mp4")) {
            EXPECT_EQ(frame.size(), QSize(200, 113)) << "the small stream";
            EXPECT_GT(qRed(frame.pixel(100, 56)), 200) << "drawn from the first stream, red";
            EXPECT_LT(qBlue(frame.pixel(100, 56)), 60);
        }
        QFile::remove(budgetLog);
        QFile::remove(peaks);
    }
    qunsetenv("KOVA_DECODE_BUDGET_LOG");
    qputenv("PATH", path);
    resetFfmpegLocationForTests();
}

// A poster beside the film that cannot be read leaves the film its own frame.
TEST_F(VideoThumbnailTest, AnUnreadablePosterLeavesTheFrame)
{
    ASSERT_TRUE(makeClip(at(QStringLiteral("films/clip.mp4")), QStringLiteral("320x180"), 2, h264()));
    file(QStringLiteral("films/clip.jpg"), "not a picture");
    QString error;
    const QByteArray bytes = videoThumbnail(at(QStringLiteral("films/clip.mp4")), QStringLiteral("k"), 160, &error);
    EXPECT_EQ(image(bytes).width(), 160) << error.toStdString();
}
