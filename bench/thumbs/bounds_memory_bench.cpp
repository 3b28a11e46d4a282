// Thumbnail bounds: the peak resident memory of FileService::thumbnail (with the media hooks the
// service uses) on small files that announce huge pictures, for one request and for six at once,
// and how long an administrator's small JPEG thumbnail asked meanwhile waits. The requests go the
// service's own road: jobs handed to a pool of six threads as the server's thumbnail pool takes
// them (`JobHandoff`, newest first, in turns by member), each member's request in his own turn.
// Inputs are made by vips and ffmpeg (the commands of the reports):
//   progressive  10950 x 10950 progressive JPEG, 4:4:4
//   webp         10950 x 10950 lossy WebP
//   poster       a 10 KB video beside a 20000 x 20000 grayscale PNG poster (one), and six
//                videos with 10950 x 10950 RGB PNG posters (six)
//   frames       a 12000 x 12000 MJPEG video (six copies for six)
//   misnamed     small files hiding huge pictures under another format's name (SGI, PCX,
//                Radiance HDR, OpenEXR, OpenRaster, an icon and an SVG around a PNG, a HEIC;
//                tests/server/api/make_picture_fixtures.py): each is refused
//   heic         a 6000 x 6000 HEIC through the still worker (kova-service --still-worker)
// Each still worker and each ffmpeg runs under GNU time: the largest peak of a round's children,
// as the kernel counted it, is told beside the service's, against the decode budget.
// Then members' turns: two and three members each ask three 61 MP progressive JPEGs at once, and
// a fourth member's 12 MP JPEG is asked a moment later, beside `stress-ng --cpu <cores>` when it
// is installed: how long the fourth waits.
// --short makes them at a tenth of the side (the misnamed files stay as they are). Not a test:
// run it by hand (see bounds.sh).
#include "bench_process.h"
#include "common/paths.h"
#include "server/media/media_hooks_factory.h"
#include "server/http/http_response.h"
#include "server/http/job_handoff.h"
#include "server/media/still_decode.h"
#include "server/storage/decode_budget.h"
#include "server/storage/file_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTemporaryDir>
#include <QThreadPool>

#include <cstdio>
#include <functional>

using thumbsbench::resetPeak;
using thumbsbench::statusMb;

namespace {
const QString kUser = QStringLiteral("bench");
constexpr int kAtOnce = 6;
constexpr int kPoolThreads = 6;  // the server's thumbnail pool
constexpr int kAdminDelayMs = 300;
constexpr double kTargetMb = 100; // tens of MB, not hundreds
constexpr double kHeicTargetMb = 30; // the worker decodes; the service reads back a thumbnail
constexpr qint64 kAdminTargetMs = 1500;
constexpr qint64 kFourthTargetMs = 1500;
constexpr double kBudgetMb = double(DecodeMemoryShare::kBudgetBytes) / (1024 * 1024); // a small thumbnail beside other members' large ones

// The children's peaks, appended by GNU time around each still worker and ffmpeg.
QString childPeaksFile;

// The largest peak a child (a still worker, an ffmpeg) reached, as the kernel counted it, since
// the last call, in MB.
double takeChildPeakMb()
{
    QFile file(childPeaksFile);
    double largest = 0;
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : file.readAll().split('\n'))
            if (line.startsWith("peak "))
                largest = std::max(largest, line.mid(5).toDouble() / 1024.0);
    }
    file.close();
    QFile::remove(childPeaksFile);
    return largest;
}

// A program in `folder` that runs `program` under GNU time.
QString measuredProgram(const QString& folder, const QString& name, const QString& program)
{
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name;
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly))
        return QString();
    script.write(QStringLiteral("#!/bin/bash\nexec /usr/bin/time -a -o '%1' -f 'peak %M' '%2' \"$@\"\n")
                     .arg(childPeaksFile, program)
                     .toUtf8());
    script.close();
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    return path;
}

bool run(const QString& program, const QStringList& args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, args);
    const bool ok = process.waitForFinished(600000) && process.exitStatus() == QProcess::NormalExit
                    && process.exitCode() == 0;
    if (!ok)
        std::fprintf(stderr, "failed: %s %s\n", qPrintable(program), qPrintable(args.join(QLatin1Char(' '))));
    return ok;
}

bool vipsBlack(const QString& out, int side, int bands, const QStringList& saveOptions)
{
    return run(QStringLiteral("vips"), QStringList{QStringLiteral("black"), out + saveOptions.join(QString()),
                                                   QString::number(side), QString::number(side),
                                                   QStringLiteral("--bands"), QString::number(bands)});
}

bool tinyVideo(const QString& out)
{
    return run(QStringLiteral("ffmpeg"),
               {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
                QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("color=gray:s=64x64:r=5:d=1"), QStringLiteral("-c:v"), QStringLiteral("mpeg4"), out});
}

bool hugeFrameVideo(const QString& out, int side)
{
    return run(QStringLiteral("ffmpeg"),
               {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
                QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("color=gray:s=%1x%1:r=1:d=10").arg(side), QStringLiteral("-c:v"), QStringLiteral("mjpeg"),
                QStringLiteral("-q:v"), QStringLiteral("31"), QStringLiteral("-pix_fmt"), QStringLiteral("yuvj420p"), out});
}

bool copyFile(const QString& from, const QString& to) { return QFile::exists(to) || QFile::copy(from, to); }

bool misnamedPictures(const QString& home, const QString& heicSource)
{
    return run(QStringLiteral("python3"), {QStringLiteral(KOVA_SOURCE_DIR "/tests/server/api/make_picture_fixtures.py"),
                                           home, home + QStringLiteral("/nothing.jpg"), heicSource})
           && run(QStringLiteral("heif-enc"), {QStringLiteral("-q"), QStringLiteral("10"), QStringLiteral("-p"),
                                               QStringLiteral("preset=ultrafast"), heicSource, QStringLiteral("-o"),
                                               home + QStringLiteral("/heic.png")});
}

bool heicPicture(const QString& out, int side)
{
    QImage gray(side, side, QImage::Format_Grayscale8);
    gray.fill(90);
    const QString source = out + QStringLiteral(".png");
    return gray.save(source)
           && run(QStringLiteral("heif-enc"), {QStringLiteral("-q"), QStringLiteral("10"), QStringLiteral("-p"),
                                               QStringLiteral("preset=ultrafast"), source, QStringLiteral("-o"), out});
}



struct Round {
    double addedMb = 0;
    double childMb = 0; // the largest peak of a still worker or an ffmpeg
    qint64 ms = 0;
    qint64 adminMs = -1;
    int made = 0;
};

// Runs this thread's events until `done` holds (the handoff starts runners and hands answers
// back on it).
void runEventsUntil(const std::function<bool()>& done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

// `logicals` are asked at once, each by its member ("member:/home/x.jpg", else the bench member;
// edges 160, 200, ...); with `admin`, `lastMember`'s `lastLogical` follows a moment later in a
// turn of its own (the administrator's JPEG by default).
Round measure(const FileService& service, const QStringList& logicals, bool admin,
              const QString& lastMember = QStringLiteral("admin"),
              const QString& lastLogical = QStringLiteral("/home/admin.jpg"))
{
    QDir(thumbsCacheDir()).removeRecursively();
    QDir().mkpath(thumbsCacheDir());
    QThreadPool pool;
    pool.setMaxThreadCount(kPoolThreads);
    int answered = 0;
    JobHandoff jobs(
        &pool, [&answered](QTcpSocket*, quint64, HttpResponse) { ++answered; }, nullptr,
        JobHandoff::Serving::NewestFirstWhileWanted);
    Round round;
    resetPeak();
    const double base = statusMb("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    QAtomicInt made = 0;
    for (int i = 0; i < logicals.size(); ++i) {
        const int colon = logicals.at(i).indexOf(QLatin1Char(':'));
        const QString member = colon > 0 ? logicals.at(i).left(colon) : kUser;
        const QString logical = logicals.at(i).mid(colon + 1);
        const int edge = 160 + 40 * i;
        jobs.submit(
            nullptr, quint64(i),
            [&service, &made, logical, edge, member] {
                QString error;
                if (!service.thumbnail(member, logical, edge, nullptr, &error, member == kUser).isEmpty())
                    made.fetchAndAddRelaxed(1);
                else
                    std::fprintf(stderr, "  %s at %d: %s\n", qPrintable(logical), edge, qPrintable(error));
                return HttpResponse();
            },
            QString(), member);
    }
    QAtomicInteger<qint64> adminMs = -1;
    if (admin) {
        QElapsedTimer delay;
        delay.start();
        runEventsUntil([&delay] { return delay.elapsed() >= kAdminDelayMs; });
        QElapsedTimer asked;
        asked.start();
        jobs.submit(
            nullptr, quint64(logicals.size()),
            [&service, &adminMs, asked, lastMember, lastLogical] {
                QString error;
                if (!service.thumbnail(lastMember, lastLogical, 200, nullptr, &error, lastMember == QLatin1String("admin"))
                         .isEmpty())
                    adminMs.storeRelaxed(asked.elapsed());
                return HttpResponse();
            },
            QString(), lastMember);
    }
    const int asked = logicals.size() + (admin ? 1 : 0);
    runEventsUntil([&answered, asked] { return answered == asked; });
    pool.waitForDone();
    round.ms = timer.elapsed();
    round.addedMb = statusMb("VmHWM:") - base;
    round.childMb = takeChildPeakMb();
    round.made = made.loadRelaxed();
    round.adminMs = adminMs.loadRelaxed();
    return round;
}

struct Case {
    const char* name;
    QString one;      // logical path asked alone
    QStringList six;  // logical paths asked at once
    double targetMb = kTargetMb;
};
// Two and then three members each ask three 61 MP progressive JPEGs (their own copy, three
// sizes) at once; dave's 12 MP JPEG follows a moment later: how long he waits, beside
// `stress-ng --cpu <cores>` when it is installed.
bool membersRounds(const FileService& service, const QString& benchHome, int scale)
{
    const QStringList members{QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol")};
    const QString homes = QFileInfo(benchHome).absolutePath();
    const QString large = benchHome + QStringLiteral("/p61.jpg");
    bool made = QDir().mkpath(homes + QStringLiteral("/dave")) && vipsBlack(large, 9600 / scale, 3, {QStringLiteral("[interlace,Q=50]")})
                && vipsBlack(homes + QStringLiteral("/dave/d12.jpg"), 4000 / scale, 3, {QStringLiteral("[Q=80]")});
    for (const QString& member : members)
        made = made && QDir().mkpath(homes + QLatin1Char('/') + member)
               && copyFile(large, homes + QLatin1Char('/') + member + QStringLiteral("/p61.jpg"));
    if (!made) {
        std::fprintf(stderr, "cannot make the members' pictures\n");
        return false;
    }
    QProcess stress;
    const QString stressNg = QStandardPaths::findExecutable(QStringLiteral("stress-ng"));
    if (!stressNg.isEmpty()) {
        stress.start(stressNg, {QStringLiteral("--cpu"), QString::number(QThread::idealThreadCount()),
                                QStringLiteral("--timeout"), QStringLiteral("900")});
        stress.waitForStarted();
    }
    bool met = true;
    for (int count = 2; count <= 3; ++count) {
        QStringList asked;
        for (int m = 0; m < count; ++m)
            for (int i = 0; i < 3; ++i)
                asked << members.at(m) + QStringLiteral(":/home/p61.jpg");
        const Round round = measure(service, asked, true, QStringLiteral("dave"), QStringLiteral("/home/d12.jpg"));
        const bool ok = round.adminMs >= 0 && round.adminMs <= kFourthTargetMs && round.addedMb <= kBudgetMb + kTargetMb;
        met = met && ok;
        std::printf("%d members x three 61 MP progressive JPEGs%s: +%7.1f MB %6lld ms (%d made)   dave's 12 MP waits "
                    "%lld ms   target %lld ms: %s\n",
                    count, stressNg.isEmpty() ? "" : " beside stress-ng", round.addedMb, static_cast<long long>(round.ms),
                    round.made, static_cast<long long>(round.adminMs), static_cast<long long>(kFourthTargetMs),
                    ok ? "met" : "MISSED");
        std::fflush(stdout);
    }
    if (stress.state() != QProcess::NotRunning) {
        stress.terminate();
        if (!stress.waitForFinished(10000))
            stress.kill();
        stress.waitForFinished(10000);
    }
    return met;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool shortRun = qEnvironmentVariableIntValue("KOVA_BENCH_SHORT") == 1 || app.arguments().contains("--short");
    const int scale = shortRun ? 10 : 1;
    QTemporaryDir work;
    if (!thumbsbench::useTemporaryStorage(work))
        return 2;
    const QString home = homesDir() + QLatin1Char('/') + kUser;
    QDir().mkpath(home);
    QDir().mkpath(homesDir() + QStringLiteral("/admin"));
    const QString at = home + QLatin1Char('/');
    const int side = 10950 / scale;

    std::printf("making inputs (%s)...\n", shortRun ? "short: a tenth of the side" : "full size");
    std::fflush(stdout);
    QImage adminPicture(640, 480, QImage::Format_RGB32);
    adminPicture.fill(Qt::darkCyan);
    bool made = adminPicture.save(homesDir() + QStringLiteral("/admin/admin.jpg"), "JPEG", 90)
                && vipsBlack(at + QStringLiteral("p.jpg"), side, 3,
                             {QStringLiteral("[interlace,subsample-mode=off,Q=50]")})
                && vipsBlack(at + QStringLiteral("w.webp"), side, 3, {QStringLiteral("[Q=50]")})
                && tinyVideo(at + QStringLiteral("v.mp4"))
                && vipsBlack(at + QStringLiteral("v.png"), 20000 / scale, 1, {})
                && vipsBlack(at + QStringLiteral("rgb.png"), side, 3, {})
                && hugeFrameVideo(at + QStringLiteral("x.avi"), 12000 / scale)
                && misnamedPictures(home, work.path() + QStringLiteral("/heic-source.png"))
                && heicPicture(at + QStringLiteral("h.heic"), 6000 / scale);
    Case cases[] = {{"progressive", QStringLiteral("/home/p.jpg"), {}},
                    {"webp", QStringLiteral("/home/w.webp"), {}},
                    {"poster", QStringLiteral("/home/v.mp4"), {}},
                    {"frames", QStringLiteral("/home/x.avi"), {}},
                    {"misnamed", QStringLiteral("/home/sgi.jpg"),
                     {QStringLiteral("/home/hdr.jpg"), QStringLiteral("/home/exr.png"), QStringLiteral("/home/ora.jpg"),
                      QStringLiteral("/home/ico.bmp"), QStringLiteral("/home/svg-data.png"), QStringLiteral("/home/heic.png")}},
                    {"heic", QStringLiteral("/home/h.heic"), {}, kHeicTargetMb}};
    for (int i = 0; made && i < kAtOnce; ++i) {
        const QString n = QString::number(i);
        made = made && tinyVideo(at + QStringLiteral("v%1.mp4").arg(n))
               && copyFile(at + QStringLiteral("rgb.png"), at + QStringLiteral("v%1.png").arg(n))
               && copyFile(at + QStringLiteral("x.avi"), at + QStringLiteral("x%1.avi").arg(n))
               && copyFile(at + QStringLiteral("h.heic"), at + QStringLiteral("h%1.heic").arg(n));
        cases[0].six << QStringLiteral("/home/p.jpg");
        cases[1].six << QStringLiteral("/home/w.webp");
        cases[2].six << QStringLiteral("/home/v%1.mp4").arg(n);
        cases[3].six << QStringLiteral("/home/x%1.avi").arg(n);
        cases[5].six << QStringLiteral("/home/h%1.heic").arg(n);
    }
    if (!made) {
        std::fprintf(stderr, "cannot make the inputs (vips from libvips-tools, ffmpeg, python3, heif-enc)\n");
        return 2;
    }

    // HEIC decodes in the still worker, as in the service: this program is no kova-service. The
    // worker and ffmpeg run under GNU time, which tells each one's peak.
    childPeaksFile = work.path() + QStringLiteral("/child-peaks");
    const QString tools = work.path() + QStringLiteral("/tools");
    setStillWorkerProgramForTests(
        measuredProgram(tools, QStringLiteral("kova-service"), QStringLiteral(KOVA_BIN_DIR "/kova-service")));
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty() || measuredProgram(tools, QStringLiteral("ffmpeg"), ffmpeg).isEmpty()) {
        std::fprintf(stderr, "ffmpeg missing\n");
        return 2;
    }
    qputenv("PATH", QFile::encodeName(tools) + ':' + qgetenv("PATH"));
    FileService service;
    service.setMediaHooks(makeMediaHooks());
    const Round alone = measure(service, {}, true);
    std::printf("the admin's %s alone: %lld ms\n", "640 x 480 JPEG", static_cast<long long>(alone.adminMs));
    std::printf("peak = VmHWM after the round above the size before it; six at once by one member on the "
                "thumbnail pool's road (%d threads, turns by member), the admin's thumbnail asked %d ms after them\n",
                kPoolThreads, kAdminDelayMs);
    bool met = true;
    for (const Case& c : cases) {
        const Round one = measure(service, {c.one}, false);
        const Round six = measure(service, c.six, true);
        const bool ok = one.addedMb <= c.targetMb && six.addedMb <= c.targetMb && six.adminMs >= 0
                        && six.adminMs <= kAdminTargetMs && one.childMb <= kBudgetMb && six.childMb <= kBudgetMb;
        met = met && ok;
        std::printf("%-12s one: +%7.1f MB %6lld ms (%d made)   six: +%7.1f MB %6lld ms (%d made)   admin waits %lld ms"
                    "   target +%.0f MB, %lld ms: %s\n",
                    c.name, one.addedMb, static_cast<long long>(one.ms), one.made, six.addedMb,
                    static_cast<long long>(six.ms), six.made, static_cast<long long>(six.adminMs), c.targetMb,
                    static_cast<long long>(kAdminTargetMs), ok ? "met" : "MISSED");
        std::printf("%-12s largest child (still worker or ffmpeg): one %7.1f MB, six %7.1f MB   target %.0f MB\n", "",
                    one.childMb, six.childMb, kBudgetMb);
        std::fflush(stdout);
    }
    met = membersRounds(service, home, scale) && met;
    std::printf("target %s\n", met ? "met" : "MISSED");
    return 0;
}
