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
// --short makes them at a tenth of the side (the misnamed files stay as they are). Not a test:
// run it by hand (see bounds.sh).
#include "bench_process.h"
#include "common/paths.h"
#include "server/media/media_hooks_factory.h"
#include "server/http/http_response.h"
#include "server/http/job_handoff.h"
#include "server/media/still_decode.h"
#include "server/storage/file_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QProcess>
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

// `logicals` are asked at once by the bench member (edges 160, 200, ...); with `admin`, the
// administrator's JPEG follows a moment later in a turn of its own.
Round measure(const FileService& service, const QStringList& logicals, bool admin)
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
        const QString logical = logicals.at(i);
        const int edge = 160 + 40 * i;
        jobs.submit(
            nullptr, quint64(i),
            [&service, &made, logical, edge] {
                QString error;
                if (!service.thumbnail(kUser, logical, edge, nullptr, &error, true).isEmpty())
                    made.fetchAndAddRelaxed(1);
                else
                    std::fprintf(stderr, "  %s at %d: %s\n", qPrintable(logical), edge, qPrintable(error));
                return HttpResponse();
            },
            QString(), kUser);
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
            [&service, &adminMs, asked] {
                QString error;
                if (!service.thumbnail(QStringLiteral("admin"), QStringLiteral("/home/admin.jpg"), 200, nullptr, &error,
                                       true)
                         .isEmpty())
                    adminMs.storeRelaxed(asked.elapsed());
                return HttpResponse();
            },
            QString(), QStringLiteral("admin"));
    }
    const int asked = logicals.size() + (admin ? 1 : 0);
    runEventsUntil([&answered, asked] { return answered == asked; });
    pool.waitForDone();
    round.ms = timer.elapsed();
    round.addedMb = statusMb("VmHWM:") - base;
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

    // HEIC decodes in the still worker, as in the service: this program is no kova-service.
    setStillWorkerProgramForTests(QStringLiteral(KOVA_BIN_DIR "/kova-service"));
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
                        && six.adminMs <= kAdminTargetMs;
        met = met && ok;
        std::printf("%-12s one: +%7.1f MB %6lld ms (%d made)   six: +%7.1f MB %6lld ms (%d made)   admin waits %lld ms"
                    "   target +%.0f MB, %lld ms: %s\n",
                    c.name, one.addedMb, static_cast<long long>(one.ms), one.made, six.addedMb,
                    static_cast<long long>(six.ms), six.made, static_cast<long long>(six.adminMs), c.targetMb,
                    static_cast<long long>(kAdminTargetMs), ok ? "met" : "MISSED");
        std::fflush(stdout);
    }
    std::printf("target %s\n", met ? "met" : "MISSED");
    return 0;
}
