// The media service with its engine on a thread of its own: the answers before the engine
// exists, real ffmpeg runs from request to a playable stream, and a stop in the middle of a run.
#include "server/media/media_service.h"

#include <QDir>
#include <QJsonDocument>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "media_fixtures.h"
#include "support/log_capture.h"
#include "support/qt_gtest_print.h"
#include "support/temp_data_dir.h"

using namespace mediatest;

namespace {
// An upper limit, not a delay: the waits return as soon as their condition holds. It leaves real
// ffmpeg runs time on a busy machine.
constexpr int kWaitMs = 120000;

// An unknown id gives an empty object, whose status reads as an empty string and whose numbers
// read as 0. A wait on a job that is not there yet therefore keeps polling instead of failing.
QJsonObject jobIn(const MediaService& media, const QString& id)
{
    for (const QJsonValue& value : media.jobs()) {
        if (value.toObject().value(QStringLiteral("id")).toString() == id)
            return value.toObject();
    }
    return QJsonObject();
}

// Handles this thread's events between checks. The status must match exactly at the moment of a
// check, so wait for one that lasts, such as ready; a job that ends in another status uses up the
// whole kWaitMs before this returns false.
bool waitStatus(const MediaService& media, const QString& id, const char* status)
{
    return QTest::qWaitFor([&] { return jobIn(media, id).value(QStringLiteral("status")).toString() == QLatin1String(status); },
                           kWaitMs);
}

// The playlist's total duration as ffprobe reads it.
double probedDuration(const QString& playlist)
{
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                              QStringLiteral("format=duration"), QStringLiteral("-of"),
                                              QStringLiteral("default=nw=1:nk=1"), playlist});
    // waitForFinished() is also false when ffprobe could not be started. The -1 lies outside the
    // callers' tolerances, so a failed probe fails their comparison.
    if (!ffprobe.waitForFinished(60000) || ffprobe.exitCode() != 0)
        return -1;
    return ffprobe.readAllStandardOutput().trimmed().toDouble();
}
} // namespace

// The service is held by pointer so that a test can destroy it and build another over the same
// data folder, which plays the part of a server restart.
class MediaServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Settings and the ffmpeg location are put in order before the service is built. Tests
        // that need a fake ffmpeg create it in their body, before they start the worker.
        setMediaSettings();
        resetFfmpegLocationForTests();
        media_ = std::make_unique<MediaService>();
    }
    // Ends the service while the data folder, and any settings in it, still exist.
    void TearDown() override { media_.reset(); }

    QString clip(const QString& name, double seconds)
    {
        const QString path = mediaDir() + QLatin1Char('/') + name;
        // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in
        // a function that returns a string.
        EXPECT_TRUE(makeClip(path, QStringLiteral("320x180"), seconds, mpeg4(), QStringLiteral("aac")));
        return path;
    }

    TempDataDir data_;
    std::unique_ptr<MediaService> media_;
};

TEST_F(MediaServiceTest, BeforeTheWorkerStartsTheAnswersAreFixed)
{
    // The whole object is compared, so without an engine the status must hold these three keys and
    // no more.
    EXPECT_EQ(media_->status(), (QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("videoCount"), 0},
                                             {QStringLiteral("transcodeQueue"), 0}}));
    // A request is turned down with an error code rather than kept for later.
    EXPECT_EQ(media_->enqueue(QStringLiteral("/media/a.mkv"), QStringLiteral("/x/a.mkv"), QStringLiteral("720p"))
                  .value(QStringLiteral("error"))
                  .toString(),
              QStringLiteral("not_ready"));
    // Play answers need no engine: they fall back to the raw file. The path is percent-encoded as
    // UTF-8, slashes included, so Ä becomes %C3%84 and the blank %20.
    const QJsonObject play = media_->playInfo(QStringLiteral("/media/Filme/Ä b.mkv"), QString(), QStringLiteral("auto"));
    EXPECT_EQ(play.value(QStringLiteral("url")).toString(),
              QStringLiteral("/api/files/raw?path=%2Fmedia%2FFilme%2F%C3%84%20b.mkv"));
    EXPECT_EQ(play.value(QStringLiteral("status")).toString(), QStringLiteral("original"));
    EXPECT_TRUE(media_->jobs().isEmpty());
    EXPECT_FALSE(media_->pauseJob(QStringLiteral("x")));
    EXPECT_TRUE(media_->hlsFilePath(QStringLiteral("x"), QStringLiteral("index.m3u8")).isEmpty());
    media_->setEnabled(true); // nothing to post to
}

TEST_F(MediaServiceTest, StartingTwiceMakesOneEngineAndLogsFfmpegTwice)
{
    // Must exist before the first start, or that start's lines would be missed in the counts.
    LogCapture log;
    media_->startTranscodeWorker();
    TranscodeEngine* engine = media_->engine();
    media_->startTranscodeWorker();
    EXPECT_EQ(media_->engine(), engine);
    // The ffmpeg line is written on both calls, the worker line just on the call that makes the
    // engine: 2 against 1.
    EXPECT_EQ(log.text().count(QStringLiteral("Media / transcode: ffmpeg ")), 2);
    EXPECT_EQ(log.text().count(QStringLiteral("Media transcode worker started")), 1);
    // The engine fills in its readiness on its own thread, possibly after the start call has
    // returned, so this has to poll.
    EXPECT_TRUE(QTest::qWaitFor([&] { return media_->status().value(QStringLiteral("ffmpegReady")).toBool(); }, kWaitMs));
}

TEST_F(MediaServiceTest, RealTranscodeBecomesAPlayableStreamAndResumesAfterItsKeptSegments)
{
    // Six seconds give at least three segments, enough to cut back to one and still leave work for
    // the resumed run.
    const QString source = clip(QStringLiteral("Films/a.avi"), 6);
    media_->startTranscodeWorker();
    media_->setEnabled(true);
    // "480" and "480p" name the same profile: the play request below asks for "480p" and gets this
    // job's stream.
    const QJsonObject reply = media_->enqueue(QStringLiteral("/media/Films/a.avi"), source, QStringLiteral("480"));
    ASSERT_TRUE(reply.value(QStringLiteral("ok")).toBool()) << QJsonDocument(reply).toJson().constData();
    const QString id = reply.value(QStringLiteral("id")).toString();
    ASSERT_TRUE(waitStatus(*media_, id, "ready"));
    const QString playlist = media_->hlsFilePath(id, QStringLiteral("index.m3u8"));
    ASSERT_FALSE(playlist.isEmpty());
    EXPECT_NEAR(probedDuration(playlist), 6.0, 0.5);
    const QJsonObject play = media_->playInfo(QStringLiteral("/media/Films/a.avi"), source, QStringLiteral("480p"));
    EXPECT_EQ(play.value(QStringLiteral("url")).toString(), QStringLiteral("/api/media/hls/%1/index.m3u8").arg(id));
    EXPECT_EQ(play.value(QStringLiteral("qualities")).toArray(), QJsonArray{QStringLiteral("480p")});

    // Cut the output back to its first segment as a stop in the middle would leave it.
    media_.reset();
    // The service is gone by now, so nothing writes to these files while the test edits them.
    const QString dir = jobDirFor(id);
    QList<HlsSegment> kept = readSegmentsJson(dir);
    ASSERT_GE(kept.size(), 3);
    // Just the recorded list is cut; the test does not delete the later .ts files. The resume has
    // to go by the list, not by what lies in the folder.
    kept = kept.mid(0, 1);
    writeSegmentsJson(dir, kept);
    QFile jobs(transcodeCacheDir() + QStringLiteral("/jobs.json"));
    ASSERT_TRUE(jobs.open(QIODevice::ReadOnly));
    QByteArray text = jobs.readAll();
    jobs.close();
    // Matches the compact JSON byte for byte. With a blank after the colon nothing would be
    // replaced, the job would stay ready and no resume would be tested.
    text.replace("\"status\":\"ready\"", "\"status\":\"running\"");
    writeText(jobs.fileName(), text);

    media_ = std::make_unique<MediaService>();
    media_->startTranscodeWorker();
    media_->setEnabled(true);
    ASSERT_TRUE(waitStatus(*media_, id, "ready"));
    const QByteArray index = readAll(dir + QStringLiteral("/index.m3u8"));
    // The resumed run is a new encoder start, so the playlist needs one discontinuity mark at the
    // seam. The tag has to stand directly before the entry of the first new segment.
    EXPECT_EQ(index.count("#EXT-X-DISCONTINUITY"), 1);
    EXPECT_TRUE(index.contains("#EXT-X-DISCONTINUITY\n#EXTINF:")) << index.constData();
    EXPECT_TRUE(index.contains("seg00001.ts"));
    // Kept part and new part together must make the full length again. A run that began at zero
    // would exceed it by the length of the kept segment.
    EXPECT_NEAR(probedDuration(dir + QStringLiteral("/index.m3u8")), 6.0, 0.6);
}

TEST_F(MediaServiceTest, AStopInTheMiddleOfARunLeavesAnAutoResumingPause)
{
    FakeFfmpeg fake;
    fake.setProbeReport(probeReport("mpeg4, yuv420p, 640x360", nullptr, "00:00:10.00"));
    // One segment and then a hang hold the run at a fixed middle point, so it cannot finish before
    // the stop.
    fake.setSegments(1);
    fake.setHang(true);
    const QString source = data_.root() + QStringLiteral("/src/a.mkv");
    writeText(source, "video");
    media_->startTranscodeWorker();
    media_->setEnabled(true);
    const QString id = media_->enqueue(QStringLiteral("/src/a.mkv"), source, QStringLiteral("720p")).value(QStringLiteral("id")).toString();
    // Waits until the first segment is counted. A stop before that would leave nothing to keep,
    // and the start number checked at the end would not be 1.
    ASSERT_TRUE(QTest::qWaitFor([&] { return jobIn(*media_, id).value(QStringLiteral("doneSec")).toDouble() >= 2; }, kWaitMs));
    EXPECT_TRUE(media_->pauseJob(QStringLiteral("no-such-job")) == false);
    // The job file is read right after this, so the destructor must have ended the run and saved
    // the state before it returns.
    media_.reset();
    const QJsonObject saved = QJsonDocument::fromJson(readAll(transcodeCacheDir() + QStringLiteral("/jobs.json")))
                                  .object()
                                  .value(QStringLiteral("jobs"))
                                  .toArray()
                                  .first()
                                  .toObject();
    // Saved as paused, not running. The autoResume flag sets it apart from a pause by the user,
    // which is stored without it.
    EXPECT_EQ(saved.value(QStringLiteral("status")).toString(), QStringLiteral("paused"));
    EXPECT_TRUE(saved.value(QStringLiteral("autoResume")).toBool());

    // Has to come before the second service starts, or the resumed run would hang as well.
    fake.setHang(false);
    media_ = std::make_unique<MediaService>();
    media_->startTranscodeWorker();
    media_->setEnabled(true);
    ASSERT_TRUE(waitStatus(*media_, id, "ready"));
    // Segment 0 is kept, so output goes on at number 1. The blank after the 1 keeps numbers such
    // as 10 from matching.
    EXPECT_TRUE(fake.runs().last().contains(QStringLiteral("-start_number 1 ")));
}

TEST_F(MediaServiceTest, AUserPauseSurvivesSwitchingTheServiceOffAndOn)
{
    FakeFfmpeg fake;
    fake.setProbeReport(probeReport("mpeg4, yuv420p, 640x360", nullptr, "00:00:10.00"));
    const QString source = data_.root() + QStringLiteral("/src/b.mkv");
    writeText(source, "video");
    media_->startTranscodeWorker();
    const QString id = media_->enqueue(QStringLiteral("/src/b.mkv"), source, QStringLiteral("720p")).value(QStringLiteral("id")).toString();
    ASSERT_TRUE(media_->pauseJob(id));
    // This flag is what separates a pause by the user from one caused by a stop, and so what must
    // hold the job back when the service is switched on again.
    EXPECT_FALSE(jobIn(*media_, id).value(QStringLiteral("autoResume")).toBool());
    media_->setEnabled(false);
    media_->setEnabled(true);
    // A wrong resume would come from the engine's thread a little later. With no event to wait for
    // when nothing should happen, the test allows it a fixed time.
    QTest::qWait(300);
    EXPECT_EQ(jobIn(*media_, id).value(QStringLiteral("status")).toString(), QStringLiteral("paused"));
}
