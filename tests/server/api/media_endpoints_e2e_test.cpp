// A new user's path through the real service: the media wall, a play answer, a transcode, and
// the HLS stream played by ffprobe over HTTP with the token the playlist carries.
#include "common/paths.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTest>
#include <QUrlQuery>

#include "router_service_support.h"
#include "server/media/still_fixtures.h"

using namespace servicetest;

namespace {
// Returns standard output without surrounding whitespace and puts the exit code in `exitCode`. A
// tool that cannot start, or is still running after 120 seconds, yields -1, so a caller that
// checks for 0 catches both. Error output is not returned.
QByteArray runTool(const QString& program, const QStringList& args, int* exitCode)
{
    QProcess process;
    process.start(program, args);
    *exitCode = process.waitForFinished(120000) ? process.exitCode() : -1;
    return process.readAllStandardOutput().trimmed();
}
} // namespace

TEST(MediaEndpointsE2ETest, TranscodeAndPlayTheStreamOverHttp)
{
    ServiceRun run;
    const QString clip = mediaDir() + QStringLiteral("/Films/e2e.avi");
    QDir().mkpath(QFileInfo(clip).absolutePath());
    int code = 0;
    runTool(QStringLiteral("ffmpeg"), {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                                       QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                       QStringLiteral("testsrc2=size=320x180:rate=25:duration=4"), QStringLiteral("-f"),
                                       QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("sine=duration=4"),
                                       QStringLiteral("-c:v"), QStringLiteral("mpeg4"), QStringLiteral("-c:a"),
                                       QStringLiteral("mp2"), QStringLiteral("-t"), QStringLiteral("4"), clip},
            &code);
    ASSERT_EQ(code, 0);
    // With two-second segments the four-second clip spans more than one segment, so the stream is
    // a real playlist and not a single file.
    ASSERT_TRUE(run.start({{QStringLiteral("media"), QJsonObject{{QStringLiteral("autoScan"), false},
                                                                  {QStringLiteral("segmentSeconds"), 2},
                                                                  {QStringLiteral("preset"), QStringLiteral("ultrafast")}}}}));
    const QString token = run.login(QStringLiteral("admin"), QStringLiteral("maple735"));
    ASSERT_FALSE(token.isEmpty());

    const Reply wall = run.get(QStringLiteral("/api/media/wall"), token);
    ASSERT_EQ(wall.status, 200);
    EXPECT_EQ(wall.json().value(QStringLiteral("movies")).toArray().size(), 0);
    EXPECT_EQ(wall.json().value(QStringLiteral("series")).toArray().size(), 1) << "Films is a folder of its own: a series";

    // This query is used twice: without a quality here, which must answer with the file itself,
    // and with 480p added once the transcode is ready.
    QUrlQuery playQuery;
    playQuery.addQueryItem(QStringLiteral("path"), QStringLiteral("/media/Films/e2e.avi"));
    const Reply original = run.get(QStringLiteral("/api/media/play"), token, playQuery.toString(QUrl::FullyEncoded));
    ASSERT_EQ(original.status, 200);
    // The slashes of the path must come back as %2F, since the path is a query value inside the
    // address.
    EXPECT_EQ(original.text("url"), QStringLiteral("/api/files/raw?path=%2Fmedia%2FFilms%2Fe2e.avi"));

    const Reply queued = run.post(QStringLiteral("/api/media/transcode"),
                                  {{QStringLiteral("path"), QStringLiteral("/media/Films/e2e.avi")},
                                   {QStringLiteral("quality"), QStringLiteral("480p")}},
                                  token);
    ASSERT_EQ(queued.status, 200) << queued.body.constData();
    const QString id = queued.text("id");
    // Asks the job list again and again until this job is ready. A job that is absent or has
    // failed also counts as not ready, so a failed transcode shows up here as a timeout after 120
    // seconds.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const QJsonValue& job : run.get(QStringLiteral("/api/media/jobs"), token).json().value(QStringLiteral("items")).toArray()) {
                if (job.toObject().value(QStringLiteral("id")).toString() == id)
                    return job.toObject().value(QStringLiteral("status")).toString() == QLatin1String("ready");
            }
            return false;
        },
        120000));

    // The same film with a quality named must now lead to the playlist of the job queued above,
    // recognised by its id.
    playQuery.addQueryItem(QStringLiteral("quality"), QStringLiteral("480p"));
    const Reply hls = run.get(QStringLiteral("/api/media/play"), token, playQuery.toString(QUrl::FullyEncoded));
    ASSERT_EQ(hls.text("url"), QStringLiteral("/api/media/hls/%1/index.m3u8").arg(id));
    // No token is passed here, and knowing the playlist's address must not be enough to read it.
    EXPECT_EQ(run.get(hls.text("url")).status, 401);

    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(run.port());
    // ffprobe and curl are given the token in the address instead of a header. It is
    // percent-encoded so that no character in it can be read as query syntax.
    const QString tokenQuery = QStringLiteral("?access_token=") + QString::fromLatin1(QUrl::toPercentEncoding(token));
    const QByteArray duration = runTool(QStringLiteral("ffprobe"),
                                        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                         QStringLiteral("format=duration"), QStringLiteral("-of"),
                                         QStringLiteral("default=nw=1:nk=1"), base + hls.text("url") + tokenQuery},
                                        &code);
    EXPECT_EQ(code, 0);
    EXPECT_NEAR(duration.toDouble(), 4.0, 0.5);

    // The range takes in both ends: 375 - 188 + 1 = 188 bytes, the second packet of an MPEG
    // transport stream. The body is thrown away, so the output holds only the status and the size,
    // and 206 shows that the range was honoured.
    const QByteArray status = runTool(QStringLiteral("curl"),
                                      {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                       QStringLiteral("-w"), QStringLiteral("%{http_code} %{size_download}"),
                                       QStringLiteral("-H"), QStringLiteral("Range: bytes=188-375"),
                                       base + QStringLiteral("/api/media/hls/%1/seg00000.ts").arg(id) + tokenQuery},
                                      &code);
    EXPECT_EQ(status, QByteArray("206 188"));
}

TEST(MediaEndpointsE2ETest, HeicDngAndVideoThumbnailsComeBackAsJpeg)
{
    ServiceRun run;
    const QString photos = mediaDir() + QStringLiteral("/Photos");
    QDir().mkpath(photos);
    ASSERT_TRUE(stilltest::makeHeic(photos + QStringLiteral("/p.heic"), 640, 480, {160}));
    QFile dng(photos + QStringLiteral("/r.dng"));
    ASSERT_TRUE(dng.open(QIODevice::WriteOnly));
    dng.write(stilltest::makeDng(64, 48, stilltest::testPicture(400, 300)));
    // Closing flushes the buffered bytes to disk, where the service, a separate process, will read
    // them.
    dng.close();
    int code = 0;
    runTool(QStringLiteral("ffmpeg"), {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                                       QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                       QStringLiteral("testsrc2=size=320x180:rate=25:duration=2"), QStringLiteral("-c:v"),
                                       QStringLiteral("mpeg4"), photos + QStringLiteral("/clip.mkv")},
            &code);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(run.start());
    const QString token = run.login(QStringLiteral("admin"), QStringLiteral("maple735"));
    for (const char* name : {"p.heic", "r.dng", "clip.mkv"}) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("path"), QStringLiteral("/media/Photos/") + QLatin1String(name));
        query.addQueryItem(QStringLiteral("max"), QStringLiteral("200"));
        const Reply thumb = run.get(QStringLiteral("/api/files/thumb"), token, query.toString(QUrl::FullyEncoded));
        EXPECT_EQ(thumb.status, 200) << name << " " << thumb.body.left(200).constData();
        // FF D8 opens every JPEG, so this looks at the bytes themselves and not at a declared
        // type.
        EXPECT_TRUE(thumb.body.startsWith("\xFF\xD8")) << name;
        // Decoding is tied to JPEG, and bytes that do not decode give a null image of width 0. The
        // width must be exactly the `max` asked for: the 320x180 clip, for one, has to be scaled
        // down to 200.
        EXPECT_EQ(QImage::fromData(thumb.body, "JPEG").width(), 200) << name;
    }
}

// A service killed outright cannot stop its ffmpeg; the ffmpeg must not live on and keep writing
// into the job directory that the next start resumes. A stand-in ffmpeg notes its pid and waits
// for the transcode; probes go to the real one.
TEST(MediaEndpointsE2ETest, AKilledServiceTakesItsRunningFfmpegWithIt)
{
    ServiceRun run;
    const QString clip = mediaDir() + QStringLiteral("/Films/k.avi");
    QDir().mkpath(QFileInfo(clip).absolutePath());
    int code = 0;
    runTool(QStringLiteral("ffmpeg"), {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                                       QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                       QStringLiteral("testsrc2=size=320x180:rate=25:duration=2"), QStringLiteral("-c:v"),
                                       QStringLiteral("mpeg4"), clip},
            &code);
    ASSERT_EQ(code, 0);
    const QString runtime = run.dataDir() + QStringLiteral("/runtime");
    const QString pidFile = run.dataDir() + QStringLiteral("/ffmpeg.pid");
    QDir().mkpath(runtime);
    QFile fake(runtime + QStringLiteral("/ffmpeg"));
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    // Arguments containing -progress mark the transcode: the script writes its own pid, then exec
    // turns that same process into sleep, so the noted pid stays right. Any other call is handed
    // to the ffmpeg on the PATH with its arguments unchanged.
    fake.write(QStringLiteral("#!/bin/sh\ncase \"$*\" in *-progress*) echo $$ > '%1'; exec sleep 300;; esac\n"
                              "exec ffmpeg \"$@\"\n")
                   .arg(pidFile)
                   .toUtf8());
    fake.close();
    // Without the execute permission the script could not be started as a program.
    fake.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ASSERT_TRUE(run.start({{QStringLiteral("media"), QJsonObject{{QStringLiteral("autoScan"), false}}}}));
    const QString token = run.login(QStringLiteral("admin"), QStringLiteral("maple735"));
    ASSERT_EQ(run.post(QStringLiteral("/api/media/transcode"), {{QStringLiteral("path"), QStringLiteral("/media/Films/k.avi")}}, token)
                  .status,
              200);
    QFile pid(pidFile);
    // The shell creates the file before echo fills it, so existing is not enough. A size above 1
    // means at least one digit and the newline are there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pid.exists() && pid.size() > 1; }, 30000));
    ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
    const QString ffmpegProc = QStringLiteral("/proc/") + QString::fromLatin1(pid.readAll().trimmed());
    // The process must be seen alive before the kill, or its absence afterwards would prove
    // nothing.
    ASSERT_TRUE(QFileInfo::exists(ffmpegProc));

    // On Unix this is SIGKILL, which a process cannot catch, so no shutdown code of the service
    // runs and nothing there can stop the child.
    run.process()->kill();
    run.process()->waitForFinished(10000);
    // Gone, or a zombie waiting for whoever adopted it.
    const auto ended = [&] {
        QFile stat(ffmpegProc + QStringLiteral("/stat"));
        // When the stat file cannot be opened, the process has left /proc and counts as ended.
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray line = stat.readAll();
        // The state letter follows the process name, which stands in parentheses and may itself
        // contain spaces or parentheses, hence the search for the last one. In `4242 (sleep) S 1`
        // the letter two places on is S, still alive; Z is a zombie.
        return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
    };
    EXPECT_TRUE(QTest::qWaitFor(ended, 10000));
    if (!ended())
        QProcess::execute(QStringLiteral("kill"), {QStringLiteral("-9"), ffmpegProc.mid(6)});
}
