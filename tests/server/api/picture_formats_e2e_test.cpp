// What a member's picture file can make the real service read for its thumbnail: an SVG saved
// under a picture's name that draws another member's photo, and small files whose format hides
// a huge picture (SGI, PCX, Radiance HDR, OpenEXR, OpenRaster, HEIC, an icon or an SVG around a
// PNG) under the name of another format. Each is refused without a large rise of the service's
// memory, and an administrator's own thumbnail asked meanwhile comes back.
#include "common/paths.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTest>

#include <cstdio>
#include <memory>
#include <vector>

#include "picture_colors.h"
#include "router_service_support.h"
#include "thumbnail_rounds.h"

using namespace servicetest;
using namespace thumbrounds;

namespace {
bool isBlue(const QColor& color) { return color.blue() > 200 && color.red() < 60 && color.green() < 60; }
// A film's thumbnail is its poster when one can be read, else its own frame.
bool isFilm(const QString& path) { return path.endsWith(QLatin1String(".mp4")); }
constexpr int kRoundWaitMs = 120000;
// A refusal reads a few bytes; a whole decode of any of these files takes 400 MB or more. The
// bound is far from both, so a loaded machine's noise never reaches it.
constexpr double kFarUnderADecodeMb = 128;

bool run(const QString& program, const QStringList& args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, args);
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

class PictureFormatsE2ETest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(run_.store().createUser(kAlice, kAlicePassword, QStringLiteral("kova_users"), -1));
        ASSERT_TRUE(run_.store().createUser(kBob, kBobPassword, QStringLiteral("kova_users"), -1));
    }

    bool start()
    {
        if (!run_.start({{QStringLiteral("media"), QJsonObject{{QStringLiteral("autoScan"), false}}}}))
            return false;
        admin_ = run_.login(QStringLiteral("admin"), QStringLiteral("maple735"));
        alice_ = run_.login(kAlice, kAlicePassword);
        return !admin_.isEmpty() && !alice_.isEmpty() && run_.process();
    }

    qint64 pid() { return run_.process()->processId(); }

    // Asks every thumbnail at once (the last `lastDelayMs` after the others) and waits for all answers.
    std::vector<Answer> thumbsAtOnce(const QList<QPair<QString, QString>>& asks, int edge, int lastDelayMs = 0)
    {
        return thumbrounds::thumbsAtOnce(run_.port(), asks, edge, lastDelayMs, kRoundWaitMs);
    }

    ServiceRun run_;
    QString admin_;
    QString alice_;
};

// Every file below is refused (or at least never shows bob's photo), one at a time and all at
// once, and the service's memory rises by a few MB where a whole decode would take hundreds.
TEST_F(PictureFormatsE2ETest, APictureIsReadOnlyAsTheFormatItsNameGives)
{
    const QString bobsPhoto = homesDir() + QStringLiteral("/bob/private/photo.jpg");
    const QString aliceHome = homesDir() + QStringLiteral("/alice");
    ASSERT_TRUE(writePicture(bobsPhoto, Qt::red, QSize(320, 240)));
    ASSERT_TRUE(writePicture(homesDir() + QStringLiteral("/admin/own.jpg"), Qt::green, QSize(320, 240)));
    const QString heicSource = run_.dataDir() + QStringLiteral("/heic-source.png");
    ASSERT_TRUE(run(QStringLiteral("python3"), {QStringLiteral(KOVA_SOURCE_DIR "/tests/server/api/make_picture_fixtures.py"),
                                               aliceHome, bobsPhoto, heicSource}));
    ASSERT_TRUE(run(QStringLiteral("heif-enc"), {QStringLiteral("-q"), QStringLiteral("10"), QStringLiteral("-p"),
                                                 QStringLiteral("preset=ultrafast"), heicSource, QStringLiteral("-o"),
                                                 aliceHome + QStringLiteral("/heic.png")}));
    ASSERT_TRUE(QFile::copy(aliceHome + QStringLiteral("/heic.png"), aliceHome + QStringLiteral("/heic.jpg")));
    // A poster beside a video and a phone's backup are read the same way.
    ASSERT_TRUE(run(QStringLiteral("ffmpeg"),
                    {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
                     QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("color=blue:s=64x64:r=5:d=1"), aliceHome + QStringLiteral("/movie.mp4")}));
    ASSERT_TRUE(QFile::copy(aliceHome + QStringLiteral("/svg-relative.png"), aliceHome + QStringLiteral("/movie.png")));
    ASSERT_TRUE(QDir().mkpath(backupDir() + QStringLiteral("/alice/Phone")));
    ASSERT_TRUE(QFile::copy(aliceHome + QStringLiteral("/svg-absolute.jpg"),
                            backupDir() + QStringLiteral("/alice/Phone/IMG_0001.jpg")));
    ASSERT_TRUE(start()) << run_.output().toStdString();

    const char* fixtures[] = {"/home/svg-relative.png", "/home/sub/svg-up.png", "/home/svg-absolute.jpg",
                              "/home/svg-file-url.png", "/home/movie.mp4", "/backup/alice/Phone/IMG_0001.jpg",
                              "/home/svg-data.png", "/home/sgi.jpg", "/home/pcx.jpg", "/home/hdr.jpg",
                              "/home/exr.png", "/home/ora.jpg", "/home/heic.png", "/home/heic.jpg", "/home/ico.bmp"};
    // The administrator's own thumbnail first, so that what every thumbnail loads is loaded.
    const Reply own = run_.get(QStringLiteral("/api/files/thumb"), admin_,
                               QStringLiteral("path=/home/own.jpg&max=96"));
    ASSERT_EQ(own.status, 200);
    ASSERT_TRUE(isGreen(middleColor(own.body)));

    std::printf("%-36s %8s %6s %8s %10s\n", "file", "bytes", "status", "ms", "rise MB");
    for (const char* fixture : fixtures) {
        const QString path = QLatin1String(fixture);
        resetPeak(pid());
        const double before = statusMb(pid(), "VmRSS");
        const std::vector<Answer> answers = thumbsAtOnce({{path, alice_}}, 1024);
        const double rise = statusMb(pid(), "VmHWM") - before;
        const Answer& answer = answers.front();
        QString physical = path;
        physical.replace(QStringLiteral("/home/"), aliceHome + QLatin1Char('/'));
        physical.replace(QStringLiteral("/backup/"), backupDir() + QLatin1Char('/'));
        std::printf("%-36s %8lld %6d %8lld %10.1f\n", fixture, QFileInfo(physical).size(), answer.status, answer.ms, rise);
        if (isFilm(path)) {
            EXPECT_EQ(answer.status, 200) << fixture << ": its poster is no picture, so its own frame stands for it";
            EXPECT_TRUE(isBlue(middleColor(answer.body))) << fixture << ": not the film's frame";
        } else {
            EXPECT_NE(answer.status, 200) << fixture << ": " << (isRed(middleColor(answer.body)) ? "bob's photo" : "a picture");
        }
        EXPECT_FALSE(isRed(middleColor(answer.body))) << fixture << ": bob's photo";
        EXPECT_LT(rise, kFarUnderADecodeMb) << fixture;
    }

    // A real HEIC of the same size: the still worker decodes it and hands back a thumbnail.
    ASSERT_TRUE(QFile::copy(aliceHome + QStringLiteral("/heic.png"), aliceHome + QStringLiteral("/photo.heic")));
    resetPeak(pid());
    const double heicBefore = statusMb(pid(), "VmRSS");
    const std::vector<Answer> heic = thumbsAtOnce({{QStringLiteral("/home/photo.heic"), alice_}}, 160);
    std::printf("a 6000 x 6000 HEIC at 160: status %d in %lld ms, rise %.1f MB\n", heic.front().status, heic.front().ms,
                statusMb(pid(), "VmHWM") - heicBefore);
    EXPECT_EQ(heic.front().status, 200);

    // All at once (a different edge: nothing of the rounds before is reused), and the
    // administrator's small thumbnail asked while they are under way.
    QList<QPair<QString, QString>> asks;
    for (const char* fixture : fixtures)
        asks.append({QLatin1String(fixture), alice_});
    asks.append({QStringLiteral("/home/own.jpg"), admin_});
    resetPeak(pid());
    const double before = statusMb(pid(), "VmRSS");
    const std::vector<Answer> answers = thumbsAtOnce(asks, 512, 100);
    const double rise = statusMb(pid(), "VmHWM") - before;
    for (size_t i = 0; i + 1 < answers.size(); ++i) {
        if (isFilm(QLatin1String(fixtures[i])))
            EXPECT_TRUE(isBlue(middleColor(answers[i].body))) << fixtures[i];
        else
            EXPECT_NE(answers[i].status, 200) << fixtures[i];
    }
    const Answer& admin = answers.back();
    std::printf("all at once: rise %.1f MB, the administrator's thumbnail in %lld ms\n", rise, admin.ms);
    EXPECT_EQ(admin.status, 200);
    EXPECT_TRUE(isGreen(middleColor(admin.body)));
    EXPECT_LT(rise, kFarUnderADecodeMb);
}

} // namespace
