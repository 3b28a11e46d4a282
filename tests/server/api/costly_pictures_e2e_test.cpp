// What a member's small picture can cost the real service: files whose header hides their decode's
// memory (an animation's canvas, a GIF's screen, a HEIC grid's tiles, a DNG preview's size) or
// its work (a repeated scan, data after a PNG's rows, compressed text). Each is refused or answered
// with a small rise of the service's memory and little CPU (its still worker's included), while an
// administrator's thumbnail asked meanwhile comes back; and one member's many costly pictures at
// once never keep another member's thumbnail waiting behind them.
#include "common/paths.h"

#include <QBuffer>
#include <QDir>
#include <QSet>
#include <QTimer>
#include <QFile>

#include <algorithm>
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
// What the service holds beside its decodes while it answers a burst: threads, buffers, answers.
constexpr double kBesideTheDecodesMb = 48;
const QString kCarol = QStringLiteral("carol");
const QString kDave = QStringLiteral("dave");
const QString kOtherPassword = QStringLiteral("other-pass-42");

// One share the decode budget gave or took back, from its own account (`KOVA_DECODE_BUDGET_LOG`).
struct BudgetEntry {
    bool wait = false;
    bool take = false;
    QString member;
    qint64 bytes = 0;
    qint64 inUse = 0;
};

std::vector<BudgetEntry> budgetEntries(const QString& log)
{
    std::vector<BudgetEntry> entries;
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 4)
            entries.push_back({fields[0] == "wait", fields[0] == "take", QString::fromUtf8(fields[1]), fields[2].toLongLong(),
                               fields[3].toLongLong()});
    }
    return entries;
}

// The position of the `nth` share `member` asked for (`wait`) or took (0 the first); -1 for none.
int nthOf(const std::vector<BudgetEntry>& entries, const QString& member, int nth, bool wait = false)
{
    for (size_t i = 0; i < entries.size(); ++i) {
        if ((wait ? entries[i].wait : entries[i].take) && entries[i].member == member && nth-- == 0)
            return int(i);
    }
    return -1;
}

// The shares taken while `member`'s first one waited by members whose turn could not have come
// before his: any member served before he asked (he had never been served), or a second share
// of one member meanwhile. Members never served who asked before him go first by turn.
int turnsPassedWhileWaiting(const std::vector<BudgetEntry>& entries, const QString& member)
{
    const int asked = nthOf(entries, member, 0, true);
    const int taken = nthOf(entries, member, 0);
    if (asked < 0 || taken < 0)
        return -1;
    QSet<QString> servedBefore;
    for (int i = 0; i < asked; ++i) {
        if (entries[size_t(i)].take)
            servedBefore.insert(entries[size_t(i)].member);
    }
    int passed = 0;
    for (int i = asked; i < taken; ++i) {
        if (!entries[size_t(i)].take)
            continue;
        passed += servedBefore.contains(entries[size_t(i)].member) ? 1 : 0;
        servedBefore.insert(entries[size_t(i)].member);
    }
    return passed;
}

// The RSS of the service's child processes (still workers, ffmpeg) in MB, added up.
double childrenMb(qint64 pid, const char* key)
{
    double total = 0;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks + QLatin1Char('/') + task + QStringLiteral("/children"));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& child : children.readAll().split(' ')) {
            if (!child.trimmed().isEmpty())
                total += std::max(0.0, statusMb(child.trimmed().toLongLong(), key));
        }
    }
    return total;
}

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
        for (const QString& other : {kCarol, kDave})
            ASSERT_TRUE(run_.store().createUser(other, kOtherPassword, QStringLiteral("kova_users"), -1));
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
        carol_ = run_.login(kCarol, kOtherPassword);
        dave_ = run_.login(kDave, kOtherPassword);
        return !admin_.isEmpty() && !alice_.isEmpty() && !bob_.isEmpty() && !carol_.isEmpty() && !dave_.isEmpty()
               && run_.process();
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
    QString carol_;
    QString dave_;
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

// Many costly pictures of one member at once: another member's small thumbnail or HEIC asked
// after them takes its share of the decode budget (and a still worker's slot) before her second
// one does, whatever the machine is doing meanwhile, and every one of hers is drawn. What the
// service and its workers hold stays within the budget. Turns are read from the budget's own
// account, never from the clock.
TEST_F(CostlyPicturesE2ETest, OneMembersCostlyPicturesNeverHoldUpAnothers)
{
    const QString log = run_.dataDir() + QStringLiteral("/budget.log");
    qputenv("KOVA_DECODE_BUDGET_LOG", QFile::encodeName(log));
    const QString home = homesDir() + QStringLiteral("/alice");
    const QString first = home + QStringLiteral("/photo-0.heic");
    ASSERT_TRUE(stilltest::makeHeic(first, 6000, 4000));
    ASSERT_TRUE(stilltest::makeHeic(homesDir() + QStringLiteral("/bob/own.heic"), 640, 480));
    constexpr int kCostly = 8;
    for (int i = 1; i < kCostly; ++i) {
        const QString name = home + QStringLiteral("/photo-%1.heic").arg(i);
        ASSERT_EQ(::link(QFile::encodeName(first).constData(), QFile::encodeName(name).constData()), 0);
    }
    const bool started = start();
    qunsetenv("KOVA_DECODE_BUDGET_LOG");
    ASSERT_TRUE(started) << run_.output().toStdString();
    int edge = 160;
    for (const char* his : {"own.jpg", "own.heic"}) {
        QFile::remove(log);
        resetPeak(pid());
        const double before = statusMb(pid(), "VmRSS");
        double workersPeak = 0;
        QList<QPair<QString, QString>> asks;
        for (int i = 0; i < kCostly; ++i)
            asks.append({QStringLiteral("/home/photo-%1.heic").arg(i), alice_});
        asks.append({QStringLiteral("/home/") + QLatin1String(his), bob_});

        // A new edge each round: none of her thumbnails is in the cache yet.
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] { workersPeak = std::max(workersPeak, childrenMb(pid(), "VmHWM")); });
        sampler.start(5);
        const std::vector<Answer> answers = thumbsAtOnce(asks, ++edge, 300);
        sampler.stop();
        const double rise = statusMb(pid(), "VmHWM") - before;
        const Answer& bob = answers.back();
        for (int i = 0; i < kCostly; ++i)
            EXPECT_EQ(answers[size_t(i)].status, 200) << i;
        const std::vector<BudgetEntry> entries = budgetEntries(log);
        std::printf("bob's %s in %lld ms; turns passed while his waited: %d; rise %.1f MB, workers %.1f MB\n", his, bob.ms,
                    turnsPassedWhileWaiting(entries, kBob), rise, workersPeak);
        EXPECT_EQ(bob.status, 200) << his;
        EXPECT_EQ(turnsPassedWhileWaiting(entries, kBob), 0) << "bob waited for one of alice's pictures: " << his;
        for (const BudgetEntry& entry : entries)
            EXPECT_LE(entry.inUse, qint64(kDecodeBudgetMb) << 20);
        EXPECT_LT(rise + workersPeak, kDecodeBudgetMb + kBesideTheDecodesMb) << his;
        if (QByteArray(his).endsWith(".jpg"))
            EXPECT_TRUE(isGreen(middleColor(bob.body)));
    }
}

// Two and then three members each ask for many admitted costly pictures (animated WebPs whose
// canvas takes nearly the whole budget) at once; a fourth member's ordinary photo asked after
// them is the next to take a share of the budget, and the service's memory stays within the
// budget all along.
TEST_F(CostlyPicturesE2ETest, MembersCostlyPicturesTogetherLeaveAnothersThumbnailItsTurn)
{
    const QString log = run_.dataDir() + QStringLiteral("/budget.log");
    qputenv("KOVA_DECODE_BUDGET_LOG", QFile::encodeName(log));
    constexpr int kCostly = 8;
    const QByteArray canvas = costly::animatedWebpWithCanvas(run_.dataDir() + QStringLiteral("/c.webp"), 3660);
    ASSERT_FALSE(canvas.isEmpty());
    for (const QString& member : {kAlice, kBob, kDave}) {
        for (int i = 0; i < kCostly; ++i)
            ASSERT_TRUE(writeFile(homesDir() + QStringLiteral("/%1/canvas-%2.webp").arg(member).arg(i), canvas));
    }
    ASSERT_TRUE(writePicture(homesDir() + QStringLiteral("/carol/photo.jpg"), Qt::green, QSize(4000, 3000)));
    const bool started = start();
    qunsetenv("KOVA_DECODE_BUDGET_LOG");
    ASSERT_TRUE(started) << run_.output().toStdString();
    ASSERT_EQ(thumbsAtOnce({{QStringLiteral("/home/own.jpg"), admin_}}, 96, 0).front().status, 200);
    int edge = 200;
    const QList<QList<QPair<QString, QString>>> crowds{{{kAlice, alice_}, {kBob, bob_}},
                                                       {{kAlice, alice_}, {kBob, bob_}, {kDave, dave_}}};
    for (const auto& crowd : crowds) {
        QFile::remove(log);
        resetPeak(pid());
        const double before = statusMb(pid(), "VmRSS");
        QList<QPair<QString, QString>> asks;
        for (int i = 0; i < kCostly; ++i) {
            for (const auto& member : crowd)
                asks.append({QStringLiteral("/home/canvas-%1.webp").arg(i), member.second});
        }
        asks.append({QStringLiteral("/home/photo.jpg"), carol_});
        const std::vector<Answer> answers = thumbsAtOnce(asks, ++edge, 300);
        const double rise = statusMb(pid(), "VmHWM") - before;
        const Answer& carol = answers.back();
        for (size_t i = 0; i + 1 < answers.size(); ++i)
            EXPECT_EQ(answers[i].status, 200) << i;
        EXPECT_EQ(carol.status, 200);
        EXPECT_TRUE(isGreen(middleColor(carol.body)));
        // Carol's is the next share the budget gives once she asks: nobody's turn comes before hers.
        const std::vector<BudgetEntry> entries = budgetEntries(log);
        std::printf("%d members: carol's photo in %lld ms, turns passed while hers waited: %d; rise %.1f MB\n",
                    int(crowd.size()), carol.ms, turnsPassedWhileWaiting(entries, kCarol), rise);
        EXPECT_EQ(turnsPassedWhileWaiting(entries, kCarol), 0) << "carol waited behind the crowd's turns";
        for (const BudgetEntry& entry : entries)
            EXPECT_LE(entry.inUse, qint64(kDecodeBudgetMb) << 20);
        EXPECT_LT(rise, kDecodeBudgetMb + kBesideTheDecodesMb) << crowd.size() << " members";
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
