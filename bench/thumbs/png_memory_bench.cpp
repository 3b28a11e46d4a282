// Thumbnail memory: the peak resident memory of FileService::thumbnail on a PNG of
// 65535 x 1800 grayscale pixels (about 115 KB on disk, under the 120-megapixel cap), for one
// request and for 6 and 12 at once at distinct sizes, each with an empty cache. Prints the
// peaks and the target. Not a test: run it by hand (see memory.sh).
#include "bench_process.h"
#include "common/paths.h"
#include "server/storage/file_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <png.h>

#include <cstdio>
#include <thread>
#include <vector>

using thumbsbench::resetPeak;
using thumbsbench::statusMb;

namespace {
// The logical path `/home/wide.png` asked in `main` is the file `wide.png` in this user's folder
// under `homesDir()`, so the folder made there and the user passed to `thumbnail` must both come
// from this name.
const QString kUser = QStringLiteral("bench");
constexpr int kWidth = 65535;
// 65535 x 1800 is 117,963,000 pixels: about 112 MB if decoded whole at one byte each, so several
// whole decodes at once would go past the target.
constexpr int kHeight = 1800;
constexpr double kTargetMb = 400; // a household NAS has 1 to 4 GB

// Written row by row, so that making the file costs this process nothing worth measuring.
bool writeWideGrayPng(const QString& path)
{
    FILE* file = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (!file)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handlers given, libpng reports a failed write by jumping back here, where the
    // second return of `setjmp` is non-zero and the half-written file is given up.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(kWidth);
    for (int y = 0; y < kHeight; ++y) {
        // Tiles of 256 x 64 pixels alternate between two grays: x = 0, y = 0 gives 0xC0, x = 256,
        // y = 0 gives 0x30. Such long runs compress to a tiny file.
        for (int x = 0; x < kWidth; ++x)
            row[size_t(x)] = png_byte((x / 256 + y / 64) % 2 ? 0x30 : 0xC0);
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only now, so a full disk can first show in this result.
    return std::fclose(file) == 0;
}



struct Round {
    double peakMb = 0;
    double baseMb = 0;
    qint64 ms = 0;
    int made = 0;
};

Round measure(const QString& logical, int requests)
{
    // The rounds share edges (160 is in each), so a thumbnail left by the round before would hide
    // the decoding.
    QDir(thumbsCacheDir()).removeRecursively();
    QDir().mkpath(thumbsCacheDir());
    FileService service;
    QVector<int> edges;
    for (int i = 0; i < requests; ++i)
        edges.append(160 + 40 * i);
    Round round;
    // `VmHWM` is a high-water mark: without the reset, a round would report the peak of a heavier
    // one before it.
    resetPeak();
    round.baseMb = statusMb("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    QAtomicInt made = 0;
    std::vector<std::thread> threads;
    for (int edge : edges) {
        // `edge` is copied because the loop variable changes under a running thread; the rest is
        // taken by reference and outlives the threads, which are joined before `measure` returns.
        threads.emplace_back([&, edge] {
            QString error;
            if (!service.thumbnail(kUser, logical, edge, nullptr, &error).isEmpty())
                made.fetchAndAddRelaxed(1);
            else
                std::fprintf(stderr, "edge %d: %s\n", edge, qPrintable(error));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    round.ms = timer.elapsed();
    round.peakMb = statusMb("VmHWM:");
    round.made = made.loadRelaxed();
    return round;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir work;
    if (!thumbsbench::useTemporaryStorage(work))
        return 2;
    const QString folder = homesDir() + QLatin1Char('/') + kUser;
    QDir().mkpath(folder);
    const QString png = folder + QStringLiteral("/wide.png");
    if (!writeWideGrayPng(png)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(png));
        return 2;
    }
    std::printf("PNG of %d x %d grayscale, %.0f KB; thumbnails at distinct edges (160, 200, ...), cache emptied "
                "before each round; peak = VmHWM after the round, counted from the size before it\n",
                kWidth, kHeight, QFileInfo(png).size() / 1024.0);
    bool met = true;
    int failed = 0;
    for (int requests : {1, 6, 12}) {
        const Round round = measure(QStringLiteral("/home/wide.png"), requests);
        // Failures are counted apart from the target, since a request that fails early may use
        // little memory and flatter the peak.
        failed += requests - round.made;
        const bool ok = round.peakMb - round.baseMb <= kTargetMb;
        met = met && ok;
        std::printf("%2d at once: peak %7.1f MB (from %.1f MB: +%.1f MB), %lld ms, %d made; target +%.0f MB: %s\n", requests,
                    round.peakMb, round.baseMb, round.peakMb - round.baseMb, static_cast<long long>(round.ms), round.made,
                    kTargetMb, ok ? "met" : "MISSED");
    }
    std::printf("target %s\n", met ? "met" : "MISSED");
    // The exit status tells failed thumbnails only; a missed target is printed and still exits
    // with 0.
    return failed == 0 ? 0 : 1;
}
