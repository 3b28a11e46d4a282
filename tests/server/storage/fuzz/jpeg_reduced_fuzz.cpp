// libFuzzer target for the thumbnailer's direct JPEG path: any byte string is decoded as a
// JPEG (markers, Exif orientation, colour profile, entropy data). Whatever the bytes, it must
// not crash, and a picture it returns must fit the bound. Built and run by
// scripts/fuzz-thumbs.sh; with --seeds DIR the program writes its starting corpus instead.
#include "server/storage/jpeg_reduced.h"

#include "../thumbnail_images.h"

#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Small limits keep each run fast: the header check comes before any decoding.
const int kMaxSide = 65535;
const qint64 kMaxPixels = 4000000;

void writeSeed(const QString& folder, const QString& name, const QByteArray& bytes)
{
    QFile file(folder + QLatin1Char('/') + name);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

int writeSeeds(const QString& folder)
{
    QDir().mkpath(folder);
    QImage colour = thumbs::ramps(96, 64);
    colour.setText(QStringLiteral("Description"), QStringLiteral("seed"));
    colour.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    const QByteArray jpeg = thumbs::encoded(colour, "jpeg", 50);
    writeSeed(folder, QStringLiteral("colour.jpg"), jpeg);
    writeSeed(folder, QStringLiteral("gray.jpg"),
              thumbs::encoded(thumbs::ramps(40, 30).convertToFormat(QImage::Format_Grayscale8), "jpeg", 50));
    writeSeed(folder, QStringLiteral("turned-mm.jpg"), thumbs::withExifOrientation(jpeg, 6, false));
    writeSeed(folder, QStringLiteral("mirrored-ii.jpg"), thumbs::withExifOrientation(jpeg, 7, true));
    writeSeed(folder, QStringLiteral("cmyk.jpg"), thumbs::cmykJpeg(16, 16, 200, 30, 30, 255));
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static int qtArgc = 1;
    static char name[] = "jpeg_reduced_fuzz";
    static char* qtArgv[] = {name, nullptr};
    static QCoreApplication* app = nullptr;
    if (!app)
        app = new QCoreApplication(qtArgc, qtArgv);
    for (int i = 1; i + 1 < *argc; ++i) {
        if (std::strcmp((*argv)[i], "--seeds") == 0)
            std::exit(writeSeeds(QString::fromLocal8Bit((*argv)[i + 1])));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    for (int bound : {64, 2048}) {
        const ReducedJpeg result = decodeReducedJpeg(bytes, bound, kMaxSide, kMaxPixels);
        if (result.outcome == ReducedJpeg::Decoded
            && (result.picture.isNull() || result.picture.width() > bound || result.picture.height() > bound)) {
            std::fprintf(stderr, "decoded picture of %dx%d for bound %d\n", result.picture.width(),
                         result.picture.height(), bound);
            std::abort();
        }
    }
    return 0;
}
