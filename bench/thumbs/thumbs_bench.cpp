// Thumbnail speed: FileService::thumbnail at 320 px against Debian's vipsthumbnail
// on the same 4000 x 3000 JPEG photos, in the same run. Prints both rates and the
// ratio (ours / vips). Not a test: run it by hand (see run.sh).
#include "server/app/paths.h"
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
#include <QtConcurrent>

#include <cstdio>
#include <numeric>

namespace {
const QString kUser = QStringLiteral("bench");

struct Options {
    int count = 200;
    int edge = 320;
    int width = 4000;
    int height = 3000;
};

// A photo-like picture: smooth light and colour with fine grain, so the JPEG has
// the size and the decoding cost of a camera picture.
QImage photo(int index, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(quint32(index) * 7919u + 17u);
    const int hue = (index * 37) % 360;
    for (int y = 0; y < height; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int light = 60 + (150 * (x + y)) / (width + height);
            const QColor base = QColor::fromHsv((hue + x / 40) % 360, 120, light);
            const int grain = int(random.bounded(24)) - 12;
            line[x] = qRgb(qBound(0, base.red() + grain, 255), qBound(0, base.green() + grain, 255),
                           qBound(0, base.blue() + grain, 255));
        }
    }
    return image;
}

Options parse(const QStringList& args)
{
    Options options;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--count"))
            options.count = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--edge"))
            options.edge = args.at(i + 1).toInt();
    }
    return options;
}

void report(const char* label, int count, qint64 ms)
{
    std::printf("%-28s %4d images in %7.2f s = %6.2f images/s\n", label, count, ms / 1000.0, count * 1000.0 / double(ms));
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
    if (!work.isValid())
        return 2;
    initPaths(work.path() + QStringLiteral("/data"), work.path() + QStringLiteral("/web"));
    setStorageRoot(work.path() + QStringLiteral("/storage"));
    ensureDataLayout();
    const QString photos = homesDir() + QLatin1Char('/') + kUser + QStringLiteral("/photos");
    QDir().mkpath(photos);

    std::printf("Making %d JPEG photos of %d x %d...\n", options.count, options.width, options.height);
    QVector<int> indexes(options.count);
    std::iota(indexes.begin(), indexes.end(), 0);
    QtConcurrent::blockingMap(indexes, [&](int index) {
        photo(index, options.width, options.height)
            .save(photos + QStringLiteral("/p%1.jpg").arg(index, 3, 10, QLatin1Char('0')), "JPG", 90);
    });
    QStringList files;
    qint64 bytes = 0;
    for (const QFileInfo& info : QDir(photos).entryInfoList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name)) {
        files.append(info.absoluteFilePath());
        bytes += info.size();
    }
    std::printf("%d photos, %.1f MB on average; thumbnails at %d px\n", int(files.size()),
                bytes / double(files.size()) / 1e6, options.edge);

    const QString vipsOut = work.path() + QStringLiteral("/vips");
    QDir().mkpath(vipsOut);
    QProcess process;
    process.setProgram(vips);
    process.setArguments(QStringList{QStringLiteral("-s"), QString::number(options.edge), QStringLiteral("-o"),
                                     vipsOut + QStringLiteral("/%s.jpg[Q=82]")}
                         + files);
    QElapsedTimer timer;
    timer.start();
    process.start();
    process.waitForFinished(-1);
    const qint64 vipsMs = timer.elapsed();
    if (process.exitCode() != 0) {
        std::fprintf(stderr, "vipsthumbnail failed: %s\n", process.readAllStandardError().constData());
        return 1;
    }

    FileService service;
    int made = 0;
    timer.restart();
    for (const QString& file : files) {
        QString error;
        const QString logical = QStringLiteral("/home/photos/") + QFileInfo(file).fileName();
        if (!service.thumbnail(kUser, logical, options.edge, nullptr, &error).isEmpty())
            ++made;
        else
            std::fprintf(stderr, "%s: %s\n", qPrintable(logical), qPrintable(error));
    }
    const qint64 oursMs = timer.elapsed();

    report("vipsthumbnail", int(files.size()), vipsMs);
    report("FileService::thumbnail", made, oursMs);
    std::printf("ratio (FileService / vips rate): %.2f\n", (made * 1000.0 / double(oursMs)) / (files.size() * 1000.0 / double(vipsMs)));
    return made == files.size() ? 0 : 1;
}
