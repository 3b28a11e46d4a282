// Play answers and the engine's views: explicit and automatic qualities, the recode of old
// full-range output, HLS file resolution and the status counters.
#include "server/media/transcode_engine.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTest>

#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "support/qt_gtest_print.h"
#include "support/temp_data_dir.h"

using namespace mediatest;

namespace {
// Sixteen hexadecimal digits padded with zeros, an underscore and the profile: hexId(10, "720p")
// is "000000000000000a_720p". Tests can thus name a job's folder without asking the engine.
QString hexId(int n, const char* profile)
{
    return QStringLiteral("%1_%2").arg(n, 16, 16, QLatin1Char('0')).arg(QLatin1String(profile));
}
} // namespace

// The engine is a plain member here, called directly and without the service around it. It is
// declared last and so destroyed first, while the fake ffmpeg and the data folder still exist.
class PlayInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setMediaSettings();
        fake_.setProbeReport(probeReport("hevc (Main), yuv420p(tv), 1920x1080", "aac (LC)", "00:00:30.00"));
        // The source needs to be a real file, since a play request for an absent one gets a
        // different answer. Its content does not matter: size, codecs and length come from the
        // fake's report.
        file_ = data_.root() + QStringLiteral("/storage/media/Film.mkv");
        writeText(file_, "video");
    }
    // A record as jobs.json holds it. The absolute path is read from file_ at the time of the
    // call, so a test with another source must change file_ first. A higher n also means a later
    // updatedAt.
    QJsonObject job(int n, const char* profile, const char* status, const QString& path = QStringLiteral("/media/Film.mkv"))
    {
        return QJsonObject{{QStringLiteral("id"), hexId(n, profile)}, {QStringLiteral("path"), path},
                           {QStringLiteral("absPath"), file_}, {QStringLiteral("quality"), QLatin1String(profile)},
                           {QStringLiteral("status"), QLatin1String(status)}, {QStringLiteral("progress"), 0.25},
                           {QStringLiteral("updatedAt"), n}};
    }
    // The file must be in place before startWorker(), which reads the saved jobs. Call this once,
    // at the start of a test.
    void load(const QJsonArray& jobs)
    {
        writeText(transcodeCacheDir() + QStringLiteral("/jobs.json"),
                  QJsonDocument(QJsonObject{{QStringLiteral("jobs"), jobs}}).toJson());
        engine_.startWorker();
    }
    // Writes what a run would leave: a playlist and, unless told otherwise, the first segment.
    // Pass false to see whether an answer depends on that segment.
    void output(int n, const char* profile, bool firstSegment = true)
    {
        writeText(jobDirFor(hexId(n, profile)) + QStringLiteral("/index.m3u8"), "#EXTM3U\n");
        if (firstSegment)
            writeText(jobDirFor(hexId(n, profile)) + QStringLiteral("/seg00000.ts"), "ts");
    }
    QJsonObject play(const char* quality, const QString& path = QStringLiteral("/media/Film.mkv"))
    {
        return engine_.playInfo(path, file_, QLatin1String(quality));
    }
    // Searches a snapshot, so the result does not follow later changes; call it again to see them.
    // An unknown id gives a default job, which matches none of the statuses waited for.
    TranscodeJob stored(const QString& id) const
    {
        for (const TranscodeJob& j : engine_.jobsSnapshot())
            if (j.id == id)
                return j;
        return TranscodeJob();
    }

    TempDataDir data_;
    FakeFfmpeg fake_;
    QString file_;
    TranscodeEngine engine_;
};

TEST_F(PlayInfoTest, ExplicitQualities)
{
    load({job(1, "720p", "ready")});
    // Playlist without a segment: a job marked ready is offered all the same, unlike the running
    // one further down.
    output(1, "720p", false);

    // "source" asks for the file itself, yet the answer still lists the qualities that could be
    // chosen instead.
    const QJsonObject original = play("source");
    EXPECT_EQ(original.value(QStringLiteral("status")).toString(), QStringLiteral("original"));
    EXPECT_EQ(original.value(QStringLiteral("url")).toString(), QStringLiteral("/api/files/raw?path=%2Fmedia%2FFilm.mkv"));
    EXPECT_EQ(original.value(QStringLiteral("qualities")).toArray(), QJsonArray{QStringLiteral("720p")});

    // "720" is accepted for "720p", and the URL is built from the job's id.
    const QJsonObject hls = play("720");
    EXPECT_EQ(hls.value(QStringLiteral("url")).toString(), QStringLiteral("/api/media/hls/%1/index.m3u8").arg(hexId(1, "720p")));
    EXPECT_EQ(hls.value(QStringLiteral("mime")).toString(), QStringLiteral("application/vnd.apple.mpegurl"));
    EXPECT_EQ(hls.value(QStringLiteral("status")).toString(), QStringLiteral("ready"));

    // A running 1080p job without its first segment is not among the qualities yet.
    engine_.setEnabled(true);
    // No segment and a hang keep the job running with nothing to play for as long as the test
    // needs.
    fake_.setSegments(0);
    fake_.setHang(true);
    const QString running = engine_.enqueue(QStringLiteral("/media/Film.mkv"), file_, QStringLiteral("1080p")).value(QStringLiteral("id")).toString();
    // Waits for the child's pid as well as the status, so the next answer is taken while a run is
    // really under way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake_.pid() > 0 && stored(running).status == QLatin1String("running"); }, 30000));
    const QJsonObject notYet = play("1080p");
    // The fallback flag says that the quality asked for cannot be played yet; the URL is the
    // original's, so the player still has something to show.
    EXPECT_TRUE(notYet.value(QStringLiteral("fallback")).toBool());
    EXPECT_EQ(notYet.value(QStringLiteral("url")).toString(), original.value(QStringLiteral("url")).toString());
    fake_.setHang(false);

    // The source file passed along is the same one; just the letter case of the media path
    // differs. Jobs are therefore matched by that path, not by the file on disk.
    EXPECT_TRUE(play("720p", QStringLiteral("/media/film.mkv")).value(QStringLiteral("qualities")).toArray().isEmpty())
        << "paths differing in letter case are other files here";
    EXPECT_FALSE(engine_.playInfo(QStringLiteral("/media/Film.mkv"), data_.root() + QStringLiteral("/x.mkv"), QStringLiteral("720p"))
                     .contains(QStringLiteral("fallback")))
        << "a missing source plays the original";
}

TEST_F(PlayInfoTest, AutoProbesAndAsksForTheAutomaticProfile)
{
    engine_.startWorker();
    engine_.setEnabled(true);
    fake_.setSegments(0);
    fake_.setHang(true);
    // The first request probes the source and already reports its length and width, but no job
    // exists yet. It therefore plays the original without a fallback flag.
    const QJsonObject first = play("auto");
    EXPECT_FALSE(first.contains(QStringLiteral("fallback")));
    EXPECT_EQ(first.value(QStringLiteral("durationSec")).toDouble(), 30);
    EXPECT_EQ(first.value(QStringLiteral("sourceWidth")).toInt(), 1920);
    // The job turns up after the answer, while events are handled, so it has to be waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine_.jobsSnapshot().size() == 1; }, 30000));
    const QString id = engine_.jobsSnapshot().first().id;
    // For this 1920x1080 hevc source the automatic choice is 720p.
    EXPECT_TRUE(id.endsWith(QLatin1String("_720p")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stored(id).status == QLatin1String("running"); }, 30000));
    const QJsonObject second = play("auto");
    // Now there is a job to wait for, so the same request carries its id and status and marks the
    // original as a stand-by.
    EXPECT_TRUE(second.value(QStringLiteral("fallback")).toBool());
    EXPECT_EQ(second.value(QStringLiteral("jobId")).toString(), id);
    EXPECT_EQ(second.value(QStringLiteral("status")).toString(), QStringLiteral("running"));
    fake_.setHang(false);

    fake_.setProbeReport(probeReport("h264 (High), yuv420p, 640x360", "aac (LC)"));
    // A new path, so the probe kept for the first film cannot answer for it. The report is h264
    // with aac at 640x360, which a player takes as it is.
    const QString small = data_.root() + QStringLiteral("/storage/media/small.mp4");
    writeText(small, "other video");
    const QJsonObject skipped = engine_.playInfo(QStringLiteral("/media/small.mp4"), small, QStringLiteral("auto"));
    EXPECT_EQ(skipped.value(QStringLiteral("status")).toString(), QStringLiteral("skipped"));
    EXPECT_EQ(skipped.value(QStringLiteral("reason")).toString(), QStringLiteral("source_compatible"));
    // A job asked for by mistake would turn up only once events are handled. Without this the loop
    // below would look too early and prove nothing.
    QCoreApplication::processEvents();
    for (const TranscodeJob& j : engine_.jobsSnapshot())
        EXPECT_NE(j.absPath, small) << "nothing is requested for a compatible source";
}

TEST_F(PlayInfoTest, OldFullRangeOutputIsRecodedOnce)
{
    const QString mov = data_.root() + QStringLiteral("/storage/media/clip.mov");
    writeText(mov, "camera clip");
    // Set before job() is called inside load(), which copies file_ into the record.
    file_ = mov;
    // yuvj420p with pc marks full-range video, which is what makes the finished output count as
    // old.
    fake_.setProbeReport(probeReport("mjpeg (Baseline), yuvj420p(pc, bt470bg/unknown/unknown), 640x480"));
    load({job(1, "720p", "ready", QStringLiteral("/media/clip.mov"))});
    // Playlist and first segment are both there, so the output would be playable if the source's
    // range did not rule it out.
    output(1, "720p");
    // The request itself sends the job back to the queue, and restart tells the next run not to
    // build on the old segments. The second request finds no finished output, so it answers with
    // the original and does not report a recode again.
    const QJsonObject recode = play("720p", QStringLiteral("/media/clip.mov"));
    EXPECT_EQ(recode.value(QStringLiteral("status")).toString(), QStringLiteral("recode"));
    EXPECT_FALSE(recode.value(QStringLiteral("playable")).toBool());
    EXPECT_TRUE(recode.value(QStringLiteral("fallback")).toBool());
    const TranscodeJob queued = stored(hexId(1, "720p"));
    EXPECT_EQ(queued.status, QStringLiteral("queued"));
    EXPECT_TRUE(queued.restart);
    EXPECT_EQ(play("720p", QStringLiteral("/media/clip.mov")).value(QStringLiteral("status")).toString(), QStringLiteral("original"))
        << "queued again: no longer among the qualities";
}

TEST_F(PlayInfoTest, HlsFilesResolveOnlyInsideAnExistingJob)
{
    load({job(1, "720p", "ready")});
    output(1, "720p");
    const QString dir = jobDirFor(hexId(1, "720p"));
    writeText(dir + QStringLiteral("/seg00003.ts"), "ts");
    writeText(dir + QStringLiteral("/part.m3u8"), "x");
    writeText(dir + QStringLiteral("/segments.json"), "{}");
    writeText(data_.root() + QStringLiteral("/secret.txt"), "secret");
    // The name has the right form, so nothing but resolving the link shows that the file lies
    // outside the job's folder.
    ASSERT_TRUE(QFile::link(data_.root() + QStringLiteral("/secret.txt"), dir + QStringLiteral("/seg00009.ts")));

    // The result is a canonical path, so the expected one is resolved as well; the temporary
    // folder may itself be reached through a link.
    EXPECT_EQ(engine_.hlsFilePath(hexId(1, "720p"), QStringLiteral("index.m3u8")), QFileInfo(dir + QStringLiteral("/index.m3u8")).canonicalFilePath());
    // Segments 1 and 2 do not exist. A request is judged by its own file, not by a complete row.
    EXPECT_FALSE(engine_.hlsFilePath(hexId(1, "720p"), QStringLiteral("seg00003.ts")).isEmpty());
    // The first three fail by name: another playlist, the engine's own record and a segment number
    // without five digits. seg00009.ts fails by its target, and seg00004.ts was never written.
    for (const char* name : {"part.m3u8", "segments.json", "seg1.ts", "seg00009.ts", "seg00004.ts"})
        EXPECT_TRUE(engine_.hlsFilePath(hexId(1, "720p"), QLatin1String(name)).isEmpty()) << name;
    // Ids are matched with letter case. This one has no letters among its digits, so just the p of
    // the profile changes.
    EXPECT_TRUE(engine_.hlsFilePath(hexId(1, "720p").toUpper(), QStringLiteral("index.m3u8")).isEmpty());
    EXPECT_TRUE(engine_.hlsFilePath(hexId(2, "720p"), QStringLiteral("index.m3u8")).isEmpty());
    // The job was served a moment ago, so the empty answer after this comes from the deletion.
    ASSERT_TRUE(engine_.deleteJob(hexId(1, "720p")));
    EXPECT_TRUE(engine_.hlsFilePath(hexId(1, "720p"), QStringLiteral("index.m3u8")).isEmpty());
}

TEST_F(PlayInfoTest, StatusCountsEveryJobAndListsThirty)
{
    // Jobs 1 to 5 are queued, 6 to 20 ready and 21 to 45 paused, which makes 5 + 15 + 25 = 45.
    // More than thirty are needed to show that the list is cut while the counters are not.
    QJsonArray jobs;
    for (int i = 1; i <= 45; ++i)
        jobs.append(job(i, "720p", i <= 5 ? "queued" : (i <= 20 ? "ready" : "paused")));
    load(jobs);
    const QJsonObject status = engine_.statusJson();
    EXPECT_EQ(status.value(QStringLiteral("jobCount")).toInt(), 45);
    EXPECT_EQ(status.value(QStringLiteral("jobs")).toArray().size(), 30);
    EXPECT_EQ(status.value(QStringLiteral("queued")).toInt(), 5);
    EXPECT_EQ(status.value(QStringLiteral("transcodeQueue")).toInt(), 5);
    // No output was written for these jobs, so the counter goes by the recorded status and not by
    // files on disk.
    EXPECT_EQ(status.value(QStringLiteral("ready")).toInt(), 15);
    EXPECT_EQ(status.value(QStringLiteral("paused")).toInt(), 25);
    EXPECT_EQ(status.value(QStringLiteral("ffmpegPath")).toString(), fake_.path());
    EXPECT_TRUE(status.value(QStringLiteral("ffmpegReady")).toBool());
    EXPECT_EQ(status.value(QStringLiteral("processPriority")).toString(), QStringLiteral("belowNormal"));
    // Pins the number of keys: a field added to or taken from the status must be changed here too.
    EXPECT_EQ(status.size(), 14);
    // The full list has no limit of thirty, and a filter can narrow it to the jobs it accepts.
    EXPECT_EQ(engine_.jobsJson().size(), 45);
    EXPECT_EQ(engine_.jobsJson([](const TranscodeJob& j) { return j.status == QLatin1String("queued"); }).size(), 5);
}
