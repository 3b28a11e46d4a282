// The media endpoints through the router in process, with the real engine and ffmpeg behind
// them: requests and their refusals, job visibility between users, and the HLS files.
#include "server/api/media_endpoints.h"
#include "common/config.h"
#include "server/media/transcode_job.h"

#include <QDir>
#include <QProcess>
#include <QTest>

#include "storage_endpoint_fixture.h"

using namespace storagetest;

namespace {
// Upper limit in milliseconds, two minutes, for waits on the engine. qWaitFor returns as soon as
// its condition holds, so only a failing wait takes this long.
constexpr int kWaitMs = 120000;

// Makes a real, decodable clip from ffmpeg's own test pattern: at 25 frames a second, 2 seconds
// give 50 frames. ffmpeg picks the container from the extension of `path` and must be on the PATH.
// An existing file is overwritten (-y).
bool makeClip(const QString& path, double seconds)
{
    // ffmpeg does not create missing folders for its output.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
                  QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                  QStringLiteral("testsrc2=size=320x180:rate=25:duration=%1").arg(seconds), QStringLiteral("-c:v"),
                  QStringLiteral("mpeg4"), path});
    // waitForFinished is false when ffmpeg could not start or ran past 60 seconds, so the exit
    // code is read only once the process has ended.
    return ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0;
}
} // namespace

// Pins the text rewriting alone, without engine or fixture. Lines starting with # and blank lines
// get no token.
TEST(MediaPlaylistTokens, EveryUriLineGetsTheToken)
{
    // The rows in turn: a plain URI gets "?"; one with a query gets "&", one already carrying a
    // token keeps its old one, and CRLF becomes LF; blanks around a URI stay and the token is
    // percent-encoded, "a b/+" to a%20b%2F%2B; an empty token leaves the text untouched; an empty
    // playlist stays empty. With a token, input that ends in a newline comes out with one more.
    const struct {
        const char* in;
        const char* token;
        const char* out;
    } cases[] = {
        {"#EXTM3U\n#EXTINF:2.0,\nseg00000.ts\n", "abc", "#EXTM3U\n#EXTINF:2.0,\nseg00000.ts?access_token=abc\n\n"},
        {"a.ts?x=1\r\nb.ts?access_token=old\r\n#EXT-X-KEY:URI=\"k\"", "t",
         "a.ts?x=1&access_token=t\nb.ts?access_token=old\n#EXT-X-KEY:URI=\"k\""},
        {"  seg.ts  \n\n", "a b/+", "  seg.ts  ?access_token=a%20b%2F%2B\n\n\n"},
        {"seg.ts\n", "", "seg.ts\n"},
        {"", "t", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ApiRouter::addTokenToPlaylist(c.in, QLatin1String(c.token)), QByteArray(c.out)) << c.in;
}

// Adds media settings to the storage fixture, and helpers that see jobs as a user does, through
// the router and a token, so that access rules apply to what the tests read.
class MediaEndpointsTest : public StorageEndpointFixture {
protected:
    void SetUp() override
    {
        // The base goes first, so nothing it does to the configuration can overwrite the media
        // values set below.
        StorageEndpointFixture::SetUp();
        // This object is a copy: the changes reach the configuration only with the insert into the
        // root below.
        QJsonObject media = Config::mediaSection(Config::root());
        // The tests compare exact job counts, so only their own requests may create jobs.
        media.insert(QStringLiteral("autoScan"), false);
        // Short segments and the fastest x264 preset keep the real encode brief.
        media.insert(QStringLiteral("segmentSeconds"), 2);
        media.insert(QStringLiteral("preset"), QStringLiteral("ultrafast"));
        Config::root().insert(QStringLiteral("media"), media);
        Config::root(); // publishes the change to the engine's thread at once
    }
    // Goes through the service manager. A stopped media service still lists its jobs, and the
    // engine's own enqueue still takes new ones; the endpoint refuses them.
    void setMediaRunning(bool on)
    {
        app_.serviceManager().control(QStringLiteral("media"), on ? QStringLiteral("start") : QStringLiteral("stop"));
    }
    // The list as this token's user sees it. A refused request also gives an empty array, so an
    // empty result alone does not prove that there are no jobs.
    QJsonArray jobs(const QString& token) { return bodyObject(get(QStringLiteral("/api/media/jobs"), token)).value(QStringLiteral("items")).toArray(); }
    // An empty object means the job is not in this user's list, which serves as the visibility
    // check. Its status then reads as an empty string, so a poll for "ready" simply goes on.
    QJsonObject jobFor(const QString& token, const QString& id)
    {
        for (const QJsonValue& value : jobs(token)) {
            if (value.toObject().value(QStringLiteral("id")).toString() == id)
                return value.toObject();
        }
        return QJsonObject();
    }
    // A ready 480p job of the user's own 2-second clip.
    QString readyJob(const QString& logicalPath, const QString& absolutePath)
    {
        // EXPECT and not ASSERT: the fatal macros need a function returning void. A failure here
        // is recorded and the helper carries on, so callers check the id themselves.
        EXPECT_TRUE(makeClip(absolutePath, 2));
        const HttpResponse reply = post(QStringLiteral("/api/media/transcode"),
                                        {{QStringLiteral("path"), logicalPath}, {QStringLiteral("quality"), QStringLiteral("480p")}},
                                        user_);
        EXPECT_EQ(reply.status, 200) << reply.body.constData();
        const QString id = bodyObject(reply).value(QStringLiteral("id")).toString();
        // Each poll is a fresh request, and qWaitFor runs the event loop in between, so queued
        // work on this thread goes on. The id is returned even if the wait runs out.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return jobFor(user_, id).value(QStringLiteral("status")).toString() == QLatin1String("ready"); }, kWaitMs));
        return id;
    }
};

TEST_F(MediaEndpointsTest, TranscodeRequestsAndTheirRefusals)
{
    const QString clip = userHome() + QStringLiteral("/a.avi");
    QDir().mkpath(userHome());
    // These bytes are no video: the request is answered with a job before the source has to
    // decode.
    ASSERT_TRUE(writeFileBytes(clip, "placeholder"));
    // A missing quality means 1080p, while an explicit "auto" is refused below. The id from this
    // reply is used again further down.
    const HttpResponse noQuality = post(QStringLiteral("/api/media/transcode"), {{QStringLiteral("path"), QStringLiteral("/home/a.avi")}}, user_);
    EXPECT_EQ(noQuality.status, 200);
    EXPECT_EQ(bodyObject(noQuality).value(QStringLiteral("quality")).toString(), QStringLiteral("1080p"));

    const HttpResponse automatic = post(QStringLiteral("/api/media/transcode"),
                                        {{QStringLiteral("path"), QStringLiteral("/home/a.avi")}, {QStringLiteral("quality"), QStringLiteral("auto")}}, user_);
    EXPECT_EQ(automatic.status, 400);
    EXPECT_EQ(bodyObject(automatic).value(QStringLiteral("error")).toString(), QStringLiteral("quality_required"));

    const HttpResponse badRoot = post(QStringLiteral("/api/media/transcode"), {{QStringLiteral("path"), QStringLiteral("/nowhere/a.avi")}}, user_);
    EXPECT_EQ(badRoot.status, 400);
    EXPECT_EQ(bodyObject(badRoot).value(QStringLiteral("error")).toString(), QStringLiteral("unknown_root"));

    // The next request names the same path that was answered 200 above, so the 409 can only come
    // from the stopped service.
    setMediaRunning(false);
    const HttpResponse stopped = post(QStringLiteral("/api/media/transcode"), {{QStringLiteral("path"), QStringLiteral("/home/a.avi")}}, user_);
    EXPECT_EQ(stopped.status, 409);
    EXPECT_EQ(bodyObject(stopped).value(QStringLiteral("error")).toString(), QStringLiteral("media_stopped"));
    const QString job = QStringLiteral("/api/media/jobs/") + bodyObject(noQuality).value(QStringLiteral("id")).toString();
    EXPECT_EQ(post(job, {{QStringLiteral("action"), QStringLiteral("continue")}}, user_).status, 409);
    // Media is still stopped, yet an unknown action gets 400 and not the 409 of "continue".
    const HttpResponse unknown = post(job, {{QStringLiteral("action"), QStringLiteral("stop")}}, user_);
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(bodyObject(unknown).value(QStringLiteral("error")).toString(), QStringLiteral("unknown_action"));
    // An id of the right form that belongs to no job: "cancel" is a known action, and it is the
    // job that is not found.
    const HttpResponse missing = post(QStringLiteral("/api/media/jobs/0123456789abcdef_720p"), {{QStringLiteral("action"), QStringLiteral("cancel")}}, user_);
    EXPECT_EQ(bodyObject(missing).value(QStringLiteral("error")).toString(), QStringLiteral("job_action_failed"));
}

// Root names ignore case and the resolver cleans the rest: every spelling of one source is one job.
TEST_F(MediaEndpointsTest, SpellingsOfOneSourceShareOneJob)
{
    QDir().mkpath(mediaDir() + QStringLiteral("/Films"));
    ASSERT_TRUE(writeFileBytes(mediaDir() + QStringLiteral("/Films/a.avi"), "placeholder"));
    QStringList ids;
    // The plain form, an upper-case root, no leading slash with a doubled one inside, and a
    // trailing slash.
    for (const QString& spelling : {QStringLiteral("/media/Films/a.avi"), QStringLiteral("/MEDIA/Films/a.avi"),
                                    QStringLiteral("media//Films/a.avi"), QStringLiteral("/Media/Films/a.avi/")}) {
        const HttpResponse reply = post(QStringLiteral("/api/media/transcode"),
                                        {{QStringLiteral("path"), spelling}, {QStringLiteral("quality"), QStringLiteral("480p")}}, user_);
        EXPECT_EQ(reply.status, 200) << spelling.toStdString() << reply.body.constData();
        ids << bodyObject(reply).value(QStringLiteral("id")).toString();
    }
    ids.removeDuplicates();
    EXPECT_EQ(ids.size(), 1) << ids.join(QLatin1Char(' ')).toStdString();
    const QJsonArray listed = jobs(user_);
    // Fatal, because first() on an empty array is not allowed.
    ASSERT_EQ(listed.size(), 1);
    // The job keeps the root's own spelling, whichever form was asked for, and the case of the
    // folder below it.
    EXPECT_EQ(listed.first().toObject().value(QStringLiteral("path")).toString(), QStringLiteral("/media/Films/a.avi"));
    // "original" plays the file itself: the address is the raw file's, with the cleaned path
    // percent-encoded, so /MEDIA comes back as %2Fmedia.
    const HttpResponse play = get(QStringLiteral("/api/media/play"), user_,
                                  query({{QStringLiteral("path"), QStringLiteral("/MEDIA/Films/a.avi")}, {QStringLiteral("quality"), QStringLiteral("original")}}));
    EXPECT_EQ(bodyObject(play).value(QStringLiteral("url")).toString(), QStringLiteral("/api/files/raw?path=%2Fmedia%2FFilms%2Fa.avi"));
}

TEST_F(MediaEndpointsTest, TheEngineStartsWithTheApplicationAndFollowsTheMediaSwitch)
{
    // The engine may come up after the fixture is ready, so the first answer need not say enabled
    // yet.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return bodyObject(get(QStringLiteral("/api/media"), user_)).value(QStringLiteral("enabled")).toBool(); }, kWaitMs));
    const QJsonObject status = bodyObject(get(QStringLiteral("/api/media"), user_));
    EXPECT_TRUE(status.value(QStringLiteral("ffmpegReady")).toBool());
    EXPECT_EQ(status.value(QStringLiteral("processPriority")).toString(), QStringLiteral("belowNormal"));
    app_.media().setEnabled(false);
    // The default of true makes a reply without the field count as still enabled; a failed request
    // cannot pass for switched off.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !bodyObject(get(QStringLiteral("/api/media"), user_)).value(QStringLiteral("enabled")).toBool(true); }, kWaitMs));
}

TEST_F(MediaEndpointsTest, PlayAsksForAutoAndWallListsTheMediaShare)
{
    QDir().mkpath(mediaDir() + QStringLiteral("/Movies"));
    // A real clip, since the duration checked below is read from the source.
    ASSERT_TRUE(makeClip(mediaDir() + QStringLiteral("/Movies/Film.mkv"), 1));
    const HttpResponse play = get(QStringLiteral("/api/media/play"), user_, query({{QStringLiteral("path"), QStringLiteral("/media/Movies/Film.mkv")}}));
    ASSERT_EQ(play.status, 200);
    const QJsonObject answer = bodyObject(play);
    EXPECT_EQ(answer.value(QStringLiteral("url")).toString(), QStringLiteral("/api/files/raw?path=%2Fmedia%2FMovies%2FFilm.mkv"));
    // The tolerance of 0.1 seconds is two and a half frames at 25 a second.
    EXPECT_NEAR(answer.value(QStringLiteral("durationSec")).toDouble(), 1.0, 0.1) << "auto probes the source";
    EXPECT_TRUE(answer.contains(QStringLiteral("qualities")));

    // A path is given here, but /x is no known root.
    const HttpResponse noPath = get(QStringLiteral("/api/media/play"), user_, query({{QStringLiteral("path"), QStringLiteral("/x/y.mkv")}}));
    EXPECT_EQ(noPath.status, 400);

    const QJsonObject wall = bodyObject(get(QStringLiteral("/api/media/wall"), user_));
    EXPECT_TRUE(wall.value(QStringLiteral("ok")).toBool());
    ASSERT_EQ(wall.value(QStringLiteral("movies")).toArray().size(), 1);
    EXPECT_EQ(wall.value(QStringLiteral("movies")).toArray().first().toObject().value(QStringLiteral("path")).toString(),
              QStringLiteral("/media/Movies/Film.mkv"));
}

// Follows one finished job through its life. The order matters: the owner's reads need the job,
// the other user's attempts must leave it alone, and the removal comes last because it ends the
// job.
TEST_F(MediaEndpointsTest, HlsFilesGoOnlyToWhoMayOpenTheSource)
{
    const QString id = readyJob(QStringLiteral("/home/clip.avi"), userHome() + QStringLiteral("/clip.avi"));
    ASSERT_FALSE(id.isEmpty());

    const HttpResponse playlist = get(QStringLiteral("/api/media/hls/%1/index.m3u8").arg(id), user_);
    ASSERT_EQ(playlist.status, 200);
    EXPECT_EQ(playlist.contentType, QStringLiteral("application/vnd.apple.mpegurl"));
    EXPECT_EQ(playlist.headers.value(QStringLiteral("Cache-Control")), QStringLiteral("no-store"));
    // The token is written into the playlist, so a player can fetch the segments by their URIs
    // alone. A stored copy would hold the token too, hence no-store above.
    EXPECT_TRUE(playlist.body.contains("seg00000.ts?access_token=" + QUrl::toPercentEncoding(user_) + "\n"));
    EXPECT_TRUE(playlist.body.contains("#EXT-X-ENDLIST"));

    HttpRequest ranged = makeRequest(QStringLiteral("GET"), QStringLiteral("/api/media/hls/%1/seg00000.ts").arg(id), QByteArray(), user_);
    // Both ends of a byte range count: 0 to 187 is 188 bytes, one MPEG transport stream packet.
    ranged.headers.insert(QStringLiteral("range"), QStringLiteral("bytes=0-187"));
    const HttpResponse segment = ApiRouter::route(&app_, ranged);
    EXPECT_EQ(segment.status, 206);
    EXPECT_EQ(segment.fileLength, 188);
    EXPECT_EQ(segment.contentType, QStringLiteral("video/MP2T"));
    // Unlike the playlist, a segment may be kept for a day (86400 seconds), but only by the user's
    // own cache.
    EXPECT_EQ(segment.headers.value(QStringLiteral("Cache-Control")), QStringLiteral("private, max-age=86400"));

    // The administrator's "/home" is another folder: the job is not theirs to see or touch.
    EXPECT_EQ(get(QStringLiteral("/api/media/hls/%1/index.m3u8").arg(id), admin_).status, 403);
    EXPECT_TRUE(jobFor(admin_, id).isEmpty());
    const QJsonObject adminStatus = bodyObject(get(QStringLiteral("/api/media"), admin_));
    EXPECT_TRUE(adminStatus.value(QStringLiteral("jobs")).toArray().isEmpty());
    // The default of -1 tells a missing count from a true zero.
    EXPECT_EQ(adminStatus.value(QStringLiteral("jobCount")).toInt(-1), 0);
    // The same error as for an id that does not exist.
    EXPECT_EQ(bodyObject(post(QStringLiteral("/api/media/jobs/") + id, {{QStringLiteral("action"), QStringLiteral("delete")}}, admin_))
                  .value(QStringLiteral("error")).toString(),
              QStringLiteral("job_action_failed"));
    // The refused delete left the owner's job in place.
    EXPECT_EQ(bodyObject(get(QStringLiteral("/api/media"), user_)).value(QStringLiteral("jobs")).toArray().size(), 1);

    // Thirty newer jobs of the administrator's own do not push the user's job out of the status list.
    setMediaRunning(false);
    const QString adminHome = homesDir() + QLatin1Char('/') + kAdmin;
    for (int i = 0; i < 30; ++i) {
        const QString name = QStringLiteral("/c%1.avi").arg(i);
        ASSERT_TRUE(writeFileBytes(adminHome + name, "placeholder"));
        // Queued on the engine directly, since the endpoint answers 409 while media is stopped.
        // The logical path is the administrator's "/home", the absolute one the folder behind it.
        ASSERT_FALSE(app_.media().enqueue(QStringLiteral("/home") + name, adminHome + name, QStringLiteral("480p"))
                         .value(QStringLiteral("id")).toString().isEmpty());
    }
    // 31 jobs exist now; the user's list and count must both be 1, and the administrator's 30.
    const QJsonObject userStatus = bodyObject(get(QStringLiteral("/api/media"), user_));
    const QJsonArray listed = userStatus.value(QStringLiteral("jobs")).toArray();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed.first().toObject().value(QStringLiteral("id")).toString(), id);
    EXPECT_EQ(userStatus.value(QStringLiteral("jobCount")).toInt(), 1) << "the administrator's jobs are not counted";
    const QJsonObject ownStatus = bodyObject(get(QStringLiteral("/api/media"), admin_));
    EXPECT_EQ(ownStatus.value(QStringLiteral("jobs")).toArray().size(), 30);
    EXPECT_EQ(ownStatus.value(QStringLiteral("jobCount")).toInt(), 30);

    // In turn: no file name, an empty id, two names that are not served, and the id in upper case,
    // which unlike a root name must match exactly. The owner asks, so the 404 is about the address
    // and not about access.
    for (const QString& bad : {QStringLiteral("/api/media/hls/") + id, QStringLiteral("/api/media/hls//index.m3u8"),
                               QStringLiteral("/api/media/hls/%1/part.m3u8").arg(id),
                               QStringLiteral("/api/media/hls/%1/segments.json").arg(id),
                               QStringLiteral("/api/media/hls/%1/index.m3u8").arg(id.toUpper())})
        EXPECT_EQ(get(bad, user_).status, 404) << bad.toStdString();

    const HttpResponse removed = post(QStringLiteral("/api/media/jobs/") + id, {{QStringLiteral("action"), QStringLiteral("remove")}}, user_);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(bodyObject(removed).value(QStringLiteral("id")).toString(), id);
    // The playlist is gone as soon as the removal is answered; the folder on disk may follow
    // later, so the next check waits for it.
    EXPECT_EQ(get(QStringLiteral("/api/media/hls/%1/index.m3u8").arg(id), user_).status, 404);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(jobDirFor(id)); }, kWaitMs));
}
