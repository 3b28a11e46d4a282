// Thumbnail speed: FileService::thumbnail at 320 px against Debian's vipsthumbnail
// on the same 4000 x 3000 JPEG photos. The two take turns (vips, ours, vips, ours, ...)
// for a number of rounds, our thumbnail cache emptied before each of ours; prints the
// median rates with their spread, the ratio (ours / vips) and the target.
// Not a test: run it by hand (see run.sh).
#include "bench_process.h"
#include "common/paths.h"
#include "server/storage/file_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace {
const QString kUser = QStringLiteral("bench");

// `parse` can change the count, the rounds and the edge; the picture's width and height stay at
// these defaults.
struct Options {
    int count = 80;
    int rounds = 5;
    int edge = 320;
    int width = 4000;
    int height = 3000;
};

// A photo-like picture: smooth light and colour with fine grain, so the JPEG has
// the size and the decoding cost of a camera picture.
QImage photo(int index, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // The seed depends on the index alone, so each run makes the same grain for a given photo, and
    // different photos get different seeds (17 for index 0, 7936 for index 1).
    QRandomGenerator random(quint32(index) * 7919u + 17u);
    const int hue = (index * 37) % 360;
    for (int y = 0; y < height; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Runs from 60 at the top left to 209 at the bottom right: for 4000 x 3000 the last
            // pixel gives 150 * 6998 / 7000 = 149 in whole numbers, plus 60.
            const int light = 60 + (150 * (x + y)) / (width + height);
            const QColor base = QColor::fromHsv((hue + x / 40) % 360, 120, light);
            // One value from -12 to 11 is added to all three channels, so the grain changes the
            // brightness and hardly the colour.
            const int grain = int(random.bounded(24)) - 12;
            line[x] = qRgb(qBound(0, base.red() + grain, 255), qBound(0, base.green() + grain, 255),
                           qBound(0, base.blue() + grain, 255));
        }
    }
    return image;
}

// Reads the arguments as pairs of name and value from index 1. An unknown name is skipped with its
// value, and a last name without a value is ignored. The rounds are raised to at least 1, because
// `median` and `report` need a rate to work on.
Options parse(const QStringList& args)
{
    Options options;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--count"))
            options.count = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--edge"))
            options.edge = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--rounds"))
            options.rounds = std::max(1, args.at(i + 1).toInt());
    }
    return options;
}

// Ours over theirs: at 1.5, FileService makes three thumbnails in the time vipsthumbnail makes
// two.
constexpr double kTarget = 1.5;

// Sorts its own copy, so the caller's rates stay in round order, which the round-by-round ratios
// in `main` rely on. An even count takes the mean of the middle two: 1, 2, 4, 8 gives 3. The list
// must not be empty.
double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void report(const char* label, const QVector<double>& rates)
{
    std::printf("%-24s median %7.2f images/s  (min %.2f, max %.2f, %d rounds)\n", label, median(rates),
                *std::min_element(rates.begin(), rates.end()), *std::max_element(rates.begin(), rates.end()),
                int(rates.size()));
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const Options options = parse(app.arguments());
    const QString vips = QStandardPaths::findExecutable(QStringLiteral("vipsthumbnail"));
    if (vips.isEmpty()) {
        std::fprintf(stderr, "vipsthumbnail not found (Debian package libvips-tools)\n");
        return 2;
    }
    QTemporaryDir work;
    if (!thumbsbench::useTemporaryStorage(work))
        return 2;
    const QString photos = homesDir() + QLatin1Char('/') + kUser + QStringLiteral("/photos");
    QDir().mkpath(photos);

    std::printf("Making %d JPEG photos of %d x %d...\n", options.count, options.width, options.height);
    QVector<int> indexes(options.count);
    std::iota(indexes.begin(), indexes.end(), 0);
    // Spreads the photos over the global thread pool and returns when all are done, so no encoding
    // runs on into the timed rounds. Each index writes a file of its own name, padded to three
    // digits (`p007.jpg`).
    QtConcurrent::blockingMap(indexes, [&](int index) {
        photo(index, options.width, options.height)
            .save(photos + QStringLiteral("/p%1.jpg").arg(index, 3, 10, QLatin1Char('0')), "JPG", 90);
    });
    QStringList files;
    qint64 bytes = 0;
    // Both sides work from this one list, read back from the folder, so the average size and the
    // rates rest on the files found there.
    for (const QFileInfo& info : QDir(photos).entryInfoList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name)) {
        files.append(info.absoluteFilePath());
        bytes += info.size();
    }
    std::printf("%d photos, %.1f MB on average; thumbnails at %d px\n", int(files.size()),
                bytes / double(files.size()) / 1e6, options.edge);
    std::printf("How it is measured: both sides make one thumbnail after the other from files in the page cache and\n"
                "write each as a JPEG file. vipsthumbnail runs once per round over all photos (start-up paid once per\n"
                "round; its own worker threads per picture, default concurrency; [Q=82]); FileService::thumbnail runs\n"
                "in this process on one thread with its cache emptied before each round. Rounds alternate vips, ours.\n");

    const QString vipsOut = work.path() + QStringLiteral("/vips");
    QDir().mkpath(vipsOut);
    QVector<double> vipsRates;
    QVector<double> ourRates;
    int made = 0;
    // Taking turns within each round lets a slow change in the machine's load fall on both sides
    // alike.
    for (int round = 0; round < options.rounds; ++round) {
        QProcess process;
        process.setProgram(vips);
        // vipsthumbnail puts each input's base name in place of `%s`, so one process can write all
        // the thumbnails to the output folder.
        process.setArguments(QStringList{QStringLiteral("-s"), QString::number(options.edge), QStringLiteral("-o"),
                                         vipsOut + QStringLiteral("/%s.jpg[Q=82]")}
                             + files);
        QElapsedTimer timer;
        // Started before the process, so its start-up counts in the time, once per round.
        timer.start();
        process.start();
        process.waitForFinished(-1);
        // 80 files in 4000 ms give 20 images/s. The floor of 1 ms keeps the division from meeting
        // zero.
        vipsRates.append(files.size() * 1000.0 / double(std::max<qint64>(1, timer.elapsed())));
        if (process.exitCode() != 0) {
            std::fprintf(stderr, "vipsthumbnail failed: %s\n", process.readAllStandardError().constData());
            return 1;
        }

        // Done before the timer restarts, so that neither emptying the cache nor making the
        // service counts against our rate.
        QDir(thumbsCacheDir()).removeRecursively();
        FileService service;
        // Starts again each round, so after the loop it holds the last round's count, which
        // decides the exit status.
        made = 0;
        timer.restart();
        for (const QString& file : files) {
            QString error;
            const QString logical = QStringLiteral("/home/photos/") + QFileInfo(file).fileName();
            if (!service.thumbnail(kUser, logical, options.edge, nullptr, &error).isEmpty())
                ++made;
            else
                std::fprintf(stderr, "%s: %s\n", qPrintable(logical), qPrintable(error));
        }
        // Counts only thumbnails that were made, while the time spent on failed ones stays in, so
        // failures lower the rate.
        ourRates.append(made * 1000.0 / double(std::max<qint64>(1, timer.elapsed())));
    }

    double load[3] = {0, 0, 0};
    // `getloadavg` returns how many samples it filled in; the line is printed only when all three
    // are there.
    if (getloadavg(load, 3) == 3)
        std::printf("load average %.1f %.1f %.1f on %d cores\n", load[0], load[1], load[2], QThread::idealThreadCount());
    report("vipsthumbnail", vipsRates);
    report("FileService::thumbnail", ourRates);
    // Each round's pair ran back to back, so their ratios show how far the machine's load moved it.
    QVector<double> roundRatios;
    // Both lists gain one rate per round, so the same index is the same round.
    for (int i = 0; i < ourRates.size(); ++i)
        roundRatios.append(ourRates[i] / vipsRates[i]);
    // The verdict rests on the ratio of the two medians, which one disturbed round moves little;
    // the round-by-round ratios only show the spread.
    const double ratio = median(ourRates) / median(vipsRates);
    std::printf("ratio (FileService / vips, medians): %.2f   (round by round %.2f .. %.2f; target >= %.1f: %s)\n",
                ratio, *std::min_element(roundRatios.begin(), roundRatios.end()),
                *std::max_element(roundRatios.begin(), roundRatios.end()), kTarget, ratio >= kTarget ? "met" : "MISSED");
    // A missed target does not change the exit status; only a photo without a thumbnail in the
    // last round gives 1.
    return made == files.size() ? 0 : 1;
}
