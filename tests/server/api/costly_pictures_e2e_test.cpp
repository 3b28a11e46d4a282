// What a member's small picture can cost the real service: files whose header hides their decode's
// memory (an animation's canvas, a GIF's screen, a HEIC grid's tiles, a DNG preview's size) or
// its work (a repeated scan, data after a PNG's rows, compressed text). Each is refused or answered
// with a small rise of the service's memory and little CPU (its still worker's included), while an
// administrator's thumbnail asked meanwhile comes back; and one member's many costly pictures at
// once never keep another member's thumbnail waiting behind them.
#include "common/paths.h"

#include <QBuffer>
#include <QFile>

#include <cstdio>
#include <vector>

#include <unistd.h>

#include "costly_picture_fixtures.h"
#include "picture_colors.h"
#include "router_service_support.h"
#include "thumbnail_rounds.h"

using namespace servicetest;
using namespace thumbrounds;

namespace {
constexpr int kRoundWaitMs = 180000;
// A whole decode of any of these files takes 350 MB or more; a refusal a few.
constexpr double kFarUnderADecodeMb = 64;
// Each of these files took from 3 to 50 s of CPU to decode whole; a refusal takes milliseconds.
constexpr double kFarUnderADecodeCpuSeconds = 2.5;
// What the thumbnail decodes may hold at once, in MiB (as the figures below are).
constexpr double kDecodeBudgetMb = 256;

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return !bytes.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

class CostlyPicturesE2ETest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(run_.store().createUser(kAlice, kAlicePassword, QStringLiteral("kova_users"), -1));
        ASSERT_TRUE(run_.store().createUser(kBob, kBobPassword, QStringLiteral("kova_users"), -1));
        ASSERT_TRUE(writePicture(homesDir() + QStringLiteral("/admin/own.jpg"), Qt::green, QSize(640, 480)));
        ASSERT_TRUE(writePicture(homesDir() + QStringLiteral("/bob/own.jpg"), Qt::green, QSize(640, 480)));
    }

    bool start()
    {
        if (!run_.start({{QStringLiteral("media"), QJsonObject{{QStringLiteral("autoScan"), false}}}}))
            return false;
        admin_ = run_.login(QStringLiteral("admin"), QStringLiteral("maple735"));
        alice_ = run_.login(kAlice, kAlicePassword);
        bob_ = run_.login(kBob, kBobPassword);
        return !admin_.isEmpty() && !alice_.isEmpty() && !bob_.isEmpty() && run_.process();
    }

    qint64 pid() { return run_.process()->processId(); }

    std::vector<Answer> thumbsAtOnce(const QList<QPair<QString, QString>>& asks, int edge, int lastDelayMs)
    {
        return thumbrounds::thumbsAtOnce(run_.port(), asks, edge, lastDelayMs, kRoundWaitMs);
    }

    ServiceRun run_;
    QString admin_;
    QString alice_;
    QString bob_;
};

// One small file per way a header hides a decode's cost: each is refused (or answered without
// the hidden cost), and the administrator's own thumbnail asked meanwhile comes back.
TEST_F(CostlyPicturesE2ETest, EveryPictureCostsWhatItsSizeSays)
{
    using namespace costly;
    const QString home = homesDir() + QStringLiteral("/alice");
    QByteArray tile;
    {
        const QString tilePath = run_.dataDir() + QStringLiteral("/tile.heic");
        ASSERT_TRUE(stilltest::makeHeic(tilePath, 512, 512));
        QFile file(tilePath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        tile = file.readAll();
    }
    const QByteArray cmyk = cmykJpegStated(run_.dataDir(), 10900);
    struct Row {
        const char* name;
        QByteArray bytes;
        bool refused; // else answered, without what the header hides
        int atOnce = 1; // copies asked together
        double riseMb = kFarUnderADecodeMb;
    };
    const std::vector<Row> rows{
        {"cmyk-header-10900.jpg", jpegHeaderOnly(cmyk), true},
        {"cmyk-100-scans-10900.jpg", jpegWithScans(cmyk, 100), true},
        {"comments-1500-of-64-KiB.jpg", jpegWithComments(1500), false},
        {"grid-128x128-of-one-tile-stated-8.heic", heicGridOfOneTile(tile, 8, 128, 128, 1024, 1024), true},
        // Pictures the caps admitted, six at once: each is charged what its decode really holds,
        // and those over the budget are refused; the others run within it together.
        {"canvas-4700.webp", animatedWebpWithCanvas(run_.dataDir() + QStringLiteral("/c.webp"), 4700), true, 6},
        {"canvas-2000.webp", animatedWebpWithCanvas(run_.dataDir() + QStringLiteral("/d.webp"), 2000), false, 6,
         kDecodeBudgetMb},
        {"scans-100-8000.jpg", jpegWithScans(jpegWithRepeatedScan(8000, 0), 100), true, 6},
        {"canvas-16383.webp", animatedWebpWithCanvas(run_.dataDir() + QStringLiteral("/a.webp"), 16383), true},
        {"canvas-5600.webp", animatedWebpWithCanvas(run_.dataDir() + QStringLiteral("/b.webp"), 5600), true},
        {"screen-10950.gif", gifWithScreen(10950), true},
        {"grid-16x16-of-one-tile.heic", heicGridOfOneTile(tile, 512, 16, 16, 8192, 8192), true},
        {"grid-32x32-stated-512.heic", heicGridOfOneTile(tile, 512, 32, 32, 16384, 512), true},
        {"preview-12000.dng", dngWithLargePreview(12000), false},
        {"scan-repeated-1000.jpg", jpegWithRepeatedScan(8000, 1000), true},
        {"rows-then-2-GiB.png", pngWithHiddenWork(2048), true},
        {"texts-60-of-16-MiB.png", pngWithHiddenWork(16, 60), false},
    };
    const auto copyName = [](const Row& row, int copy) {
        return (row.atOnce > 1 ? QStringLiteral("%1-").arg(copy) : QString()) + QLatin1String(row.name);
    };
    for (const Row& row : rows) {
        for (int copy = 0; copy < row.atOnce; ++copy)
            ASSERT_TRUE(writeFile(home + QLatin1Char('/') + copyName(row, copy), row.bytes)) << row.name;
    }
    ASSERT_TRUE(start()) << run_.output().toStdString();
    // The administrator's own thumbnail first, so that what every thumbnail loads is loaded.
    ASSERT_EQ(thumbsAtOnce({{QStringLiteral("/home/own.jpg"), admin_}}, 96, 0).front().status, 200);

    std::printf("%-40s %9s %6s %8s %8s %8s %9s\n", "file", "bytes", "status", "ms", "rise MB", "cpu s", "admin ms");
    int edge = 100;
    for (const Row& row : rows) {
        resetPeak(pid());
        const double before = statusMb(pid(), "VmRSS");
        const double cpuBefore = cpuSeconds(pid());
        // A new edge each time: no thumbnail of a round before is reused.
        QList<QPair<QString, QString>> asks;
        for (int copy = 0; copy < row.atOnce; ++copy)
            asks.append({QStringLiteral("/home/") + copyName(row, copy), alice_});
        asks.append({QStringLiteral("/home/own.jpg"), admin_});
        // A new edge each time: no thumbnail of a round before is reused.
        const std::vector<Answer> answers = thumbsAtOnce(asks, ++edge, 100);
        const double rise = statusMb(pid(), "VmHWM") - before;
        const double cpu = cpuSeconds(pid()) - cpuBefore;
        const Answer& admin = answers.back();
        for (int copy = 0; copy < row.atOnce; ++copy) {
            const Answer& answer = answers[size_t(copy)];
            std::printf("%-40s %9d %6d %8lld %8.1f %8.2f %9lld\n", row.name, int(row.bytes.size()), answer.status,
                        answer.ms, rise, cpu, admin.ms);
            if (row.refused)
                EXPECT_EQ(answer.status, 400) << row.name;
            else
                EXPECT_EQ(answer.status, 200) << row.name;
        }
        EXPECT_LT(rise, row.riseMb) << row.name;
        EXPECT_LT(cpu, kFarUnderADecodeCpuSeconds * row.atOnce) << row.name;
        EXPECT_EQ(admin.status, 200) << row.name;
        EXPECT_TRUE(isGreen(middleColor(admin.body))) << row.name;
    }
}

// Many costly pictures of one member at once: another member's small thumbnail asked after
// them is answered before any of them, without waiting for a thread, a decode or a still
// worker's slot of hers; his own HEIC takes the worker's other slot.
TEST_F(CostlyPicturesE2ETest, OneMembersCostlyPicturesNeverHoldUpAnothers)
{
    const QString home = homesDir() + QStringLiteral("/alice");
    const QString first = home + QStringLiteral("/photo-0.heic");
    ASSERT_TRUE(stilltest::makeHeic(first, 6000, 4000));
    ASSERT_TRUE(stilltest::makeHeic(homesDir() + QStringLiteral("/bob/own.heic"), 640, 480));
    constexpr int kCostly = 8;
    for (int i = 1; i < kCostly; ++i) {
        const QString name = home + QStringLiteral("/photo-%1.heic").arg(i);
        ASSERT_EQ(::link(QFile::encodeName(first).constData(), QFile::encodeName(name).constData()), 0);
    }
    ASSERT_TRUE(start()) << run_.output().toStdString();
    int edge = 160;
    for (const char* his : {"own.jpg", "own.heic"}) {
        QList<QPair<QString, QString>> asks;
        for (int i = 0; i < kCostly; ++i)
            asks.append({QStringLiteral("/home/photo-%1.heic").arg(i), alice_});
        asks.append({QStringLiteral("/home/") + QLatin1String(his), bob_});

        // A new edge each round: none of her thumbnails is in the cache yet.
        const std::vector<Answer> answers = thumbsAtOnce(asks, ++edge, 300);
        const Answer& bob = answers.back();
        qint64 firstOfHers = -1;
        for (int i = 0; i < kCostly; ++i) {
            EXPECT_EQ(answers[size_t(i)].status, 200) << i;
            if (firstOfHers < 0 || answers[size_t(i)].endedAt < firstOfHers)
                firstOfHers = answers[size_t(i)].endedAt;
        }
        std::printf("bob's %s in %lld ms, ended at %lld ms; alice's first of %d ended at %lld ms\n", his, bob.ms,
                    bob.endedAt, kCostly, firstOfHers);
        EXPECT_EQ(bob.status, 200) << his;
        EXPECT_LT(bob.endedAt, firstOfHers) << "bob waited for one of alice's pictures: " << his;
        if (QByteArray(his).endsWith(".jpg"))
            EXPECT_TRUE(isGreen(middleColor(bob.body)));
    }
}

// A BMP may store its rows top to bottom (a negative height): it is read as every browser reads it.
TEST_F(CostlyPicturesE2ETest, ATopDownBmpIsAPicture)
{
    const QString home = homesDir() + QStringLiteral("/alice");
    for (const QSize size : {QSize(640, 480), QSize(4, 4)}) {
        QImage picture(size, QImage::Format_RGB32);
        picture.fill(Qt::green);
        QByteArray bmp;
        QBuffer buffer(&bmp);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(picture.save(&buffer, "BMP"));
        // Qt writes bottom-up: the same rows in the other order with the height negated.
        const int offset = qFromLittleEndian<qint32>(bmp.constData() + 10);
        const int bits = qFromLittleEndian<quint16>(bmp.constData() + 28);
        const int stride = (size.width() * bits + 31) / 32 * 4;
        QByteArray flipped = bmp.left(offset);
        for (int y = size.height() - 1; y >= 0; --y)
            flipped += bmp.mid(offset + y * stride, stride);
        qToLittleEndian<qint32>(-size.height(), flipped.data() + 22);
        ASSERT_TRUE(writeFile(home + QStringLiteral("/top-down-%1.bmp").arg(size.width()), flipped));
    }
    ASSERT_TRUE(start()) << run_.output().toStdString();
    for (const int width : {640, 4}) {
        const Reply answer = run_.get(QStringLiteral("/api/files/thumb"), alice_,
                                      QStringLiteral("path=/home/top-down-%1.bmp&max=96").arg(width));
        EXPECT_EQ(answer.status, 200) << width;
        EXPECT_TRUE(isGreen(middleColor(answer.body))) << width;
    }
}

} // namespace
