// What the engine learns of a source: ffmpeg's input description, read by table and from real
// clips, and the cache that keeps it per file.
#include "server/media/probe.h"
#include "server/media/transcode_engine.h"

#include <QDateTime>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include "media_fixtures.h"
#include "support/qt_gtest_print.h"
#include "support/temp_data_dir.h"

using namespace mediatest;

TEST(ProbeReport, StreamLinesTable)
{
    // A null audio or video leaves that stream out of the report. Full range follows from yuvj420p
    // or from mjpeg, whatever its format; the pc mark alone, as in the hevc row, does not set it.
    // Without video the report is not ok, yet the audio codec and the duration are still read.
    const struct {
        const char* video;
        const char* audio;
        bool ok;
        int width;
        int height;
        const char* videoCodec;
        const char* audioCodec;
        bool fullRange;
    } cases[] = {
        {"h264 (High), yuv420p(progressive), 1920x1080 [SAR 1:1 DAR 16:9], 25 fps", "aac (LC), 48000 Hz, stereo, fltp",
         true, 1920, 1080, "h264", "aac", false},
        {"mjpeg (Baseline), yuvj420p(pc, bt470bg/unknown/unknown), 640x360, 25 fps", nullptr, true, 640, 360, "mjpeg", "",
         true},
        {"mjpeg, yuv420p, 320x240", nullptr, true, 320, 240, "mjpeg", "", true},
        {"h264 (Main), yuvj420p(pc, progressive), 1280x720", nullptr, true, 1280, 720, "h264", "", true},
        {"hevc (Main), yuv420p(pc, progressive), 3840x2160", nullptr, true, 3840, 2160, "hevc", "", false},
        // Hexadecimal tags before the size: a single digit before "x" never matches.
        {"mpeg2video (Main) (mp2v / 0x7632706D), yuv420p(tv, top first), 720x576 [SAR 16:15 DAR 4:3]", nullptr, true,
         720, 576, "mpeg2video", "", false},
        {"h264 (High) ([27][0][0][0] / 0x001B), yuv420p(tv, bt709), 1920x1080", nullptr, true, 1920, 1080, "h264", "",
         false},
        {nullptr, "aac (LC), 44100 Hz, stereo", false, 0, 0, "", "aac", false},
    };
    for (const auto& c : cases) {
        // The same duration for every row: 1×3600 + 2×60 + 3.5 = 3723.5 seconds.
        const ProbeInfo info = parseProbeReport(QString::fromUtf8(probeReport(c.video, c.audio, "01:02:03.50")));
        // One row has no video line, so its audio line names it in failure messages.
        const QString label = QString::fromLatin1(c.video ? c.video : c.audio);
        EXPECT_EQ(info.ok, c.ok) << label.toStdString();
        EXPECT_EQ(info.hasVideo, c.ok) << label.toStdString();
        EXPECT_EQ(info.width, c.width) << label.toStdString();
        EXPECT_EQ(info.height, c.height) << label.toStdString();
        EXPECT_EQ(info.videoCodec, QLatin1String(c.videoCodec)) << label.toStdString();
        EXPECT_EQ(info.audioCodec, QLatin1String(c.audioCodec)) << label.toStdString();
        EXPECT_EQ(info.hasAudio, c.audio != nullptr) << label.toStdString();
        EXPECT_EQ(info.fullRange, c.fullRange) << label.toStdString();
        EXPECT_DOUBLE_EQ(info.durationSec, 3723.5) << label.toStdString();
    }
}

TEST(ProbeReport, TimesPrioritiesAndCompatibility)
{
    EXPECT_DOUBLE_EQ(parseHmsSeconds(QStringLiteral("01:02:03.50")), 3723.5);
    EXPECT_DOUBLE_EQ(parseHmsSeconds(QStringLiteral("00:01:30.000000")), 90);
    // Three parts are required; two give 0 instead of being read as minutes and seconds.
    EXPECT_DOUBLE_EQ(parseHmsSeconds(QStringLiteral("02:03")), 0);
    // A part that is no number counts as 0, so this is 1×60 + 2.
    EXPECT_DOUBLE_EQ(parseHmsSeconds(QStringLiteral("x:1:2")), 62);

    // Blanks around the word and letter case do not matter. 19 is the lowest priority a Linux
    // process can have.
    for (const char* idle : {"idle", " LOW ", "low"})
        EXPECT_EQ(niceValueFor(QLatin1String(idle)), 19) << idle;
    EXPECT_EQ(niceValueFor(QStringLiteral("Normal")), 0);
    // An empty or unknown word, "high" included, falls back to 10, so no setting raises ffmpeg
    // above the server's other work.
    for (const char* below : {"high", "", "belowNormal"})
        EXPECT_EQ(niceValueFor(QLatin1String(below)), 10) << below;

    ProbeInfo probe;
    probe.hasVideo = probe.ok = true;
    probe.videoCodec = QStringLiteral("h264");
    // A width slightly above the profile's 1280 still passes: 1288 does, 1290 does not. Sound must
    // be aac or absent, so mp3 fails even at a fitting size. An unknown size of 0x0 is not
    // compatible.
    const struct {
        int width;
        int height;
        const char* audio;
        const char* profile;
        bool compatible;
    } cases[] = {{1288, 720, nullptr, "720p", true}, {1290, 720, nullptr, "720p", false},
                 {1920, 1080, "aac", "4k", true},    {640, 360, "mp3", "480p", false},
                 {0, 0, nullptr, "480p", false}};
    for (const auto& c : cases) {
        probe.width = c.width;
        probe.height = c.height;
        probe.hasAudio = c.audio != nullptr;
        // A null pointer gives an empty string here, so the rows without sound need no case of
        // their own.
        probe.audioCodec = QLatin1String(c.audio);
        EXPECT_EQ(sourceCompatible(probe, QLatin1String(c.profile)), c.compatible) << c.width << "x" << c.height;
    }
}

TEST(ProbeReport, RealClipsThroughRealFfmpeg)
{
    TempDataDir data;
    resetFfmpegLocationForTests();
    // What is read is the matter here, not the priority: below normal beside a busy machine's
    // other programs, a probe can wait past its time limit for a turn at the processor.
    setMediaSettings({{QStringLiteral("processPriority"), QStringLiteral("normal")}});
    const QString dir = data.root() + QStringLiteral("/clips");
    ASSERT_TRUE(makeClip(dir + QStringLiteral("/a.mp4"), QStringLiteral("640x360"), 1, h264(), QStringLiteral("aac")));
    ASSERT_TRUE(makeClip(dir + QStringLiteral("/b.mkv"), QStringLiteral("320x240"), 1, hevc()));
    ASSERT_TRUE(makeClip(dir + QStringLiteral("/c.mov"), QStringLiteral("320x240"), 1, mjpeg()));
    // The suffix claims a video, so the failure expected below must come from the content.
    writeText(dir + QStringLiteral("/text.mkv"), "not a video");

    const ProbeInfo a = probeFile(dir + QStringLiteral("/a.mp4"));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.videoCodec, QStringLiteral("h264"));
    EXPECT_EQ(a.audioCodec, QStringLiteral("aac"));
    EXPECT_EQ(a.width, 640);
    EXPECT_EQ(a.height, 360);
    // Allows for the last frame and the audio padding, which can shift the length a little.
    EXPECT_NEAR(a.durationSec, 1.0, 0.1);
    const ProbeInfo b = probeFile(dir + QStringLiteral("/b.mkv"));
    EXPECT_EQ(b.videoCodec, QStringLiteral("hevc"));
    EXPECT_FALSE(b.hasAudio);
    EXPECT_TRUE(probeFile(dir + QStringLiteral("/c.mov")).fullRange);
    EXPECT_FALSE(probeFile(dir + QStringLiteral("/text.mkv")).ok);
    // An empty path gives a result that is not ok instead of an error to catch.
    EXPECT_FALSE(probeFile(QString()).ok);
}

TEST(ProbeReport, FfmpegChildTakesTheConfiguredNiceValueFromItsStart)
{
    TempDataDir data;
    setMediaSettings({{QStringLiteral("processPriority"), QStringLiteral("idle")}});
    FfmpegProcess process;
    // Has to come before start(): the priority is applied as the child begins, so the program runs
    // with it from its first instruction.
    process.prepare();
    // The command reads its own entry in /proc, where field 19 is the nice value. Children inherit
    // it, so it does not matter whether the shell or cut is the process read.
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("cut -d' ' -f19 /proc/self/stat")});
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.readAllStandardOutput().trimmed(), QByteArray("19"));
}

// The engine is used without starting its worker: storing and looking up probes needs no ffmpeg
// and no thread.
class ProbeCacheTest : public ::testing::Test {
protected:
    void SetUp() override { writeText(file_, "video bytes"); }
    // Offsets count from base_, not from the file's present time, so setMtime(3000) after
    // setMtime(2000) means three seconds and not five. The file must be open for setFileTime() to
    // work.
    void setMtime(qint64 offsetMs)
    {
        QFile f(file_);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(base_.addMSecs(offsetMs), QFileDevice::FileModificationTime));
    }
    // The width is what the tests read back to see that the stored entry, not an empty one, was
    // returned.
    ProbeInfo good() const
    {
        ProbeInfo info;
        info.ok = info.hasVideo = true;
        info.width = 640;
        return info;
    }

    TempDataDir data_;
    TranscodeEngine engine_;
    QString file_ = data_.root() + QStringLiteral("/v/movie.mkv");
    // A fixed whole second, so rounding by the file system cannot shift the differences under
    // test.
    QDateTime base_ = QDateTime::fromSecsSinceEpoch(1700000000);
};

TEST_F(ProbeCacheTest, EntryFollowsTheFilesTimeAndSize)
{
    // The time must be set before the store, because the entry remembers the file's time and size
    // at that moment.
    setMtime(0);
    engine_.storeProbe(file_, good());
    ProbeInfo out;
    ASSERT_TRUE(engine_.cachedProbe(data_.root() + QStringLiteral("/v/./movie.mkv"), &out)) << "one entry per clean path";
    EXPECT_EQ(out.width, 640);
    // Two seconds of difference still match and three do not.
    setMtime(2000);
    EXPECT_TRUE(engine_.cachedProbe(file_));
    setMtime(3000);
    EXPECT_FALSE(engine_.cachedProbe(file_));
    // A failed lookup does not throw the entry away: with the old time back, it matches again.
    setMtime(0);
    EXPECT_TRUE(engine_.cachedProbe(file_));
    // The time is put back afterwards, so just the size differs: 23 bytes against 11.
    writeText(file_, "video bytes, longer now");
    setMtime(0);
    EXPECT_FALSE(engine_.cachedProbe(file_));
    // Without the file there is no time or size to compare, so the lookup fails.
    QFile::remove(file_);
    EXPECT_FALSE(engine_.cachedProbe(file_));
}

TEST_F(ProbeCacheTest, CacheEmptiesWhenFullBeforeTheNextStore)
{
    // Before number 513 is stored the cache holds 0 to 512, which is 513 entries and over the
    // limit. It is then emptied as a whole, so even the newest, 512, is gone and 513 stands alone.
    for (int i = 0; i < 514; ++i) {
        const QString path = data_.root() + QStringLiteral("/many/%1.mkv").arg(i);
        writeText(path, "x");
        engine_.storeProbe(path, good());
    }
    EXPECT_TRUE(engine_.cachedProbe(data_.root() + QStringLiteral("/many/513.mkv")));
    EXPECT_FALSE(engine_.cachedProbe(data_.root() + QStringLiteral("/many/0.mkv")));
    EXPECT_FALSE(engine_.cachedProbe(data_.root() + QStringLiteral("/many/512.mkv")));
}

// The described video stream is named by its index in the file, with its profile and pixel
// format as ffmpeg prints them, so that a frame grab decodes that stream and is charged for it.
TEST(ProbeReport, TheVideoStreamItsProfileAndPixelFormat)
{
    // The first video stream is taken even when a later one is larger. The index is the one
    // printed in the file's numbering: 2 in the second row, though just two streams are listed.
    // The profile is the bracket right after the codec and may contain colons; in the last row the
    // bracket belongs to the pixel format, so the profile stays empty.
    const struct {
        const char* report;
        int stream;
        const char* profile;
        const char* format;
        int width;
    } cases[] = {
        {"  Stream #0:0[0x1](und): Video: h264 (High 4:4:4 Predictive) (avc1 / 0x31637661), none(progressive), "
         "320x180, 31949 kb/s\n  Stream #0:1[0x2](und): Video: hevc (Main 10) (hev1 / 0x31766568), "
         "yuv420p10le(tv, progressive), 8192x4608 [SAR 1:1 DAR 16:9], 2 fps\n",
         0, "High 4:4:4 Predictive", "none", 320},
        {"  Stream #0:0(eng): Audio: aac (LC), 48000 Hz, stereo, fltp\n"
         "  Stream #0:2: Video: mpeg4 (Simple Profile) (mp4v / 0x7634706D), yuv420p, 640x360 [SAR 1:1 DAR 16:9]\n",
         2, "Simple Profile", "yuv420p", 640},
        {"  Stream #0:0: Video: vp9, yuv420p(tv, bt709, progressive), 1920x1080, SAR 1:1 DAR 16:9\n", 0, "", "yuv420p", 1920},
    };
    for (const auto& c : cases) {
        // The duration line stands before the streams, in the order in which ffmpeg prints them.
        const ProbeInfo info = parseProbeReport(QStringLiteral("  Duration: 00:00:01.00, start: 0.000000\n")
                                                + QString::fromUtf8(c.report));
        EXPECT_EQ(info.videoStream, c.stream) << c.report;
        EXPECT_EQ(info.videoProfile, QLatin1String(c.profile)) << c.report;
        EXPECT_EQ(info.pixelFormat, QLatin1String(c.format)) << c.report;
        EXPECT_EQ(info.width, c.width) << c.report;
    }
}
