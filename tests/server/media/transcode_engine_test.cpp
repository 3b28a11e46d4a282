// The transcoding engine on the test's thread with a stand-in ffmpeg: requests and their
// state rules, the job list on disk, the ffmpeg command line, and the outcome of runs.
#include "server/media/transcode_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

#include "media_fixtures.h"
#include "support/log_capture.h"
#include "support/small_tmpfs.h"
#include "support/qt_gtest_print.h"
#include "support/scoped_env.h"
#include "support/temp_data_dir.h"

using namespace mediatest;

namespace {
// Upper bound in milliseconds for one wait on the event loop. QTest::qWaitFor() returns as soon as
// its condition holds, so a passing test does not spend this time; it only limits how long a
// broken one hangs.
constexpr int kWaitMs = 30000;

// Builds one record in the shape jobs.json stores. The quality is cut from the id behind its first
// underscore, so "0000000000000001_720p" gives "720p" and the two cannot disagree. Fields such as
// owner or failedAtSec are left out, so loading has to cope without them; a test that needs one
// inserts it.
QJsonObject seededJob(const QString& id, const QString& status, const QString& absPath)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("path"), QStringLiteral("/media/") + QFileInfo(absPath).fileName()},
                       {QStringLiteral("absPath"), absPath},
                       {QStringLiteral("quality"), id.section(QLatin1Char('_'), 1)},
                       {QStringLiteral("status"), status}};
}

// Makes an id of the shape the engine takes for a job folder: 16 lower-case hex digits padded with
// zeros, an underscore, the profile. hexId(10) gives "000000000000000a_720p", and hexId(999) ends
// in 3e7 before the underscore.
QString hexId(int n, const char* profile = "720p")
{
    return QStringLiteral("%1_%2").arg(n, 16, 16, QLatin1Char('0')).arg(QLatin1String(profile));
}
} // namespace

// Gives each test an engine with its own data directory and a fake ffmpeg. The engine is neither
// started nor enabled here, so requests stay queued and the state rules can be checked without a
// process. The engine lives on the test's thread: what it does through timers, process signals or
// posted calls goes on only while the test runs the event loop, hence the waits through qWaitFor()
// and processEvents().
class TranscodeEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setMediaSettings();
        // The default source is 10 seconds long and has no sound. TranscodeRunTest replaces this
        // report, because a silent source makes the early run's guess wrong.
        fake_.setProbeReport(probeReport("mpeg4 (Simple Profile), yuv420p, 640x360", nullptr, "00:00:10.00"));
    }

    // Writes a source file below the data root but outside the media library, so a library scan
    // does not meet it. Calling it again with the same name rewrites the file.
    QString source(const QString& name, const QByteArray& bytes = "video")
    {
        const QString path = data_.root() + QStringLiteral("/src/") + name;
        writeText(path, bytes);
        return path;
    }
    // Replaces the whole job list on disk. The engine reads it in startWorker(), so seeding has an
    // effect only when that call follows.
    void seed(const QJsonArray& jobs)
    {
        QDir().mkpath(transcodeCacheDir());
        writeText(transcodeCacheDir() + QStringLiteral("/jobs.json"),
                  QJsonDocument(QJsonObject{{QStringLiteral("jobs"), jobs}}).toJson());
    }
    // Returns a copy taken from a fresh snapshot, so it does not follow later changes and a wait
    // has to call this again. An id that is not in the list gives a default record; the tests read
    // its empty id as "dropped".
    TranscodeJob job(const QString& id) const
    {
        for (const TranscodeJob& j : engine_.jobsSnapshot()) {
            if (j.id == id)
                return j;
        }
        return TranscodeJob();
    }
    // Runs the event loop until the job has the status, or returns false after kWaitMs. It returns
    // at once when the status already holds, so on a retry the job must have left its old status
    // first. A status that comes and goes between two checks can be missed.
    bool waitStatus(const QString& id, const char* status)
    {
        return QTest::qWaitFor([&] { return job(id).status == QLatin1String(status); }, kWaitMs);
    }
    // Reads the list from disk rather than from the engine, which shows what a restart would find.
    // Text that does not parse comes back as an empty array, so a size check also catches a broken
    // file.
    QJsonArray savedJobs() const
    {
        return QJsonDocument::fromJson(readAll(transcodeCacheDir() + QStringLiteral("/jobs.json")))
            .object()
            .value(QStringLiteral("jobs"))
            .toArray();
    }
    // Queues a file under the path a member would see, "/media/" and the bare file name, with no
    // owner. A refusal is recorded as a test failure but does not stop the test; the id returned
    // is then whatever the reply holds, empty if it has none.
    QString enqueue(const QString& absPath, const char* quality = "720p")
    {
        const QJsonObject reply = engine_.enqueue(QStringLiteral("/media/") + QFileInfo(absPath).fileName(), absPath,
                                                  QLatin1String(quality));
        EXPECT_TRUE(reply.value(QStringLiteral("ok")).toBool()) << QJsonDocument(reply).toJson().constData();
        return reply.value(QStringLiteral("id")).toString();
    }
    QString dirOf(const QString& id) const { return jobDirFor(id); }

    // Members are destroyed in reverse order: the engine goes first, while the fake ffmpeg and the
    // data directory it works with still exist. Keep engine_ last.
    TempDataDir data_;
    FakeFfmpeg fake_;
    TranscodeEngine engine_;
};

// The rows pin the order of the checks. A bad quality is reported although the path does not exist
// either, so quality comes before the file; a directory counts as not found; only an existing file
// is judged on being a video.
TEST_F(TranscodeEngineTest, EnqueueRefusesBadRequestsInOrder)
{
    const QString text = source(QStringLiteral("notes.txt"));
    const struct {
        QString absPath;
        const char* quality;
        const char* error;
    } cases[] = {
        {QStringLiteral("/nowhere/a.mkv"), "auto", "quality_required"},
        {QStringLiteral("/nowhere/a.mkv"), "source", "quality_required"},
        {QStringLiteral("/nowhere/a.mkv"), "original", "quality_required"},
        {QStringLiteral("/nowhere/a.mkv"), "720p", "not_found"},
        {data_.root() + QStringLiteral("/src"), "720p", "not_found"},
        {text, "720p", "not_video"},
    };
    for (const auto& c : cases) {
        const QJsonObject reply = engine_.enqueue(QStringLiteral("/media/x"), c.absPath, QLatin1String(c.quality));
        // The default of true makes a reply without an "ok" field fail here instead of passing for
        // a refusal.
        EXPECT_FALSE(reply.value(QStringLiteral("ok")).toBool(true));
        EXPECT_EQ(reply.value(QStringLiteral("error")).toString(), QLatin1String(c.error)) << c.quality;
    }
    // A refused request must leave no record behind, not even a failed one.
    EXPECT_TRUE(engine_.jobsSnapshot().isEmpty());
}

TEST_F(TranscodeEngineTest, SameRequestIsOneJobAndARewrittenSourceANewOneAtTheFront)
{
    const QString file = source(QStringLiteral("a.mkv"));
    const QString first = enqueue(file);
    // The id follows from the request, so asking again finds the queued job instead of adding a
    // second one for the same output.
    EXPECT_EQ(enqueue(file), first);
    ASSERT_EQ(engine_.jobsSnapshot().size(), 1);
    EXPECT_EQ(savedJobs().size(), 1);

    // The size goes from 5 to 26 bytes, so the change can be seen even if both writes fall within
    // one tick of the file clock.
    writeText(file, "rewritten with other bytes");
    const QString second = enqueue(file);
    EXPECT_NE(second, first);
    ASSERT_EQ(engine_.jobsSnapshot().size(), 2);
    // New jobs go to the front, which leaves the oldest request at the end, where the limit on the
    // list takes records away.
    EXPECT_EQ(engine_.jobsSnapshot().first().id, second);
    const TranscodeJob stored = job(second);
    EXPECT_EQ(stored.status, QStringLiteral("queued"));
    EXPECT_EQ(stored.sourceSize, QFileInfo(file).size());
    EXPECT_EQ(stored.createdAt, stored.updatedAt);
}

// Both members ask for the same "/home/a.mkv", so the id cannot rest on that path alone. A shared
// job would hand one member the film of the other, so the second record must also point at bob's
// own file.
TEST_F(TranscodeEngineTest, HomeSourcesOfTwoUsersNeverShareAJob)
{
    const QString alice = data_.root() + QStringLiteral("/storage/homes/alice/a.mkv");
    const QString bob = data_.root() + QStringLiteral("/storage/homes/bob/a.mkv");
    writeText(alice, "same");
    writeText(bob, "same");
    QFile(bob).setFileTime(QFileInfo(alice).lastModified(), QFileDevice::FileModificationTime);
    const QString a = engine_.enqueue(QStringLiteral("/home/a.mkv"), alice, QStringLiteral("720p")).value(QStringLiteral("id")).toString();
    const QString b = engine_.enqueue(QStringLiteral("/home/a.mkv"), bob, QStringLiteral("720p")).value(QStringLiteral("id")).toString();
    EXPECT_NE(a, b);
    EXPECT_EQ(job(b).absPath, bob);
}

TEST_F(TranscodeEngineTest, TheListKeepsTwoHundredFiftyJobsAndADroppedOneTakesItsFolder)
{
    const QString oldest = enqueue(source(QStringLiteral("0.mkv")));
    // Nothing runs in this test, so the job's output folder is made by hand to have something that
    // must go with the record.
    QDir().mkpath(dirOf(oldest));
    writeText(dirOf(oldest) + QStringLiteral("/seg00000.ts"), "x");
    engine_.deleteJob(QString()); // no-op
    // Ready or not, the last record goes.
    for (int i = 1; i < TranscodeEngine::kMaxJobs; ++i)
        enqueue(source(QStringLiteral("%1.mkv").arg(i)));
    // The first job and the 249 from the loop fill the list exactly. The assertion makes sure that
    // the next request, and no earlier one, is what pushes the oldest out.
    ASSERT_EQ(engine_.jobsSnapshot().size(), TranscodeEngine::kMaxJobs);
    enqueue(source(QStringLiteral("last.mkv")));
    // Lets work waiting in the event loop run before the folder is looked for; the record may go
    // at once and its files a little later.
    QCoreApplication::processEvents();
    EXPECT_EQ(engine_.jobsSnapshot().size(), TranscodeEngine::kMaxJobs);
    EXPECT_TRUE(job(oldest).id.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dirOf(oldest)));
    EXPECT_EQ(savedJobs().size(), TranscodeEngine::kMaxJobs);
}

// Loads four records and expects two back. A run cannot survive a restart, so "running" becomes a
// pause that resumes by itself. A record without a path is dropped, and so is one whose id is not
// of the job shape: ids become folder names, and "../../escape_720p" would point outside the
// cache.
TEST_F(TranscodeEngineTest, LoadingTurnsRunningIntoAutoResumingPausesAndDropsBadRecords)
{
    const QString file = source(QStringLiteral("a.mkv"));
    QJsonObject running = seededJob(hexId(1), QStringLiteral("running"), file);
    running.insert(QStringLiteral("failedAtSec"), 12.5);
    running.insert(QStringLiteral("rangeRev"), 1);
    running.insert(QStringLiteral("restart"), true);
    QJsonObject noPath = seededJob(hexId(3), QStringLiteral("ready"), file);
    noPath.remove(QStringLiteral("path"));
    seed({running, seededJob(hexId(2), QStringLiteral("running"), file), noPath,
          seededJob(QStringLiteral("../../escape_720p"), QStringLiteral("ready"), file)});
    // Only the first job gets a playlist, and neither record says anything about playable. The
    // differing results below show that loading takes it from the folder on disk.
    writeText(dirOf(hexId(1)) + QStringLiteral("/index.m3u8"), "#EXTM3U\n");
    // This folder has the name of a job that the list does not hold, so loading has to remove it.
    // The "notes" folder written next does not look like a job folder and must stay.
    writeText(dirOf(hexId(9)) + QStringLiteral("/seg00000.ts"), "stray");
    writeText(transcodeCacheDir() + QStringLiteral("/notes/keep.txt"), "not a job folder");

    engine_.startWorker();
    const QList<TranscodeJob> jobs = engine_.jobsSnapshot();
    ASSERT_EQ(jobs.size(), 2);
    EXPECT_EQ(jobs.at(0).status, QStringLiteral("paused"));
    // autoResume tells an interrupted run from a pause a member asked for. The engine is not
    // enabled here, so the jobs stay paused instead of going back to the queue.
    EXPECT_TRUE(jobs.at(0).autoResume);
    EXPECT_TRUE(jobs.at(0).playable);
    EXPECT_FALSE(jobs.at(1).playable);
    EXPECT_DOUBLE_EQ(jobs.at(0).failedAtSec, 12.5);
    EXPECT_EQ(jobs.at(0).rangeRev, 1);
    EXPECT_TRUE(jobs.at(0).restart);
    EXPECT_FALSE(QFileInfo::exists(dirOf(hexId(9)))) << "a folder no record names is removed";
    EXPECT_TRUE(QFileInfo::exists(transcodeCacheDir() + QStringLiteral("/notes/keep.txt")));
}

// An unreadable list may still be mended by hand, so it must be moved aside before the engine
// saves an empty one over it. The copy is compared byte for byte with what was written.
TEST_F(TranscodeEngineTest, AnUnreadableJobListIsKeptAsideBeforeTheEmptyOneReplacesIt)
{
    QDir().mkpath(transcodeCacheDir());
    writeText(transcodeCacheDir() + QStringLiteral("/jobs.json"), "{\"jobs\": [ truncated");
    // Must exist before startWorker(), or the error logged while loading is not captured.
    LogCapture log;
    engine_.startWorker();
    EXPECT_TRUE(engine_.jobsSnapshot().isEmpty());
    const QStringList aside = QDir(transcodeCacheDir()).entryList({QStringLiteral("jobs.json.bad-*")});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readAll(transcodeCacheDir() + QLatin1Char('/') + aside.first()), QByteArray("{\"jobs\": [ truncated"));
    EXPECT_TRUE(log.text().contains(QStringLiteral("[ERROR]")));
}

// purgeDir() deletes recursively, so it must check two things itself: the name has the shape of a
// job id and the parent is the cache. The refused paths break one or both: the cache itself with
// and without a slash, a job-like name elsewhere, a plain folder in the cache, a path climbing out
// with "..", and an empty path, which QDir would take for the current directory.
TEST_F(TranscodeEngineTest, PurgeDeletesOnlyAJobFolderDirectlyInTheCache)
{
    const QString cache = transcodeCacheDir();
    writeText(cache + QStringLiteral("/jobs.json"), "{}");
    writeText(data_.root() + QStringLiteral("/elsewhere/") + hexId(1) + QStringLiteral("/f"), "x");
    writeText(cache + QStringLiteral("/other/f"), "x");
    writeText(cache + QLatin1Char('/') + hexId(2) + QStringLiteral("/f"), "x");
    for (const QString& dir : {cache, cache + QStringLiteral("/"), data_.root() + QStringLiteral("/elsewhere/") + hexId(1),
                               cache + QStringLiteral("/other"), cache + QStringLiteral("/other/../../data"), QString()})
        engine_.purgeDir(dir);
    EXPECT_TRUE(QFileInfo::exists(cache + QStringLiteral("/jobs.json")));
    EXPECT_TRUE(QFileInfo::exists(data_.root() + QStringLiteral("/elsewhere/") + hexId(1) + QStringLiteral("/f")));
    EXPECT_TRUE(QFileInfo::exists(cache + QStringLiteral("/other/f")));
    // The counterpart to the refusals: a purge that did nothing at all would pass the checks
    // above, but not this one.
    engine_.purgeDir(cache + QLatin1Char('/') + hexId(2));
    EXPECT_FALSE(QFileInfo::exists(cache + QLatin1Char('/') + hexId(2)));
}

// Walks one job per status through pause, resume, cancel and delete. The engine has loaded the
// list but is not enabled, so a queued job is not picked up between two calls and the statuses
// change only through the actions.
TEST_F(TranscodeEngineTest, ActionsFollowTheStateRules)
{
    const QString file = source(QStringLiteral("a.mkv"));
    seed({seededJob(hexId(1), QStringLiteral("queued"), file), seededJob(hexId(2), QStringLiteral("ready"), file),
          seededJob(hexId(3), QStringLiteral("skipped"), file), seededJob(hexId(4), QStringLiteral("failed"), file),
          seededJob(hexId(5), QStringLiteral("paused"), file)});
    engine_.startWorker();
    // Gives the failed job some output after loading is over, so that its disappearance further
    // down is the work of the cancel.
    writeText(dirOf(hexId(4)) + QStringLiteral("/seg00000.ts"), "x");

    EXPECT_TRUE(engine_.pauseJob(hexId(1), false));
    EXPECT_EQ(job(hexId(1)).status, QStringLiteral("paused"));
    // A finished job has nothing left to stop: ready refuses both a pause and a cancel, and
    // skipped refuses a cancel. A failed or paused job can still be cancelled.
    EXPECT_FALSE(engine_.pauseJob(hexId(2), false));
    EXPECT_TRUE(engine_.resumeJob(hexId(1)));
    EXPECT_EQ(job(hexId(1)).status, QStringLiteral("queued"));
    // The job is queued again by now, and resuming is open only to a job that is not already
    // waiting.
    EXPECT_FALSE(engine_.resumeJob(hexId(1)));
    EXPECT_FALSE(engine_.cancelJob(hexId(2)));
    EXPECT_FALSE(engine_.cancelJob(hexId(3)));
    EXPECT_TRUE(engine_.cancelJob(hexId(4)));
    EXPECT_EQ(job(hexId(4)).status, QStringLiteral("cancelled"));
    EXPECT_TRUE(engine_.cancelJob(hexId(5)));
    QCoreApplication::processEvents();
    EXPECT_FALSE(QFileInfo::exists(dirOf(hexId(4)) + QStringLiteral("/seg00000.ts")));
    EXPECT_TRUE(engine_.deleteJob(hexId(2)));
    EXPECT_FALSE(engine_.deleteJob(hexId(2)));
    EXPECT_FALSE(engine_.pauseJob(QStringLiteral("no-such-job"), false));
    // Five records were seeded and one was deleted. The two cancelled ones stay in the list, as
    // cancelling removes the output but not the record.
    EXPECT_EQ(savedJobs().size(), 4);
}

// buildFfmpegArgs() needs no engine and no process: job, probe, start offset in seconds and first
// segment number go in, the token list comes out. The first case compares the whole list, so a
// moved or added option shows at once; the later ones look only at what their inputs change.
TEST_F(TranscodeEngineTest, FfmpegCommandLineTokenByToken)
{
    TranscodeJob job;
    job.absPath = QStringLiteral("/m/a b.mkv");
    job.quality = QStringLiteral("720p");
    ProbeInfo probe;
    probe.hasAudio = true;
    setMediaSettings({{QStringLiteral("preset"), QStringLiteral("veryfast")}, {QStringLiteral("segmentSeconds"), 6}});
    // The first scale fits the picture into 1280x720 without enlarging it, the second rounds both
    // sides down to even numbers, which yuv420p in libx264 needs. A 641x361 source passes the
    // first unchanged and leaves the second as 640x360.
    const QString filter720 = QStringLiteral("scale=w='min(1280,iw)':h='min(720,ih)':force_original_aspect_ratio=decrease,"
                                             "scale=trunc(iw/2)*2:trunc(ih/2)*2");
    // Splits at blanks, so it serves only tokens that contain none. The source path has a blank in
    // it and is appended as one token by itself, which also proves that it is not quoted or split.
    auto words = [](const char* text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); };
    const QStringList expected =
        words("-hide_banner -nostdin -y -progress pipe:1 -protocol_whitelist file -format_whitelist "
              "mov,matroska,avi,mpegts,mpeg,flv,asf,ogg,mpegvideo,m4v,h264,hevc -i")
        + QStringList{QStringLiteral("file:/m/a b.mkv")}
        + words("-map 0:v:0 -map 0:a:0? -c:v libx264 -preset veryfast -profile:v high -level 3.1 -pix_fmt yuv420p "
                "-crf 23 -maxrate 3M -bufsize 6M -force_key_frames expr:gte(t,n_forced*6) -vf")
        + QStringList{filter720}
        + words("-c:a aac -b:a 128k -ac 2 -hls_time 6 -hls_flags independent_segments -hls_list_size 0 "
                "-start_number 0 -hls_segment_filename seg%05d.ts part.m3u8");
    EXPECT_EQ(TranscodeEngine::buildFfmpegArgs(job, probe, 0.5, 0), expected) << "an offset of 0.5 s writes no -ss";

    job.quality = QStringLiteral("4k");
    probe.fullRange = true;
    const QStringList args = TranscodeEngine::buildFfmpegArgs(job, probe, 0.501, 12);
    // The seek sits at index 5, behind the five leading tokens and ahead of -i. In front of the
    // input, ffmpeg seeks in the source; behind it, the option would decode and throw away
    // everything up to the offset. The half second itself still counts as the start, 0.501 does
    // not.
    EXPECT_EQ(args.mid(5, 2), (QStringList{QStringLiteral("-ss"), QStringLiteral("0.501")}));
    EXPECT_TRUE(args.join(QLatin1Char(' ')).contains(QStringLiteral("-b:a 192k")));
    EXPECT_TRUE(args.join(QLatin1Char(' ')).contains(QStringLiteral("-crf 22 -maxrate 16M -bufsize 32M")));
    // A full-range source needs a real conversion to TV range in the filter chain, and the output
    // must then be labelled to match, which the next check covers. With only one of the two,
    // players would show wrong contrast.
    EXPECT_TRUE(args.contains(QStringLiteral(
        "scale=w='min(3840,iw)':h='min(2160,ih)':force_original_aspect_ratio=decrease,scale=trunc(iw/2)*2:trunc(ih/2)*2,"
        "scale=in_range=pc:out_range=tv,format=yuv420p")));
    EXPECT_TRUE(args.join(QLatin1Char(' ')).contains(QStringLiteral("-color_range tv -x264-params fullrange=off")));
    // The segment number carries on from the output already kept, so this run's first file is
    // seg00012.ts and overwrites none of the earlier ones.
    EXPECT_EQ(args.at(args.indexOf(QStringLiteral("-start_number")) + 1), QStringLiteral("12"));

    // A fresh ProbeInfo has neither sound nor full range, so every pass of the loop expects -an
    // instead of the AAC options.
    probe = ProbeInfo();
    // Pairs of configured and used segment length: values below 2, negative ones included, are
    // raised to 2, and 10 passes unchanged.
    for (const auto& c : {QPair<int, int>{0, 2}, {1, 2}, {2, 2}, {-4, 2}, {10, 10}}) {
        setMediaSettings({{QStringLiteral("segmentSeconds"), c.first}});
        const QStringList a = TranscodeEngine::buildFfmpegArgs(job, probe, 0, 0);
        EXPECT_EQ(a.at(a.indexOf(QStringLiteral("-hls_time")) + 1), QString::number(c.second)) << c.first;
        // The forced key frames must follow the same corrected length as -hls_time. HLS segments
        // are cut at key frames, so two different values would give segments of uneven length.
        EXPECT_TRUE(a.contains(QStringLiteral("expr:gte(t,n_forced*%1)").arg(c.second))) << c.first;
        EXPECT_TRUE(a.contains(QStringLiteral("-an")));
    }
}

// Adds a started and enabled engine, so a queued job really runs the fake ffmpeg. Each segment it
// writes stands for two seconds: with setSegments(3) a job reaches doneSec 6. A run told to hang
// writes its segments and then stays alive until setHang(false), which gives a test time to act on
// a running job.
class TranscodeRunTest : public TranscodeEngineTest {
protected:
    void SetUp() override
    {
        // The base comes first because it also sets a probe report; the one with sound has to
        // replace it before a job can start.
        TranscodeEngineTest::SetUp();
        // With sound: the run started while the probe runs stands (wrong guesses have a test).
        fake_.setProbeReport(probeReport("mpeg4 (Simple Profile), yuv420p, 640x360", "mp3, 44100 Hz", "00:00:10.00"));
        engine_.startWorker();
        engine_.setEnabled(true);
    }
    // The numbers in the names are padded with zeros, so sorting by name gives playing order. A
    // folder that does not exist gives an empty list, so emptiness also serves as the sign of
    // removed output.
    QStringList segmentFiles(const QString& id) const
    {
        return QDir(dirOf(id)).entryList({QStringLiteral("seg*.ts")}, QDir::Files, QDir::Name);
    }
};

TEST_F(TranscodeRunTest, CleanRunEndsReadyWithAFinalPlaylist)
{
    fake_.setSegments(3);
    const QString id = enqueue(source(QStringLiteral("a.mkv")));
    ASSERT_TRUE(waitStatus(id, "ready"));
    const TranscodeJob done = job(id);
    // Three segments make 6 of 10 seconds. The 4 missing ones are within the tolerance for a short
    // output, so the job is ready, and its progress is set to 1 rather than left at 0.6.
    EXPECT_DOUBLE_EQ(done.doneSec, 6);
    EXPECT_DOUBLE_EQ(done.progress, 1);
    EXPECT_TRUE(done.playable);
    EXPECT_EQ(done.durationSec, 10);
    EXPECT_EQ(done.sourceWidth, 640);
    EXPECT_EQ(done.rangeRev, 0);
    EXPECT_EQ(segmentFiles(id).size(), 3);
    // ffmpeg writes part.m3u8, while players get index.m3u8. After a clean end the working list
    // must be gone and the served one must close with ENDLIST, which tells a player that no more
    // segments will come.
    EXPECT_FALSE(QFileInfo::exists(dirOf(id) + QStringLiteral("/part.m3u8")));
    EXPECT_TRUE(readAll(dirOf(id) + QStringLiteral("/index.m3u8")).endsWith("#EXT-X-ENDLIST\n"));
    EXPECT_EQ(readSegmentsJson(dirOf(id)).size(), 3);
    EXPECT_EQ(savedJobs().at(0).toObject().value(QStringLiteral("status")).toString(), QStringLiteral("ready"));
    EXPECT_EQ(fake_.runs().size(), 2) << "one probe and one run";
}

TEST_F(TranscodeRunTest, FailuresCarryFfmpegsWordsOrItsExitCode)
{
    QByteArray longError;
    // Letters in a repeating order make the position visible: an excerpt cut a few places too
    // early or too late would be a different text. The expected one begins at 600, so 400
    // characters before the end, and runs for 180.
    for (int i = 0; i < 1000; ++i)
        longError += char('a' + i % 26);
    // The member reads the name he knows, not where the file lies on the disk.
    const QString third = data_.root() + QStringLiteral("/src/f2.mkv");
    // This has to name the file the third case creates, f2.mkv, as n is 2 by then. The path
    // appears twice in the error text, so replacing only the first occurrence would fail.
    const QByteArray pathError = "file:" + third.toUtf8() + ": Invalid data found when processing input\n";
    const struct {
        int code;
        QByteArray err;
        QString expected;
    } cases[] = {{1, QByteArray(), QStringLiteral("ffmpeg_exit_1")},
                 {3, longError, QString::fromLatin1(longError.mid(600, 180))},
                 {1, "[mov,mp4 @ 0x1] moov atom not found\n" + pathError + pathError,
                  QStringLiteral("[mov,mp4 @ 0x1] moov atom not found\n/media/f2.mkv: Invalid data found when processing "
                                 "input\n/media/f2.mkv: Invalid data found when processing input\n")}};
    int n = 0;
    for (const auto& c : cases) {
        fake_.setSegments(1);
        fake_.setExit(c.code, c.err);
        const QString id = enqueue(source(QStringLiteral("f%1.mkv").arg(n++)));
        ASSERT_TRUE(waitStatus(id, "failed"));
        EXPECT_EQ(job(id).error, c.expected);
        // One segment was kept before the exit, so the failure is placed at 2 seconds. A later
        // retry compares its resume point with this value.
        EXPECT_DOUBLE_EQ(job(id).failedAtSec, 2);
    }
}

// Output far short of the source is no film: the job fails, and asked again it starts anew.
TEST_F(TranscodeRunTest, CleanRunFarShortOfTheSourceFails)
{
    LogCapture log;
    // A minute of source against three segments, 6 seconds, leaves 54 missing. A fiftieth of 60 is
    // 1.2, so the 10 second floor is the tolerance, and the run fails although ffmpeg exited
    // cleanly.
    fake_.setProbeReport(probeReport("mpeg4, yuv420p, 640x360", nullptr, "00:01:00.00"));
    fake_.setSegments(3);
    const QString file = source(QStringLiteral("short.mkv"));
    const QString id = enqueue(file);
    ASSERT_TRUE(waitStatus(id, "failed"));
    EXPECT_TRUE(log.hasLine("WARN", QStringLiteral("Transcode output is 54.0s short of the source (/media/short.mkv): check resume offsets")));
    EXPECT_EQ(job(id).error, QStringLiteral("output_short"));
    EXPECT_DOUBLE_EQ(job(id).failedAtSec, 6);
    EXPECT_LT(job(id).progress, 1);
    EXPECT_TRUE(log.hasLine("INFO", QStringLiteral("Transcode failed 720p /media/short.mkv")));

    // A failed job asked for again keeps its id and is queued anew. Its resume point, 6.0 s, is
    // exactly where it failed before, so the kept segments are given up; resuming there could fail
    // in the same place for ever.
    ASSERT_EQ(enqueue(file), id);
    ASSERT_TRUE(waitStatus(id, "failed"));
    EXPECT_TRUE(log.text().contains(QStringLiteral("Transcode restart from scratch: resume point 6.0s keeps failing")));

    // Within the tolerance (the larger of a fiftieth and 10 s) a run is ready.
    fake_.setProbeReport(probeReport("mpeg4, yuv420p, 640x360", nullptr, "00:00:15.00"));
    // Here 15 seconds of source meet 6 of output. The 9 missing ones are below the 10 second
    // floor, so the same short run counts as complete.
    EXPECT_TRUE(waitStatus(enqueue(source(QStringLiteral("near.mkv"))), "ready"));
}

TEST_F(TranscodeRunTest, SkipRulesFromTheProbe)
{
    fake_.setSegments(1);
    fake_.setProbeReport(probeReport("hevc (Main), yuv420p(tv), 1920x1080", "aac (LC), 48000 Hz", "00:00:02.00"));
    const QString file = source(QStringLiteral("hevc.mkv"));
    // A 1080p source cannot fill 4k, so the job is skipped and a 1080p job takes its place at the
    // front of the list. That one does run, since HEVC still has to be converted.
    const QString fourK = enqueue(file, "4k");
    ASSERT_TRUE(waitStatus(fourK, "skipped"));
    EXPECT_EQ(job(fourK).error, QStringLiteral("source_below_4k"));
    const TranscodeJob follow = engine_.jobsSnapshot().first();
    EXPECT_EQ(follow.quality, QStringLiteral("1080p"));
    ASSERT_TRUE(waitStatus(follow.id, "ready"));

    // H.264 at 1288x720 is a little wider than the 1280 of the profile and is still taken as
    // compatible, so the size check leaves some room. The job counts as complete without a run.
    fake_.setProbeReport(probeReport("h264 (High), yuv420p, 1288x720"));
    const QString compatible = enqueue(source(QStringLiteral("h264.mkv")));
    ASSERT_TRUE(waitStatus(compatible, "skipped"));
    EXPECT_EQ(job(compatible).error, QStringLiteral("source_compatible"));
    EXPECT_DOUBLE_EQ(job(compatible).progress, 1);

    // The height of 1200 is far below 2160, but the width reaches 3840. A check on height alone
    // would wrongly skip wide films.
    fake_.setProbeReport(probeReport("hevc (Main), yuv420p, 3840x1200", nullptr, "00:00:02.00"));
    const QString wide = enqueue(source(QStringLiteral("wide.mkv")), "4k");
    EXPECT_TRUE(waitStatus(wide, "ready")) << "wide enough for 4k";
}

// A fresh run starts on the likely probe (sound, TV range) while the probe runs. The outcome is
// the one a run started after the probe gives: a wrong guess leaves no output behind and the
// last run carries the probe's options.
TEST_F(TranscodeRunTest, ARunStartedBeforeTheProbeStandsOnlyWhenTheProbeAgrees)
{
    fake_.setSegments(2);
    const struct {
        const char* name;
        QByteArray report;
        const char* status;
        bool guessStands;
        const char* lastRunHas; // null: no run of the probe's
    } cases[] = {
        {"sound.mkv", probeReport("mpeg4, yuv420p, 640x360", "mp3, 44100 Hz", "00:00:10.00"), "ready", true, "-c:a aac"},
        {"silent.mkv", probeReport("mpeg4, yuv420p, 640x360", nullptr, "00:00:10.00"), "ready", false, "-an"},
        {"full.mov", probeReport("mjpeg, yuvj420p(pc), 640x360", "aac, 48000 Hz", "00:00:10.00"), "ready", false,
         "fullrange=off"},
        {"nothing.mkv", QByteArray("no streams here\n"), "ready", false, "-an"},
        {"fits.mkv", probeReport("h264 (High), yuv420p, 1280x720", "aac (LC), 48000 Hz"), "skipped", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log of runs grows over the whole test, so the count taken here lets mid() pick out
        // the calls that belong to this case.
        const int before = fake_.runs().size();
        fake_.setProbeReport(c.report);
        const QString id = enqueue(source(QLatin1String(c.name)));
        ASSERT_TRUE(waitStatus(id, c.status));
        const QStringList runs = fake_.runs().mid(before);
        // The probe, the run on the guess (a wrong one may die before it logs), the probe's run.
        if (c.guessStands)
            EXPECT_EQ(runs.size(), 2) << runs.join(QLatin1Char('\n')).toStdString();
        else
            EXPECT_LE(runs.size(), c.lastRunHas ? 3 : 2) << runs.join(QLatin1Char('\n')).toStdString();
        if (c.lastRunHas) {
            // Only a transcode names part.m3u8 on its command line, which tells it from a probe.
            // The last one has to carry the options the probe's answer calls for.
            const QStringList runLines = runs.filter(QStringLiteral("part.m3u8"));
            ASSERT_FALSE(runLines.isEmpty());
            EXPECT_TRUE(runLines.last().contains(QLatin1String(c.lastRunHas))) << runLines.last().toStdString();
        }
        const TranscodeJob done = job(id);
        if (done.status == QLatin1String("skipped")) {
            EXPECT_EQ(done.error, QStringLiteral("source_compatible"));
            // The run on the guess may have written segments before the probe reported a
            // compatible source. A skipped job must not keep them, neither as files nor in
            // segments.json.
            EXPECT_TRUE(segmentFiles(id).isEmpty());
            EXPECT_TRUE(readSegmentsJson(dirOf(id)).isEmpty());
            continue;
        }
        EXPECT_EQ(segmentFiles(id).size(), 2);
        EXPECT_EQ(readSegmentsJson(dirOf(id)).size(), 2);
        // The report without streams has no duration line either, so the length stays 0 and the
        // job still ends ready.
        EXPECT_DOUBLE_EQ(done.durationSec, c.report.contains("Duration") ? 10 : 0);
        // Two segments make 4 seconds. Had segments of a wrong guess been kept, the sum would be
        // higher, and the playlist would hold a discontinuity where the second run joined.
        EXPECT_DOUBLE_EQ(done.doneSec, 4);
        EXPECT_EQ(readAll(dirOf(id) + QStringLiteral("/index.m3u8")).count("#EXT-X-DISCONTINUITY"), 0);
    }
}

// Probe results live across requests: another job for the same unchanged file asks ffmpeg
// nothing more, a rewritten file is probed anew.
TEST_F(TranscodeRunTest, AnUnchangedSourceIsProbedOnce)
{
    fake_.setSegments(1);
    fake_.setProbeReport(probeReport("mpeg4, yuv420p, 1920x1080", "mp3, 44100 Hz", "00:00:10.00"));
    const QString file = source(QStringLiteral("movie.mkv"));
    // Counts probes as the calls of the fake ffmpeg that do not name part.m3u8, the playlist a
    // transcode writes.
    const auto probes = [this] {
        return fake_.runs().size() - fake_.runs().filter(QStringLiteral("part.m3u8")).size();
    };
    ASSERT_TRUE(waitStatus(enqueue(file, "720p"), "ready"));
    EXPECT_EQ(probes(), 1);
    ASSERT_TRUE(waitStatus(enqueue(file, "480p"), "ready"));
    EXPECT_EQ(probes(), 1) << "the second job's probe comes from the cache";
    const QJsonObject play = engine_.playInfo(QStringLiteral("/media/movie.mkv"), file, QStringLiteral("auto"));
    EXPECT_EQ(play.value(QStringLiteral("durationSec")).toDouble(), 10);
    EXPECT_EQ(probes(), 1) << "the play answer's too";

    // The new content is 16 bytes instead of 5, so the cached probe no longer matches the file,
    // and the same quality becomes a new job.
    writeText(file, "video, rewritten");
    ASSERT_TRUE(waitStatus(enqueue(file, "720p"), "ready"));
    EXPECT_EQ(probes(), 2) << "a changed file is probed again";
}

TEST_F(TranscodeRunTest, PauseKeepsSegmentsAndResumeContinuesAfterThemWithOneDiscontinuity)
{
    LogCapture log;
    fake_.setSegments(2);
    fake_.setHang(true);
    const QString id = enqueue(source(QStringLiteral("long.mkv")));
    // Waits for both: the seconds reached and the playlist that makes them playable. Pausing on
    // the first alone could leave the playlist check below without anything to read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return job(id).doneSec >= 4 && job(id).playable; }, kWaitMs));
    ASSERT_TRUE(engine_.pauseJob(id, false));
    // pauseJob() returns while the process may still be ending. The log line marks the point where
    // the run is closed and its segments are counted; the files are not settled before it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.text().contains(QStringLiteral("Transcode paused")); }, kWaitMs));
    EXPECT_EQ(job(id).status, QStringLiteral("paused"));
    // Two segments are 4 of 10 seconds. The playlist has no ENDLIST, so a player keeps asking for
    // more instead of taking the film for finished.
    EXPECT_DOUBLE_EQ(job(id).progress, 0.4);
    EXPECT_EQ(segmentFiles(id).size(), 2);
    EXPECT_FALSE(QFileInfo::exists(dirOf(id) + QStringLiteral("/part.m3u8")));
    EXPECT_FALSE(readAll(dirOf(id) + QStringLiteral("/index.m3u8")).contains("#EXT-X-ENDLIST"));

    fake_.setHang(false);
    fake_.setSegments(3);
    ASSERT_TRUE(engine_.resumeJob(id));
    ASSERT_TRUE(waitStatus(id, "ready"));
    const QString lastRun = fake_.runs().last();
    // The new run seeks to the end of the kept output, 4 seconds, and numbers its files from 2, as
    // seg00000 and seg00001 exist.
    EXPECT_TRUE(lastRun.contains(QStringLiteral("-ss 4.000 -protocol_whitelist"))) << lastRun.toStdString();
    EXPECT_TRUE(lastRun.contains(QStringLiteral("-start_number 2 "))) << lastRun.toStdString();
    const QByteArray playlist = readAll(dirOf(id) + QStringLiteral("/index.m3u8"));
    // The second run starts its timestamps anew, so players need the marker at the joint, right
    // before seg00002. One more would interrupt playback for no reason; none would make the clock
    // jump without warning.
    EXPECT_EQ(playlist.count("#EXT-X-DISCONTINUITY"), 1);
    EXPECT_TRUE(playlist.contains("#EXT-X-DISCONTINUITY\n#EXTINF:2.000000,\nseg00002.ts\n"));
    EXPECT_DOUBLE_EQ(job(id).doneSec, 10);
    EXPECT_TRUE(log.hasLine("INFO", QStringLiteral("Transcode resume 720p /media/long.mkv at 4.0s")));
}

TEST_F(TranscodeRunTest, CancelWhileRunningLeavesNoOutput)
{
    fake_.setSegments(2);
    fake_.setHang(true);
    const QString id = enqueue(source(QStringLiteral("c.mkv")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return job(id).doneSec >= 4; }, kWaitMs));
    ASSERT_TRUE(engine_.cancelJob(id));
    // Two calls are the probe and the cancelled run, so this also requires that no further run was
    // started for the job. The files go after the process has ended, hence the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake_.runs().size() == 2 && segmentFiles(id).isEmpty(); }, kWaitMs));
    // Gives a late handler of the ended run one more turn of the event loop; if it wrote the old
    // status or segments.json back, the checks below would catch it.
    QTest::qWait(0);
    EXPECT_EQ(job(id).status, QStringLiteral("cancelled"));
    EXPECT_DOUBLE_EQ(job(id).doneSec, 0);
    EXPECT_FALSE(QFileInfo::exists(dirOf(id) + QStringLiteral("/segments.json")));
}

TEST_F(TranscodeRunTest, AKilledRunFailsAndItsRetryStartsFromScratch)
{
    LogCapture log;
    fake_.setSegments(2);
    fake_.setHang(true);
    const QString file = source(QStringLiteral("k.mkv"));
    const QString id = enqueue(file);
    // The pid must be known before the signal is sent: kill() with 0 goes to the whole process
    // group, and the test would kill itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return job(id).doneSec >= 4 && fake_.pid() > 0; }, kWaitMs));
    ::kill(pid_t(fake_.pid()), SIGKILL);
    ASSERT_TRUE(waitStatus(id, "failed"));
    EXPECT_EQ(job(id).error, QStringLiteral("killed"));
    EXPECT_DOUBLE_EQ(job(id).failedAtSec, 4);

    // Has to come before the request, or the retry would hang as well and not reach ready.
    fake_.setHang(false);
    enqueue(file);
    ASSERT_TRUE(waitStatus(id, "ready"));
    EXPECT_TRUE(log.hasLine("WARN", QStringLiteral("Transcode restart from scratch: resume point 4.0s keeps failing")));
    // The resume point of 4.0 s equals the place where the run died, so the retry starts at
    // segment 0 and without a seek.
    EXPECT_TRUE(fake_.runs().last().contains(QStringLiteral("-start_number 0 ")));
    EXPECT_FALSE(fake_.runs().last().contains(QStringLiteral("-ss ")));
}

TEST_F(TranscodeRunTest, DisablingPausesTheRunAndEnablingQueuesItAgain)
{
    LogCapture log;
    fake_.setSegments(1);
    fake_.setHang(true);
    const QString id = enqueue(source(QStringLiteral("d.mkv")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return job(id).doneSec >= 2; }, kWaitMs));
    // Stays queued behind the hanging run and is paused by hand. It must come out of the switch
    // off and on still paused, while the interrupted job continues.
    const QString userPaused = enqueue(source(QStringLiteral("e.mkv")));
    ASSERT_TRUE(engine_.pauseJob(userPaused, false));
    engine_.setEnabled(false);
    // The engine is enabled again only once the old process has gone, so that the resumed job
    // starts from settled segments.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.text().contains(QStringLiteral("Transcode paused")); }, kWaitMs));
    EXPECT_TRUE(job(id).autoResume);

    fake_.setHang(false);
    engine_.setEnabled(true);
    // One job, not two: only the pause made by switching off carries autoResume.
    EXPECT_TRUE(log.hasLine("INFO", QStringLiteral("Transcode resume: 1 job(s) continue from last segment")));
    ASSERT_TRUE(waitStatus(id, "ready"));
    EXPECT_EQ(job(userPaused).status, QStringLiteral("paused"));
}

TEST_F(TranscodeRunTest, ARunWhoseJobWasDroppedWritesNothingAndLeavesNoFolder)
{
    // The running job is the oldest record: the next new request drops it from the list.
    const QString file = source(QStringLiteral("old.mkv"));
    QJsonArray jobs;
    for (int i = 1; i < TranscodeEngine::kMaxJobs; ++i)
        jobs.append(seededJob(hexId(i), QStringLiteral("ready"), file));
    jobs.append(seededJob(hexId(999), QStringLiteral("queued"), file));
    // SetUp() has already started the engine with an empty list. It is switched off while the list
    // is replaced and loaded again, so the queued job does not start before the fake ffmpeg is
    // told to hang.
    engine_.setEnabled(false);
    seed(jobs);
    engine_.startWorker();
    fake_.setSegments(1);
    fake_.setHang(true);
    engine_.setEnabled(true);
    const QString running = hexId(999);
    ASSERT_TRUE(QTest::qWaitFor([&] { return job(running).doneSec >= 2; }, kWaitMs));
    // The list is full with 249 ready records and the running one at its end, so this request
    // pushes out the job whose process is still at work.
    enqueue(source(QStringLiteral("new.mkv")));
    EXPECT_TRUE(job(running).id.isEmpty());
    fake_.setHang(false);
    // The folder can go for good only after the process has let go of it. The loop below checks
    // that the ending run did not save its record back into the list.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(dirOf(running)); }, kWaitMs));
    for (const QJsonValue& value : savedJobs())
        EXPECT_NE(value.toObject().value(QStringLiteral("id")).toString(), running);
}

namespace {
// Reads the nice value from /proc. The process name in brackets may itself contain blanks or
// brackets, so parsing begins after the last one; the first item there is field 3, and index 16 is
// field 19, the nice value. Text without these fields gives 0, which matches neither value
// expected below.
int niceOf(qint64 pid)
{
    const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(16).toInt();
}
} // namespace

TEST_F(TranscodeRunTest, APriorityChangeReachesTheRunningFfmpeg)
{
    fake_.setSegments(1);
    fake_.setHang(true);
    const QString id = enqueue(source(QStringLiteral("p.mkv")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return job(id).doneSec >= 2 && fake_.pid() > 0; }, kWaitMs));
    EXPECT_EQ(niceOf(fake_.pid()), 10) << "below normal from its start";
    setMediaSettings({{QStringLiteral("processPriority"), QStringLiteral("idle")}});
    // Applies the setting to the process already running. From 10 to 19 is a step any process may
    // take; going back down would need privileges, so the test changes the priority in this
    // direction only.
    engine_.applyPriority();
    EXPECT_EQ(niceOf(fake_.pid()), 19);
    fake_.setHang(false);
    EXPECT_TRUE(waitStatus(id, "ready"));
}

// The cache leaves a tenth of its disk free: the oldest job's output goes first, and a run that
// still finds no room fails with "cache_full" and leaves nothing behind.
TEST_F(TranscodeRunTest, TheCacheLeavesItsDiskRoom)
{
    SmallTmpfs disk(transcodeCacheDir(), QStringLiteral("4m"));
    ASSERT_TRUE(disk.mounted());
    fake_.setSegments(3);
    const QString old = enqueue(source(QStringLiteral("old.mkv")));
    ASSERT_TRUE(waitStatus(old, "ready"));
    ASSERT_EQ(segmentFiles(old).size(), 3);

    // With the rest of the disk filled, removing the old job's small output cannot bring back the
    // free tenth. That leads to both outcomes in turn: the old output is dropped, then the new run
    // fails too.
    ASSERT_TRUE(disk.fill());
    // Keeps the new run alive until the engine looks at the disk; otherwise it could finish before
    // the shortage is noticed.
    fake_.setHang(true);
    const QString next = enqueue(source(QStringLiteral("next.mkv")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return job(old).status == QLatin1String("failed") && segmentFiles(old).isEmpty(); },
                                kWaitMs))
        << "the oldest output stays on a full disk";
    EXPECT_EQ(job(old).error, QStringLiteral("cache_full")) << "its record stays to say why";
    // This failure comes only after dropping the older output has not helped, so it gets twice the
    // time.
    EXPECT_TRUE(QTest::qWaitFor([&] { return job(next).status == QLatin1String("failed"); }, 2 * kWaitMs));
    EXPECT_EQ(job(next).error, QStringLiteral("cache_full"));
    EXPECT_TRUE(segmentFiles(next).isEmpty());
    fake_.setHang(false);
    disk.release();
}

// A film that has just finished is the last output to go when the cache is over its bound (a
// quarter of a 16 MB disk here), and a member whose output went is told why.
TEST_F(TranscodeRunTest, EvictionSparesTheFilmJustFinishedAndTellsWhy)
{
    SmallTmpfs disk(transcodeCacheDir(), QStringLiteral("16m"));
    ASSERT_TRUE(disk.mounted());
    LogCapture log;
    fake_.setSegmentBytes(600 * 1024);
    fake_.setSegments(3);
    // The first film asked for runs, pauses with 1.8 MB, and finishes last with twice that.
    fake_.setHang(true);
    const QString first = enqueue(source(QStringLiteral("first.mkv")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return job(first).doneSec >= 6; }, kWaitMs));
    ASSERT_TRUE(engine_.pauseJob(first, false));
    ASSERT_TRUE(waitStatus(first, "paused"));
    fake_.setHang(false);
    const QString second = enqueue(source(QStringLiteral("second.mkv")));
    ASSERT_TRUE(waitStatus(second, "ready"));
    ASSERT_EQ(job(first).status, QStringLiteral("paused")) << "3.6 MB fit within 4 MB";

    // Three more segments bring this film to 3.6 MB and the cache to 5.4 MB. It was asked for
    // first but finishes last, so an eviction by order of request would wrongly take it.
    ASSERT_TRUE(engine_.resumeJob(first));
    ASSERT_TRUE(QTest::qWaitFor([&] { return job(second).status == QLatin1String("failed"); }, kWaitMs))
        << "5.4 MB do not fit: the older output goes";
    EXPECT_EQ(job(first).status, QStringLiteral("ready"));
    // Three segments from before the pause and three after it: the finished film is complete and
    // can still be served.
    EXPECT_EQ(segmentFiles(first).size(), 6);
    EXPECT_FALSE(engine_.hlsFilePath(first, QStringLiteral("index.m3u8")).isEmpty());
    const TranscodeJob evicted = job(second);
    EXPECT_EQ(evicted.error, QStringLiteral("cache_full"));
    EXPECT_FALSE(evicted.playable);
    EXPECT_TRUE(QTest::qWaitFor([&] { return segmentFiles(second).isEmpty(); }, kWaitMs));
    EXPECT_TRUE(log.hasLine("INFO", QStringLiteral("Transcode 720p /media/second.mkv ends: the transcode cache is full")));

    // Asked again, it is made again.
    fake_.setSegmentBytes(0);
    EXPECT_TRUE(waitStatus(enqueue(source(QStringLiteral("second.mkv"))), "ready"));
}

// One member's long transcode does not hold the others': when its turn is over and another
// member's job waits, it goes back to the queue with its segments and resumes after them.
TEST_F(TranscodeRunTest, MembersTakeTurnsAtTheTranscoder)
{
    // The turn length is changed again further down while jobs are in progress, so the engine must
    // look the variable up as it goes; a value read once at the start would make the last part of
    // the test run at 300 ms.
    const ScopedEnv shortTurns("KOVA_TRANSCODE_TURN_MS", "300");
    LogCapture log;
    fake_.setSegments(2);
    fake_.setHang(true);
    const QString film = source(QStringLiteral("long.mkv"));
    const QString alice =
        engine_.enqueue(QStringLiteral("/media/long.mkv"), film, QStringLiteral("720p"), QStringLiteral("alice"))
            .value(QStringLiteral("id"))
            .toString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return job(alice).doneSec >= 4; }, kWaitMs));
    EXPECT_EQ(job(alice).owner, QStringLiteral("alice"));
    EXPECT_EQ(savedJobs().at(0).toObject().value(QStringLiteral("owner")).toString(), QStringLiteral("alice"));

    const QString bob = engine_
                            .enqueue(QStringLiteral("/media/short.mkv"), source(QStringLiteral("short.mkv")),
                                     QStringLiteral("720p"), QStringLiteral("bob"))
                            .value(QStringLiteral("id"))
                            .toString();
    // Both take turns from now on (each run hangs until told): bob's runs while alice's waits.
    const auto bobsTurn = [&] {
        // Takes both statuses from one snapshot. Whatever is not bob's is counted as alice's,
        // which holds because the list has just these two jobs.
        QString bobStatus;
        QString aliceStatus;
        for (const TranscodeJob& j : engine_.jobsSnapshot()) {
            (j.id == bob ? bobStatus : aliceStatus) = j.status;
        }
        return bobStatus == QLatin1String("running") && aliceStatus == QLatin1String("queued");
    };
    EXPECT_TRUE(QTest::qWaitFor(bobsTurn, kWaitMs)) << "bob's job waits behind alice's";
    EXPECT_GE(segmentFiles(alice).size(), 2) << "alice's segments are kept";
    EXPECT_TRUE(log.text().contains(QStringLiteral("Transcode turn over for 720p /media/long.mkv")));

    // From here on each run goes to its end: at turns of 300 ms a busy machine's slow runs
    // would keep both jobs taking turns past any wait.
    const ScopedEnv longTurns("KOVA_TRANSCODE_TURN_MS", "600000");
    fake_.setHang(false);
    ASSERT_TRUE(waitStatus(bob, "ready"));
    ASSERT_TRUE(waitStatus(alice, "ready"));
    EXPECT_TRUE(fake_.runs().join(QLatin1Char('\n')).contains(QStringLiteral("-ss 4.000 -protocol_whitelist")))
        << "alice's job resumed after its kept segments";
    // The 4 seconds kept from her first turn and at least one more run of two segments make 8. She
    // may have had further turns in between, so the sum can be higher.
    EXPECT_GE(job(alice).doneSec, 8);
}

// A run that has kept nothing yet keeps its turn past its time (stopped, it would start again
// from the same place), but not without end.
TEST_F(TranscodeRunTest, ARunThatKeepsNothingKeepsItsTurnWithinABound)
{
    const ScopedEnv turns("KOVA_TRANSCODE_TURN_MS", "1000");
    LogCapture log;
    // Without a segment there is no resume point, so stopping this run would lose its work and
    // bring it back to the same place.
    fake_.setSegments(0);
    fake_.setHang(true);
    const QString alice =
        engine_.enqueue(QStringLiteral("/media/slow.mkv"), source(QStringLiteral("slow.mkv")), QStringLiteral("720p"),
                        QStringLiteral("alice"))
            .value(QStringLiteral("id"))
            .toString();
    ASSERT_TRUE(waitStatus(alice, "running"));
    const QString bob = engine_
                            .enqueue(QStringLiteral("/media/other.mkv"), source(QStringLiteral("other.mkv")),
                                     QStringLiteral("720p"), QStringLiteral("bob"))
                            .value(QStringLiteral("id"))
                            .toString();
    // Past its second and two looks at the clock, well within ten turns' time.
    QTest::qWait(3500);
    EXPECT_EQ(job(alice).status, QStringLiteral("running"));
    EXPECT_EQ(job(bob).status, QStringLiteral("queued"));
    EXPECT_FALSE(log.text().contains(QStringLiteral("Transcode turn over")));
    // Still nothing kept after ten turns' time: bob's job goes first all the same.
    EXPECT_TRUE(QTest::qWaitFor([&] { return job(bob).status == QLatin1String("running"); }, kWaitMs));
    EXPECT_TRUE(log.text().contains(QStringLiteral("Transcode turn over for 720p /media/slow.mkv")));
    fake_.setHang(false);
}

// Progress follows the output kept when ffmpeg's own clock stands (frames hours apart).
TEST_F(TranscodeRunTest, ProgressFollowsTheKeptOutputWhenFfmpegsClockStands)
{
    fake_.setClockStill(true);
    fake_.setSegments(2);
    fake_.setHang(true);
    const QString id = enqueue(source(QStringLiteral("gaps.mkv")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return job(id).doneSec >= 4; }, kWaitMs));
    // The clock of ffmpeg stands still, so 4 kept seconds of 10 are the only source for a progress
    // of 0.4. The narrow range up to 0.41 rules out both a bar stuck at 0 and one that runs ahead.
    EXPECT_TRUE(QTest::qWaitFor([&] { return job(id).progress >= 0.39; }, kWaitMs)) << job(id).progress;
    EXPECT_LE(job(id).progress, 0.41);
    fake_.setHang(false);
    EXPECT_TRUE(waitStatus(id, "ready"));
}

// A transcode ends with its source: nothing of it is served, listed or kept once the file has
// gone (deleted, moved away).
TEST_F(TranscodeRunTest, AJobEndsWithItsSource)
{
    fake_.setSegments(2);
    // Placed in the media library instead of the folder source() uses, because the test moves the
    // storage root away and the film has to vanish and return with it.
    const QString path = mediaDir() + QStringLiteral("/gone.mkv");
    writeText(path, "video");
    const QString id = enqueue(path);
    ASSERT_TRUE(waitStatus(id, "ready"));
    ASSERT_FALSE(engine_.hlsFilePath(id, QStringLiteral("index.m3u8")).isEmpty());

    // A storage disk that is away ends nothing.
    const QString away = storageRoot() + QStringLiteral(".away");
    // With the root gone the film is missing too, but that says nothing about the film itself.
    // Were the two cases not told apart, an unmounted disk would cost every finished transcode.
    ASSERT_TRUE(QFile::rename(storageRoot(), away));
    engine_.endJobsWithoutSource();
    ASSERT_TRUE(QFile::rename(away, storageRoot()));
    EXPECT_EQ(job(id).status, QStringLiteral("ready"));
    EXPECT_FALSE(engine_.hlsFilePath(id, QStringLiteral("index.m3u8")).isEmpty());

    ASSERT_TRUE(QFile::rename(path, path + QStringLiteral(".moved")));
    // Serving and listing look at the source themselves: both come back empty straight after the
    // move, without a call to endJobsWithoutSource(). The record and the folder follow through the
    // event loop.
    EXPECT_TRUE(engine_.hlsFilePath(id, QStringLiteral("seg00000.ts")).isEmpty());
    EXPECT_TRUE(engine_.jobsJson().isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return job(id).id.isEmpty() && !QFileInfo::exists(dirOf(id)); }, kWaitMs));
    EXPECT_TRUE(savedJobs().isEmpty());
}

TEST_F(TranscodeEngineTest, ScanCountsOrQueuesEveryVideoUnderTheMediaRoot)
{
    LogCapture log;
    writeText(mediaDir() + QStringLiteral("/a.mkv"), "a");
    writeText(mediaDir() + QStringLiteral("/Show/b.mp4"), "b");
    writeText(mediaDir() + QStringLiteral("/Show/notes.txt"), "n");
    // A link from a subfolder back to the library root makes a cycle. A walk that followed it
    // without remembering where it had been would count the videos again or not end.
    ASSERT_TRUE(QFile::link(mediaDir(), mediaDir() + QStringLiteral("/Show/loop")));
    engine_.startWorker();
    // Two videos are known without a call to scanMediaLibrary(); notes.txt is not counted.
    EXPECT_EQ(engine_.statusJson().value(QStringLiteral("videoCount")).toInt(), 2) << "the link back up is walked once";
    engine_.setEnabled(true);

    writeText(mediaDir() + QStringLiteral("/c.webm"), "c");
    engine_.scanMediaLibrary();
    EXPECT_EQ(engine_.statusJson().value(QStringLiteral("videoCount")).toInt(), 3);
    EXPECT_TRUE(engine_.jobsSnapshot().isEmpty()) << "without autoScan a scan only counts";

    // "1080" is a loose spelling that must come out as the profile "1080p". Three videos in two
    // profiles make the six jobs expected below.
    setMediaSettings({{QStringLiteral("autoScan"), true},
                      {QStringLiteral("autoProfiles"), QJsonArray{QStringLiteral("1080"), QStringLiteral("sd")}}});
    engine_.scanMediaLibrary();
    const QList<TranscodeJob> jobs = engine_.jobsSnapshot();
    ASSERT_EQ(jobs.size(), 6);
    EXPECT_EQ(jobs.first().quality, QStringLiteral("1080p"));
    EXPECT_TRUE(jobs.first().path.startsWith(QLatin1String("/media/")));
    EXPECT_TRUE(log.hasLine("INFO", QStringLiteral("Transcode scan: 3 videos, 2 profiles")));
    // Automatic scans may repeat, and an unchanged file leads to the same id, so the second pass
    // adds nothing.
    engine_.scanMediaLibrary();
    EXPECT_EQ(engine_.jobsSnapshot().size(), 6) << "a second scan finds its jobs in place";
}
