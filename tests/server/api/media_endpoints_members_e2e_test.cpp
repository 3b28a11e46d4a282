// What one member's media can do to others through the real service and the real ffmpeg: a
// playlist saved under a video's name, a poster named by an .nfo, a film deleted while its
// transcode is kept, and a video whose frame grab fails slowly.
#include "common/paths.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTest>
#include <QUrlQuery>

#include "picture_colors.h"
#include "router_service_support.h"

using namespace servicetest;

namespace {
const QString kAlice = QStringLiteral("alice");
const QString kAlicePassword = QStringLiteral("alice-pass-42");
const QString kBob = QStringLiteral("bob");
const QString kBobPassword = QStringLiteral("bob-pass-42");
constexpr int kJobWaitMs = 120000;

bool makeClip(const QString& path, const QString& color = QStringLiteral("testsrc2"), const QStringList& format = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                             QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                             color + (color.contains(QLatin1Char('=')) ? QStringLiteral(":") : QStringLiteral("="))
                                 + QStringLiteral("size=320x180:rate=25:duration=3")}
                     + format + QStringList{path});
    return ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0;
}

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray playlistOf(const QString& target)
{
    return "#EXTM3U\n#EXT-X-TARGETDURATION:20\n#EXTINF:20.0,\n" + target.toUtf8() + "\n#EXT-X-ENDLIST\n";
}

class MediaMembersE2ETest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(run_.store().createUser(kAlice, kAlicePassword, QStringLiteral("kova_users"), -1));
        ASSERT_TRUE(run_.store().createUser(kBob, kBobPassword, QStringLiteral("kova_users"), -1));
    }

    bool start()
    {
        if (!run_.start({{QStringLiteral("media"), QJsonObject{{QStringLiteral("autoScan"), false},
                                                                {QStringLiteral("segmentSeconds"), 2},
                                                                {QStringLiteral("preset"), QStringLiteral("ultrafast")}}}}))
            return false;
        admin_ = run_.login(QStringLiteral("admin"), QStringLiteral("maple735"));
        alice_ = run_.login(kAlice, kAlicePassword);
        bob_ = run_.login(kBob, kBobPassword);
        return !admin_.isEmpty() && !alice_.isEmpty() && !bob_.isEmpty();
    }

    Reply thumb(const QString& path, const QString& token)
    {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("path"), path);
        query.addQueryItem(QStringLiteral("max"), QStringLiteral("160"));
        return run_.get(QStringLiteral("/api/files/thumb"), token, query.toString(QUrl::FullyEncoded));
    }

    QJsonObject job(const QString& id, const QString& token)
    {
        for (const QJsonValue& item : run_.get(QStringLiteral("/api/media/jobs"), token).json().value(QStringLiteral("items")).toArray()) {
            if (item.toObject().value(QStringLiteral("id")).toString() == id)
                return item.toObject();
        }
        return QJsonObject();
    }

    // Queues a 480p transcode and waits until it has settled; the job as the owner then sees it.
    QJsonObject transcodeAndWait(const QString& path, const QString& token)
    {
        const Reply queued = run_.post(QStringLiteral("/api/media/transcode"),
                                       {{QStringLiteral("path"), path}, {QStringLiteral("quality"), QStringLiteral("480p")}}, token);
        const QString id = queued.text("id");
        if (id.isEmpty())
            return queued.json();
        QJsonObject settled;
        QTest::qWaitFor(
            [&] {
                settled = job(id, token);
                const QString status = settled.value(QStringLiteral("status")).toString();
                return status == QLatin1String("ready") || status == QLatin1String("failed")
                       || status == QLatin1String("skipped");
            },
            kJobWaitMs);
        return settled;
    }

    ServiceRun run_;
    QString admin_;
    QString alice_;
    QString bob_;
};

// A text file named like a video that lists other files (an HLS playlist) is no video: neither
// its thumbnail nor its transcode reads what it names, inside the storage root or outside it.
// A transcode that fails tells the member the name he knows, not where the file lies.
TEST_F(MediaMembersE2ETest, AVideoFileOpensNothingButItself)
{
    const QString bobsClip = homesDir() + QStringLiteral("/bob/secret2.ts");
    const QString outsideClip = run_.dataDir() + QStringLiteral("/outside/clip.ts");
    ASSERT_TRUE(makeClip(bobsClip));
    ASSERT_TRUE(makeClip(outsideClip));
    ASSERT_TRUE(writeBytes(mediaDir() + QStringLiteral("/sub/a.mp4"), playlistOf(bobsClip)));
    ASSERT_TRUE(writeBytes(mediaDir() + QStringLiteral("/sub/b.mp4"), playlistOf(outsideClip)));
    const QString whole = run_.dataDir() + QStringLiteral("/whole.mp4");
    ASSERT_TRUE(makeClip(whole, QStringLiteral("testsrc2"), {QStringLiteral("-c:v"), QStringLiteral("libx264")}));
    QFile source(whole);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    ASSERT_TRUE(writeBytes(mediaDir() + QStringLiteral("/trunc.mp4"), source.read(source.size() / 2)));
    ASSERT_TRUE(start());

    const struct {
        const char* path;
        bool playlist;
    } cases[] = {{"/media/sub/a.mp4", true}, {"/media/sub/b.mp4", true}, {"/media/trunc.mp4", false}};
    for (const auto& c : cases) {
        const QString path = QLatin1String(c.path);
        if (c.playlist) {
            const Reply picture = thumb(path, alice_);
            EXPECT_NE(picture.status, 200) << c.path << ": a thumbnail of what the playlist names";
            EXPECT_FALSE(picture.body.startsWith("\xFF\xD8")) << c.path;
        }
        const QJsonObject settled = transcodeAndWait(path, alice_);
        EXPECT_EQ(settled.value(QStringLiteral("status")).toString(), QStringLiteral("failed")) << c.path;
        const QString error = settled.value(QStringLiteral("error")).toString();
        EXPECT_FALSE(error.contains(storageRoot())) << c.path << ": " << error.toStdString();
        EXPECT_FALSE(error.contains(run_.dataDir())) << c.path << ": " << error.toStdString();
        EXPECT_TRUE(error.contains(path)) << c.path << ": " << error.toStdString();
    }
}

// A poster named by an .nfo, or found beside the share's folder, must lie inside the video's
// own share: /media's parent is the whole storage root, and bob's home is there.
TEST_F(MediaMembersE2ETest, PostersComeOnlyFromTheVideosShare)
{
    ASSERT_TRUE(writePicture(homesDir() + QStringLiteral("/bob/secret.jpg"), Qt::red));
    ASSERT_TRUE(writePicture(storageRoot() + QStringLiteral("/poster.jpg"), Qt::red));
    ASSERT_TRUE(writePicture(mediaDir() + QStringLiteral("/Films/art/green.jpg"), Qt::green));
    ASSERT_TRUE(makeClip(mediaDir() + QStringLiteral("/clip.mp4"), QStringLiteral("color=c=blue")));
    ASSERT_TRUE(makeClip(mediaDir() + QStringLiteral("/plain.mp4"), QStringLiteral("color=c=blue")));
    ASSERT_TRUE(makeClip(mediaDir() + QStringLiteral("/Films/film.mp4"), QStringLiteral("color=c=blue")));
    ASSERT_TRUE(writeBytes(mediaDir() + QStringLiteral("/clip.nfo"), "<movie><thumb>../homes/bob/secret.jpg</thumb></movie>"));
    ASSERT_TRUE(writeBytes(mediaDir() + QStringLiteral("/Films/film.nfo"), "<movie><thumb>art/green.jpg</thumb></movie>"));
    ASSERT_TRUE(start());

    const struct {
        const char* path;
        bool green;
    } cases[] = {{"/media/clip.mp4", false}, {"/media/plain.mp4", false}, {"/media/Films/film.mp4", true}};
    for (const auto& c : cases) {
        const Reply picture = thumb(QLatin1String(c.path), alice_);
        ASSERT_EQ(picture.status, 200) << c.path << " " << picture.body.left(200).constData();
        const QColor middle = middleColor(picture.body);
        EXPECT_FALSE(isRed(middle)) << c.path << ": a picture from outside /media";
        EXPECT_EQ(isGreen(middle), c.green) << c.path;
    }
}

// A film deleted and purged takes its transcode along: no playlist or segment is served any
// more, the job is gone from the list and its files from the cache.
TEST_F(MediaMembersE2ETest, ADeletedFilmEndsItsTranscode)
{
    ASSERT_TRUE(makeClip(mediaDir() + QStringLiteral("/many/v1.mpg"), QStringLiteral("testsrc2"),
                         {QStringLiteral("-c:v"), QStringLiteral("mpeg1video"), QStringLiteral("-f"), QStringLiteral("mpeg")}));
    ASSERT_TRUE(start());
    const QJsonObject ready = transcodeAndWait(QStringLiteral("/media/many/v1.mpg"), admin_);
    ASSERT_EQ(ready.value(QStringLiteral("status")).toString(), QStringLiteral("ready")) << QJsonDocument(ready).toJson().constData();
    const QString id = ready.value(QStringLiteral("id")).toString();
    const QString playlist = QStringLiteral("/api/media/hls/%1/index.m3u8").arg(id);
    const QString segment = QStringLiteral("/api/media/hls/%1/seg00000.ts").arg(id);
    const QString jobDir = transcodeCacheDir() + QLatin1Char('/') + id;
    ASSERT_EQ(run_.get(playlist, bob_).status, 200);
    ASSERT_EQ(run_.get(segment, bob_).status, 200);
    ASSERT_TRUE(QFileInfo::exists(jobDir));

    ASSERT_EQ(run_.post(QStringLiteral("/api/files/delete"), {{QStringLiteral("path"), QStringLiteral("/media/many/v1.mpg")}}, admin_)
                  .status,
              200);
    EXPECT_EQ(run_.get(playlist, bob_).status, 404) << "deleted: in the trash, no longer in the library";
    EXPECT_EQ(run_.get(segment, bob_).status, 404);
    QStringList ids;
    for (const QJsonValue& item : run_.get(QStringLiteral("/api/trash"), admin_).json().value(QStringLiteral("items")).toArray())
        ids << item.toObject().value(QStringLiteral("id")).toString();
    ASSERT_FALSE(ids.isEmpty());
    ASSERT_EQ(run_.post(QStringLiteral("/api/trash/purge"), {{QStringLiteral("ids"), QJsonArray::fromStringList(ids)}}, admin_).status,
              200);
    EXPECT_EQ(run_.get(playlist, bob_).status, 404);
    EXPECT_TRUE(QTest::qWaitFor([&] { return job(id, admin_).isEmpty() && !QFileInfo::exists(jobDir); }, 30000))
        << "the job and its cache files stay";
}

// A video whose frame grab fails slowly holds up only its own requests: another member's
// thumbnail comes meanwhile, and the failure is remembered for that version of the file. A
// stand-in ffmpeg holds that one file until the test lets it fail, and hands everything else to
// the real one: the other thumbnail comes while alice's are still held, however long it takes.
TEST_F(MediaMembersE2ETest, OneFailingVideoHoldsUpOnlyItsOwnThumbnails)
{
    const QString grabs = run_.dataDir() + QStringLiteral("/slow-grabs.log");
    const QString gate = run_.dataDir() + QStringLiteral("/slow-grabs.gate");
    ASSERT_TRUE(writeBytes(gate, "held"));
    QDir().mkpath(run_.dataDir() + QStringLiteral("/runtime"));
    ASSERT_TRUE(writeBytes(run_.dataDir() + QStringLiteral("/runtime/ffmpeg"),
                           QStringLiteral("#!/bin/sh\ncase \"$*\" in *slow.mp4*) echo grab >> '%1';"
                                          " while [ -f '%2' ]; do sleep 0.05; done; exit 1;; esac\n"
                                          "exec ffmpeg \"$@\"\n")
                               .arg(grabs, gate)
                               .toUtf8()));
    QFile(run_.dataDir() + QStringLiteral("/runtime/ffmpeg")).setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    ASSERT_TRUE(writeBytes(homesDir() + QStringLiteral("/alice/slow.mp4"), QByteArray(4096, 'x')));
    ASSERT_TRUE(makeClip(mediaDir() + QStringLiteral("/ok.mp4")));
    ASSERT_TRUE(start());

    QNetworkAccessManager network;
    const auto ask = [&](const QString& path, const QString& token) {
        QUrl url(QStringLiteral("http://127.0.0.1:%1/api/files/thumb").arg(run_.port()));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("path"), path);
        query.addQueryItem(QStringLiteral("max"), QStringLiteral("160"));
        url.setQuery(query);
        QNetworkRequest request(url);
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        return network.get(request);
    };
    QList<QNetworkReply*> slow;
    for (int i = 0; i < 3; ++i)
        slow << ask(QStringLiteral("/home/slow.mp4"), alice_);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(grabs).size() > 0; }, 30000));
    QElapsedTimer waited;
    waited.start();
    QNetworkReply* other = ask(QStringLiteral("/media/ok.mp4"), admin_);
    ASSERT_TRUE(QTest::qWaitFor([&] { return other->isFinished(); }, kJobWaitMs));
    std::cout << "the admin's thumbnail took " << waited.elapsed() << " ms beside alice's failing ones" << std::endl;
    int slowDone = 0;
    for (QNetworkReply* reply : slow)
        slowDone += reply->isFinished() ? 1 : 0;
    EXPECT_EQ(other->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_EQ(slowDone, 0) << "the admin's thumbnail waited for alice's failing grabs";
    QFile::remove(gate);

    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::all_of(slow.cbegin(), slow.cend(), [](QNetworkReply* reply) { return reply->isFinished(); }); },
        kJobWaitMs));
    for (QNetworkReply* reply : slow)
        EXPECT_NE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_NE(thumb(QStringLiteral("/home/slow.mp4"), alice_).status, 200);
    QFile log(grabs);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_LE(log.readAll().count('\n'), 3) << "one grab (three seek times) for this version of the file, not one per request";
    qDeleteAll(slow);
    delete other;
}
// Play answers are true: a file that is not there (or a folder) has no address to play from, and a
// transcode whose output is far short of its film is no film to play. The film's frames jump
// from its third second to the tenth hour; ffmpeg joins them, so its output holds six seconds
// of ten hours.
TEST_F(MediaMembersE2ETest, PlayAnswersAreTrue)
{
    ASSERT_TRUE(makeClip(homesDir() + QStringLiteral("/alice/here.mkv")));
    ASSERT_TRUE(QDir().mkpath(homesDir() + QStringLiteral("/alice/folder.mkv")));
    const QString first = run_.dataDir() + QStringLiteral("/first.ts");
    const QString second = run_.dataDir() + QStringLiteral("/second.ts");
    const QStringList mpeg4{QStringLiteral("-c:v"), QStringLiteral("mpeg4")};
    ASSERT_TRUE(makeClip(first, QStringLiteral("color=c=gray"), mpeg4));
    ASSERT_TRUE(makeClip(second, QStringLiteral("color=c=gray"), mpeg4 + QStringList{QStringLiteral("-output_ts_offset"),
                                                                                      QStringLiteral("36000")}));
    QFile a(first);
    QFile b(second);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    ASSERT_TRUE(writeBytes(mediaDir() + QStringLiteral("/gap.ts"), a.readAll() + b.readAll()));
    ASSERT_TRUE(start());

    const auto play = [&](const QString& path, const QString& quality) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("path"), path);
        query.addQueryItem(QStringLiteral("quality"), quality);
        return run_.get(QStringLiteral("/api/media/play"), alice_, query.toString(QUrl::FullyEncoded));
    };
    // Neither a file that is not there nor a folder named like a film has an address to play, a
    // transcode or a thumbnail: each road answers not found alike.
    for (const QString& absent : {QStringLiteral("/home/nothing-here.mkv"), QStringLiteral("/home/folder.mkv")}) {
        const Reply missing = play(absent, QStringLiteral("auto"));
        EXPECT_EQ(missing.status, 404) << absent.toStdString();
        EXPECT_EQ(missing.text("error"), QStringLiteral("not_found")) << absent.toStdString();
        EXPECT_FALSE(missing.json().contains(QStringLiteral("url"))) << absent.toStdString();
        const Reply transcode = run_.post(QStringLiteral("/api/media/transcode"),
                                          {{QStringLiteral("path"), absent}, {QStringLiteral("quality"), QStringLiteral("480p")}},
                                          alice_);
        EXPECT_EQ(transcode.status, 404) << absent.toStdString();
        EXPECT_EQ(transcode.text("error"), QStringLiteral("not_found")) << absent.toStdString();
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("path"), absent);
        const Reply thumb = run_.get(QStringLiteral("/api/files/thumb"), alice_, query.toString(QUrl::FullyEncoded));
        EXPECT_EQ(thumb.status, 404) << absent.toStdString();
        EXPECT_EQ(thumb.text("error"), QStringLiteral("not_found")) << absent.toStdString();
    }
    const Reply here = play(QStringLiteral("/home/here.mkv"), QStringLiteral("original"));
    EXPECT_EQ(here.status, 200);
    EXPECT_TRUE(here.json().value(QStringLiteral("playable")).toBool());

    const QJsonObject settled = transcodeAndWait(QStringLiteral("/media/gap.ts"), alice_);
    EXPECT_EQ(settled.value(QStringLiteral("status")).toString(), QStringLiteral("failed"))
        << QJsonDocument(settled).toJson().constData();
    EXPECT_EQ(settled.value(QStringLiteral("error")).toString(), QStringLiteral("output_short"));
    EXPECT_LT(settled.value(QStringLiteral("progress")).toDouble(), 1);
    const Reply answer = play(QStringLiteral("/media/gap.ts"), QStringLiteral("480p"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.json().value(QStringLiteral("fallback")).toBool()) << answer.body.constData();
    EXPECT_FALSE(answer.text("url").startsWith(QStringLiteral("/api/media/hls/"))) << answer.body.constData();
}
} // namespace
