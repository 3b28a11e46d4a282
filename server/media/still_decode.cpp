#include "server/media/still_decode.h"

#include "common/logger.h"
#include "server/media/bounded_process.h"
#include "server/media/heif_layout.h"
#include "server/storage/decode_budget.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QTemporaryFile>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {
constexpr int kWorkerStartMs = 4000;
// The worker's work: CPU time, whatever else the machine does meanwhile. A worker that does no
// work at all this long waits on something and is ended.
constexpr qint64 kWorkerCpuSeconds = 20;
constexpr int kWorkerStallMs = 20000;
constexpr qint64 kMaxJpegBytes = 33554432; // 32 MiB
constexpr int kStderrKept = 300;
constexpr int kWorkerJpegQuality = 90;
// A HEIC worker's data limit: its libraries' data, the stacks of its threads and its own heap
// (it starts in about 20 MiB), the file read whole, and per pixel of
// the largest picture what libheif holds at its peak: the decoder's planes (16-bit for a 10-bit
// picture) and their copy, the alpha plane, and the 8-bit RGB(A) picture made of them (measured
// at their least: 6 bytes for 8-bit, 9 with alpha, 12 for 10-bit). A picture whose worst case
// passes the whole budget is charged the budget: it runs alone, and one that needs more than
// that (a 24 MP 10-bit or a 48 MP picture) is refused by its limit.
constexpr qint64 kHeicDataBaseBytes = qint64(48) << 20;
// A worker that refuses its file before it decodes anything holds its program alone.
constexpr qint64 kRefusingWorkerDataBytes = qint64(24) << 20;
constexpr qint64 kHeicPixelBytes = 14;
constexpr qint64 kMaxHeicFileBytes = 67108864;
constexpr qint64 kMaxHeicPixels = 72000000; // as heic_decode.cpp refuses

// How many pixels this worker process may decode (`--pixels`); no bound when not told.
qint64 workerPixelAllowance = -1;

QString stillWorkerProgram;

QString suffixOrWhole(const QString& path)
{
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    return (dot < 0 ? path : path.mid(dot + 1)).toLower();
}

QImage failDecode(QString* errorOut)
{
    if (errorOut && errorOut->isEmpty())
        *errorOut = QStringLiteral("decode_failed");
    return QImage();
}

QString runningExecutable()
{
    if (!stillWorkerProgram.isEmpty())
        return stillWorkerProgram;
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

// Holds a gate slot for the life of the object.
struct StillSlot {
    explicit StillSlot(const QString& member) : member_(member) { acquireStillSlot(member_); }
    ~StillSlot() { releaseStillSlot(member_); }
    StillSlot(const StillSlot&) = delete;
    StillSlot& operator=(const StillSlot&) = delete;

private:
    QString member_;
};

// What a worker decoding `path` is charged while it runs: the most its data limit lets it hold
// with its program (chargeOfDataLimit), and the pixels it is allowed (-1: not bound by pixels).
// A HEIC's largest picture is read from its boxes (the file mapped, not read); a DNG, whose raw
// size LibRaw alone tells, is charged the whole budget, so it runs alone, and decodes nothing
// that would hold more (decodeDng).
qint64 workerCharge(const QString& path, qint64* pixelsAllowed)
{
    *pixelsAllowed = -1;
    if (!isHeicFile(path))
        return DecodeMemoryShare::kBudgetBytes;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() <= 0 || file.size() > kMaxHeicFileBytes)
        return chargeOfDataLimit(kRefusingWorkerDataBytes); // refused by the worker before it reads anything
    uchar* mapped = file.map(0, file.size());
    if (!mapped)
        return DecodeMemoryShare::kBudgetBytes;
    const qint64 pixels =
        heifLargestDecodePixels(QByteArray::fromRawData(reinterpret_cast<const char*>(mapped), int(file.size())));
    file.unmap(mapped);
    if (pixels < 0)
        return chargeOfDataLimit(kRefusingWorkerDataBytes); // refused by the worker: its boxes do not add up
    *pixelsAllowed = pixels;
    return std::min(DecodeMemoryShare::kBudgetBytes,
                    chargeOfDataLimit(kHeicDataBaseBytes + file.size() + std::min(pixels, kMaxHeicPixels) * kHeicPixelBytes));
}

// A picture of 3 or 4 bytes a pixel averaged over squares of `factor` pixels, row by row: the
// smooth scaling after it works on a small picture rather than a copy of the whole one in
// another pixel format.
QImage averagedDown(const QImage& image, int factor)
{
    const int channels = image.depth() / 8;
    const int width = image.width() / factor;
    const int height = image.height() / factor;
    QImage result(width, height, image.format());
    if (result.isNull())
        return image;
    std::vector<quint32> sums(size_t(width) * size_t(channels));
    for (int y = 0; y < height; ++y) {
        std::fill(sums.begin(), sums.end(), 0);
        for (int dy = 0; dy < factor; ++dy) {
            const uchar* row = image.constScanLine(y * factor + dy);
            for (int x = 0; x < width * factor; ++x)
                for (int c = 0; c < channels; ++c)
                    sums[size_t(x / factor) * size_t(channels) + size_t(c)] += row[x * channels + c];
        }
        uchar* out = result.scanLine(y);
        for (size_t i = 0; i < sums.size(); ++i)
            out[i] = uchar(sums[i] / quint32(factor * factor));
    }
    return result;
}

// The picture scaled into the edge's box.
QImage scaledToEdge(QImage image, int edge)
{
    if (edge <= 0 || (image.width() <= edge && image.height() <= edge))
        return image;
    const int factor = std::max(image.width(), image.height()) / (2 * edge);
    const QImage::Format format = image.format();
    if (factor >= 2 && (format == QImage::Format_RGB888 || format == QImage::Format_RGBA8888))
        image = averagedDown(image, factor);
    return image.scaled(edge, edge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// As the child reads its options: "--name value" or "--name=value", case-sensitive, first wins.
QString workerOptionValue(const QStringList& args, const QString& name)
{
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == name)
            return i + 1 < args.size() ? args.at(i + 1) : QString();
        if (args.at(i).startsWith(name + QLatin1Char('=')))
            return args.at(i).mid(name.size() + 1);
    }
    return QString();
}

void printLine(const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}
} // namespace

bool isHeicFile(const QString& path)
{
    const QString suffix = suffixOrWhole(path);
    return suffix == QLatin1String("heic") || suffix == QLatin1String("heif");
}

bool isDngFile(const QString& path) { return suffixOrWhole(path) == QLatin1String("dng"); }

void setStillWorkerProgramForTests(const QString& program) { stillWorkerProgram = program; }

QImage decodeJpegBytes(const char* data, qint64 length, qint64 maxPixels)
{
    if (!data || length < 4 || length > kMaxJpegBytes)
        return QImage();
    const QByteArray bytes = QByteArray::fromRawData(data, int(length));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(true);
    // Sized by its own header before any pixel: a preview larger than a picture may be is none.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > maxPixels)
        return QImage();
    return reader.read();
}

QImage decodeStill(const QString& path, int edge, QString* errorOut, const QString& member)
{
    if (qEnvironmentVariableIsEmpty("LUMO_STILL_WORKER") && qEnvironmentVariableIsEmpty("LUMO_STILL_INPROCESS"))
        return decodeStillInWorker(path, edge, errorOut, member);
    // In the service's own process the decode holds what a worker would, but the program. Memory
    // first, then a slot: a decode waiting for room never keeps a slot from another member.
    qint64 pixels = -1;
    const qint64 charge = dataLimitOfCharge(workerCharge(path, &pixels));
    const DecodingFor decodingFor(member);
    const DecodeMemoryShare share(charge);
    StillSlot slot(member);
    const QString suffix = suffixOrWhole(path);
    if (suffix == QLatin1String("heic") || suffix == QLatin1String("heif"))
        return decodeHeic(path, edge, errorOut);
    if (suffix == QLatin1String("dng"))
        return decodeDng(path, edge, charge, errorOut);
    return failDecode(errorOut);
}

QImage decodeStillInWorker(const QString& path, int edge, QString* errorOut, const QString& member)
{
    qint64 pixels = -1;
    const qint64 charge = workerCharge(path, &pixels);
    if (charge > DecodeMemoryShare::kBudgetBytes) {
        logWarn(QStringLiteral("HEIC rejected, %1 pixels to decode: %2").arg(pixels).arg(path));
        return failDecode(errorOut);
    }
    // Memory first, then a slot: a decode waiting for room never keeps a slot from another member.
    const DecodingFor decodingFor(member);
    const DecodeMemoryShare share(charge); // held until the worker has exited
    StillSlot slot(member);
    const QString program = runningExecutable();
    if (program.isEmpty())
        return failDecode(errorOut);
    QTemporaryFile output(QDir::tempPath() + QStringLiteral("/lumo-still-XXXXXX.jpg"));
    output.setAutoRemove(true);
    if (!output.open())
        return failDecode(errorOut);
    const QString outputPath = output.fileName();
    output.close();

    QImage image;
    {
        BoundedProcess process(kWorkerCpuSeconds, dataLimitOfCharge(charge));
        QProcessEnvironment environment = process.processEnvironment();
        environment.insert(QStringLiteral("LUMO_STILL_WORKER"), QStringLiteral("1"));
        process.setProcessEnvironment(environment);
        process.setProgram(program);
        process.setWorkingDirectory(QFileInfo(program).absolutePath());
        QStringList arguments{QStringLiteral("--still-worker"), QStringLiteral("--path"), path,
                              QStringLiteral("--edge"), QString::number(edge), QStringLiteral("--out"), outputPath};
        if (pixels >= 0)
            arguments << QStringLiteral("--pixels") << QString::number(pixels);
        process.setArguments(arguments);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start();
        if (!process.waitForStarted(kWorkerStartMs)) {
            logWarn(QStringLiteral("HEIC/DNG worker failed to start: %1").arg(path));
            return failDecode(errorOut);
        }
        if (!process.waitForEnd(kWorkerStallMs) && process.stalled()) {
            logWarn(QStringLiteral("HEIC/DNG worker timeout: %1").arg(path));
            return failDecode(errorOut);
        }
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            const QString text = QString::fromUtf8(process.readAllStandardError()).trimmed().left(kStderrKept);
            logWarn(QStringLiteral("HEIC/DNG worker exit %1: %2 %3").arg(process.exitCode()).arg(path, text));
            return failDecode(errorOut);
        }
    }
    QFile file(outputPath);
    if (!file.open(QIODevice::ReadOnly))
        return failDecode(errorOut);
    const QByteArray bytes = file.read(kMaxJpegBytes + 1);
    file.close();
    if (bytes.size() < 4 || bytes.size() > kMaxJpegBytes || uchar(bytes.at(0)) != 0xFF || uchar(bytes.at(1)) != 0xD8)
        return failDecode(errorOut);
    // The worker scaled to the edge; a larger picture is read at the edge all the same.
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    reader.setAutoDetectImageFormat(false);
    const QSize size = reader.size();
    if (!size.isValid())
        return failDecode(errorOut);
    if (edge > 0 && (size.width() > edge || size.height() > edge))
        reader.setScaledSize(size.scaled(edge, edge, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    image = reader.read();
    if (image.isNull())
        return failDecode(errorOut);
    return image;
}

qint64 stillPixelAllowance() { return workerPixelAllowance; }

int stillWorkerMain(int argc, char** argv)
{
    qputenv("LUMO_STILL_WORKER", "1");
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString path = workerOptionValue(args, QStringLiteral("--path"));
    const QString out = workerOptionValue(args, QStringLiteral("--out"));
    const int edge = workerOptionValue(args, QStringLiteral("--edge")).toInt(nullptr, 10);
    bool bounded = false;
    const qint64 pixels = workerOptionValue(args, QStringLiteral("--pixels")).toLongLong(&bounded, 10);
    if (bounded)
        workerPixelAllowance = pixels;
    if (path.isEmpty() || out.isEmpty()) {
        printLine(QStringLiteral("still_worker_args"));
        return 2;
    }
    QString error;
    QImage image = decodeStill(path, edge, &error);
    if (image.isNull()) {
        printLine(error.isEmpty() ? QStringLiteral("decode_failed") : error);
        return 3;
    }
    // The parent wants a picture of the edge: a full-size JPEG would cost it the whole picture again.
    image = scaledToEdge(std::move(image), edge);
    QImageWriter writer(out, "jpeg");
    writer.setQuality(kWorkerJpegQuality);
    if (!writer.write(image)) {
        printLine(writer.errorString());
        return 4;
    }
    return 0;
}
