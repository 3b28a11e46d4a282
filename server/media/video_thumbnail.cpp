#include "server/media/video_thumbnail.h"

#include "common/atomic_file.h"
#include "common/logger.h"
#include "common/paths.h"
#include "server/media/bounded_process.h"
#include "server/media/ffmpeg_input.h"
#include "server/media/probe.h"
#include "server/media/video_files.h"
#include "server/storage/decode_budget.h"
#include "server/storage/file_version.h"
#include "server/storage/thumbnail_image.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QtConcurrent>

#include <algorithm>
#include <memory>

namespace {
constexpr int kMinBox = 64;
constexpr int kMaxBox = 1024;
constexpr int kJpegQuality = 82;
constexpr int kStartWaitMs = 4000;
// One ffmpeg run's work, in its own CPU time; one that does no work at all this long is ended.
constexpr qint64 kGrabCpuSeconds = 10;
constexpr int kGrabStallMs = 20000;
constexpr qint64 kMinFrameBytes = 32;
// ffmpeg refuses frames beyond this (8K is 8192 x 4320) before it allocates one: it would hold
// several of them while it seeks.
constexpr qint64 kMaxFramePixels = 8192LL * 4608;
// What one grab's ffmpeg may hold besides its frame, as its data limit: its libraries' data and
// its own heap (ffmpeg starts in no less than 40 MiB), and per pixel the decoder's tables beside
// the picture (H.264 and HEVC about 1 byte at their least, counted at 1.5; other codecs at 3),
// in halves of a byte.
constexpr qint64 kGrabDataBaseBytes = qint64(48) << 20;
constexpr qint64 kKnownDecoderPixelHalves = 3;
constexpr qint64 kOtherDecoderPixelHalves = 6;

const char* const kPosterSuffixes[] = {".jpg", ".jpeg", ".png", ".webp", ".bmp"};
const char* const kSidecarForms[] = {"", "-poster", "-cover", "-thumb", ".poster"};
const char* const kFolderImages[] = {"poster", "folder", "cover", "default", "movie", "thumb", "show", "tvshow", "season"};
const char* const kParentImages[] = {"poster", "folder", "cover", "tvshow", "season", "show"};

constexpr int kRememberedFailures = 4096;

// One grab at a time per video (its scratch file is its own), so that a slow or failing file
// holds up only the requests for it.
QMutex grabLocksGuard;
QHash<QString, std::shared_ptr<QMutex>> grabLocks;

class VideoGrabLock {
public:
    explicit VideoGrabLock(const QString& videoPath) : key_(videoPath)
    {
        {
            QMutexLocker guard(&grabLocksGuard);
            std::shared_ptr<QMutex>& slot = grabLocks[key_];
            if (!slot)
                slot = std::make_shared<QMutex>();
            mutex_ = slot;
        }
        mutex_->lock();
    }
    ~VideoGrabLock()
    {
        mutex_->unlock();
        QMutexLocker guard(&grabLocksGuard);
        if (mutex_.use_count() == 2) // the table's and ours: nobody waits
            grabLocks.remove(key_);
    }
    VideoGrabLock(const VideoGrabLock&) = delete;
    VideoGrabLock& operator=(const VideoGrabLock&) = delete;

private:
    QString key_;
    std::shared_ptr<QMutex> mutex_;
};

// Versions of videos (path, time, size) that gave no frame: asked again, they fail at once
// instead of costing another round of ffmpeg runs.
QMutex failedGrabsGuard;
QSet<QString> failedGrabs;

QString videoVersion(const QString& videoPath)
{
    const QFileInfo info(videoPath);
    return QStringLiteral("%1|%2|%3").arg(videoPath).arg(info.lastModified().toMSecsSinceEpoch()).arg(info.size());
}

bool grabFailedBefore(const QString& version)
{
    QMutexLocker guard(&failedGrabsGuard);
    return failedGrabs.contains(version);
}

void rememberFailedGrab(const QString& version)
{
    QMutexLocker guard(&failedGrabsGuard);
    if (failedGrabs.size() >= kRememberedFailures)
        failedGrabs.clear();
    failedGrabs.insert(version);
}

int clampBox(int edge) { return std::clamp(edge, kMinBox, kMaxBox); }

bool isFile(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}

qint64 mtimeMsOf(const QString& path) { return QFileInfo(path).lastModified().toMSecsSinceEpoch(); }

// The folder every poster of the video must lie in: the share the caller reaches it through,
// or, when none is named, the video's own folder.
QString posterBoundary(const QString& videoPath, const QString& shareRoot)
{
    return shareRoot.isEmpty() ? QFileInfo(videoPath).absolutePath() : shareRoot;
}

// Inside the boundary by the real path, so that neither ".." nor a link leads out of it.
bool insideBoundary(const QString& candidate, const QString& boundary)
{
    const QString real = QFileInfo(candidate).canonicalFilePath();
    const QString folder = QFileInfo(boundary).canonicalFilePath();
    return !real.isEmpty() && !folder.isEmpty() && isWithinDir(real, folder);
}

// A picture file that may stand for the video: a file, and in the boundary.
bool isPosterFile(const QString& candidate, const QString& boundary)
{
    return isFile(candidate) && insideBoundary(candidate, boundary);
}

QString firstFile(const QString& folder, const char* const* names, int count, const QString& boundary)
{
    for (int i = 0; i < count; ++i) {
        for (const char* suffix : kPosterSuffixes) {
            const QString candidate = folder + QLatin1Char('/') + QLatin1String(names[i]) + QLatin1String(suffix);
            if (isPosterFile(candidate, boundary))
                return QDir::cleanPath(candidate);
        }
    }
    return QString();
}

QString scratchFileFor(const QString& videoPath)
{
    const QByteArray hash = QCryptographicHash::hash(videoPath.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    return thumbsCacheDir() + QStringLiteral("/ffmpeg-%1.jpg").arg(QString::fromLatin1(hash));
}

// ffmpeg scales the frame into the thumbnail's box itself: the service reads a small picture.
QString frameScaleFilter(int box)
{
    return QStringLiteral("scale=w='min(%1,iw)':h='min(%1,ih)':force_original_aspect_ratio=decrease").arg(box);
}

// One decoded pixel of a frame in this pixel format, in halves of a byte: its samples at one
// byte (8 bits) or two (more) over its planes (4:2:0 one and a half samples, 4:2:2 two, 4:4:4 or
// RGB three, one more with alpha). A format not named counts as the largest.
qint64 framePixelHalves(const QString& format)
{
    static const QRegularExpression deep(QStringLiteral("(p(9|10|12|14|16)|48|64)(le|be)?$|^p01"));
    const qint64 sampleBytes = format.isEmpty() || deep.match(format).hasMatch() ? 2 : 1;
    const bool alpha = format.startsWith(QLatin1String("yuva")) || format.contains(QLatin1String("rgba"))
                       || format.contains(QLatin1String("argb")) || format.startsWith(QLatin1String("gbrap"))
                       || format.contains(QLatin1String("bgra")) || format.contains(QLatin1String("abgr"));
    qint64 halfSamples = 8; // 4:4:4 with alpha
    if (format.startsWith(QLatin1String("gray")))
        halfSamples = 2;
    else if (format.contains(QLatin1String("420")) || format.contains(QLatin1String("411"))
             || format.startsWith(QLatin1String("nv12")) || format.startsWith(QLatin1String("nv21"))
             || format.startsWith(QLatin1String("p01")))
        halfSamples = 3;
    else if (format.contains(QLatin1String("422")) || format.startsWith(QLatin1String("yuyv"))
             || format.startsWith(QLatin1String("uyvy")))
        halfSamples = 4;
    else if (!format.isEmpty() && !alpha)
        halfSamples = 6;
    return (halfSamples + (alpha && halfSamples < 8 ? 2 : 0)) * sampleBytes;
}

// The pixel format of the film's frames: as the probe read it, or, where the container left it
// to the decoder ("none"), as its H.264 or HEVC profile allows at most.
QString framePixelFormat(const ProbeInfo& probe)
{
    const QString format = probe.pixelFormat.toLower();
    if (!format.isEmpty() && format != QLatin1String("none"))
        return format;
    const QString codec = probe.videoCodec.toLower();
    const QString profile = probe.videoProfile.toLower();
    if (!codec.startsWith(QLatin1String("h264")) && !codec.startsWith(QLatin1String("hevc")))
        return QString();
    if (profile.contains(QLatin1String("4:4:4")) || profile.contains(QLatin1String("rext")))
        return QStringLiteral("yuv444p16");
    if (profile.contains(QLatin1String("4:2:2")))
        return QStringLiteral("yuv422p16");
    if (profile.contains(QLatin1String("10")))
        return QStringLiteral("yuv420p10");
    const bool eightBit = profile == QLatin1String("main") || profile == QLatin1String("high")
                          || profile.contains(QLatin1String("baseline")) || profile == QLatin1String("main still picture")
                          || profile == QLatin1String("extended");
    return eightBit ? QStringLiteral("yuv420p") : QString();
}

// The data limit of a grab of one frame of this film: ffmpeg decodes one key frame, so what it
// holds follows the frame's size, codec and pixel format, not the stream's references.
qint64 grabDataLimit(const ProbeInfo& probe)
{
    const QString codec = probe.videoCodec.toLower();
    const bool known = codec.startsWith(QLatin1String("h264")) || codec.startsWith(QLatin1String("hevc"))
                       || codec.startsWith(QLatin1String("h265"));
    const qint64 halves = (known ? kKnownDecoderPixelHalves : kOtherDecoderPixelHalves) + framePixelHalves(framePixelFormat(probe));
    return kGrabDataBaseBytes + qint64(probe.width) * qint64(probe.height) * halves / 2;
}

enum class GrabOutcome { Frame, NoFrame, FrameTooLarge };

GrabOutcome runFfmpegFrameGrab(const QString& ffmpeg, const QString& videoPath, const QString& outputPath,
                               const QString& seek, int box, const ProbeInfo& probe)
{
    // One thread decodes the key frame at or before the seek time (no other frame is decoded: a
    // frame between key frames would need those it refers to), one filters and one encodes.
    BoundedProcess process(kGrabCpuSeconds, grabDataLimit(probe));
    process.setProgram(ffmpeg);
    QStringList output{QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-an"),
                       QStringLiteral("-vf"), frameScaleFilter(box), QStringLiteral("-q:v"), QStringLiteral("4"),
                       QStringLiteral("-threads"), QStringLiteral("1"), QDir::toNativeSeparators(outputPath)};
    // The stream the probe sized, whatever ffmpeg would choose by itself (the largest).
    if (probe.videoStream >= 0)
        output = QStringList{QStringLiteral("-map"), QStringLiteral("0:%1").arg(probe.videoStream)} + output;
    process.setArguments(QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                                     QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-threads"),
                                     QStringLiteral("1"), QStringLiteral("-filter_threads"), QStringLiteral("1"),
                                     QStringLiteral("-skip_frame"), QStringLiteral("nokey"),
                                     QStringLiteral("-noaccurate_seek"), QStringLiteral("-ss"), seek,
                                     QStringLiteral("-max_pixels"), QString::number(kMaxFramePixels)}
                         + ffmpegInputArgs(videoPath) + output);
    process.start();
    if (!process.waitForStarted(kStartWaitMs))
        return GrabOutcome::NoFrame;
    if (!process.waitForEnd(kGrabStallMs))
        return GrabOutcome::NoFrame;
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 && QFileInfo(outputPath).exists()
        && QFileInfo(outputPath).size() > kMinFrameBytes)
        return GrabOutcome::Frame;
    // Every frame is as large: no other seek time would do better.
    return process.readAllStandardError().contains("exceeds specified max pixel count") ? GrabOutcome::FrameTooLarge
                                                                                         : GrabOutcome::NoFrame;
}

} // namespace

bool isWithinDir(const QString& path, const QString& folder)
{
    const QString p = QDir::cleanPath(path);
    const QString f = QDir::cleanPath(folder);
    return p == f || p.startsWith(f + QLatin1Char('/'));
}

QString posterFromNfo(const QString& nfoPath, const QString& videoPath, const QString& shareRoot)
{
    static const QRegularExpression element(QStringLiteral("<(?:poster|thumb)(?:\\s[^>]*)?>([^<]+)</(?:poster|thumb)>"),
                                            QRegularExpression::CaseInsensitiveOption);
    QFile file(nfoPath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QString text = QString::fromUtf8(file.readAll());
    const QString nfoDir = QFileInfo(nfoPath).absolutePath();
    const QString videoDir = QFileInfo(videoPath).absolutePath();
    const QString parentDir = QFileInfo(videoDir).absolutePath();
    QRegularExpressionMatchIterator it = element.globalMatch(text);
    while (it.hasNext()) {
        const QString value = it.next().captured(1).trimmed();
        if (value.isEmpty() || value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
            || value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
            continue;
        const QString candidate = QDir::cleanPath(QDir::isAbsolutePath(value) ? value : nfoDir + QLatin1Char('/') + value);
        if (!isFile(candidate))
            continue;
        const QString lower = candidate.toLower();
        bool imageSuffix = false;
        for (const char* suffix : kPosterSuffixes)
            imageSuffix = imageSuffix || lower.endsWith(QLatin1String(suffix));
        if (!imageSuffix)
            continue;
        // The named image must stay beside the video and in its share: an NFO cannot point
        // the server at another member's file or anywhere else on the disk.
        const bool beside = isWithinDir(candidate, videoDir) || isWithinDir(candidate, parentDir)
                            || isWithinDir(candidate, nfoDir);
        if (beside && isPosterFile(candidate, posterBoundary(videoPath, shareRoot)))
            return candidate;
    }
    return QString();
}

QString findPosterImage(const QString& videoPath, const QString& shareRoot)
{
    const QFileInfo video(videoPath);
    const QString dir = video.absolutePath();
    const QString base = video.completeBaseName();
    const QString parent = QFileInfo(dir).absolutePath();
    const QString boundary = posterBoundary(videoPath, shareRoot);
    for (const char* suffix : kPosterSuffixes) {
        for (const char* form : kSidecarForms) {
            const QString candidate = dir + QLatin1Char('/') + base + QLatin1String(form) + QLatin1String(suffix);
            if (isPosterFile(candidate, boundary))
                return QDir::cleanPath(candidate);
        }
    }
    const QString folderImage = firstFile(dir, kFolderImages, int(std::size(kFolderImages)), boundary);
    if (!folderImage.isEmpty())
        return folderImage;
    for (const QString& nfo : {dir + QLatin1Char('/') + base + QStringLiteral(".nfo"), dir + QStringLiteral("/movie.nfo"),
                               dir + QStringLiteral("/tvshow.nfo")}) {
        if (!QFileInfo::exists(nfo))
            continue;
        const QString poster = posterFromNfo(nfo, videoPath, shareRoot);
        if (!poster.isEmpty())
            return poster;
    }
    return firstFile(parent, kParentImages, int(std::size(kParentImages)), boundary);
}

QByteArray encodeThumbnailJpeg(const QImage& image, int edge, QString* errorOut)
{
    if (image.isNull()) {
        if (errorOut)
            *errorOut = QStringLiteral("decode_failed");
        return QByteArray();
    }
    const int box = clampBox(edge);
    const QImage scaled = image.scaled(box, box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!scaled.save(&buffer, "JPEG", kJpegQuality) || bytes.isEmpty()) {
        if (errorOut)
            *errorOut = QStringLiteral("encode_failed");
        return QByteArray();
    }
    return bytes;
}

QImage grabFrameMediaFoundation(const QString& /*videoPath*/) { return QImage(); }

QImage grabFrameFfmpeg(const QString& videoPath, int edge)
{
    const QString ffmpeg = findFfmpeg();
    if (ffmpeg.isEmpty())
        return QImage();
    VideoGrabLock lock(videoPath);
    const QString version = videoVersion(videoPath);
    if (grabFailedBefore(version))
        return QImage();
    // Each ffmpeg is charged the most its limit lets it hold before it runs: a frame beyond the
    // caps, or one whose grab would hold more than the whole budget, is never grabbed.
    ProbeInfo probe;
    {
        const DecodeMemoryShare probeShare(chargeOfDataLimit(kNoDecodeProbeDataBytes));
        probe = probeWithoutDecoding(videoPath);
    }
    const qint64 charge = chargeOfDataLimit(grabDataLimit(probe));
    if (!probe.ok || !probe.hasVideo || probe.width <= 0 || probe.height <= 0
        || qint64(probe.width) * probe.height > kMaxFramePixels || charge > DecodeMemoryShare::kBudgetBytes) {
        logWarn(probe.ok ? QStringLiteral("Frame grab refused, %1 x %2 %3 %4 would hold %5 bytes: %6")
                               .arg(probe.width)
                               .arg(probe.height)
                               .arg(probe.videoCodec, probe.pixelFormat)
                               .arg(charge)
                               .arg(videoPath)
                         : QStringLiteral("Frame grab failed, no video stream read: %1").arg(videoPath));
        rememberFailedGrab(version);
        return QImage();
    }
    const DecodeMemoryShare share(charge);
    QDir().mkpath(thumbsCacheDir());
    const QString scratch = scratchFileFor(videoPath);
    QFile::remove(scratch);
    for (const char* seek : {"8", "1", "0"}) {
        // A seek past the film's end finds no frame: not worth a run.
        if (probe.durationSec > 0 && QByteArray(seek).toDouble() >= probe.durationSec)
            continue;
        QImage frame;
        const GrabOutcome outcome = runFfmpegFrameGrab(ffmpeg, videoPath, scratch, QLatin1String(seek), clampBox(edge), probe);
        if (outcome == GrabOutcome::Frame)
            frame.load(scratch);
        QFile::remove(scratch);
        if (!frame.isNull())
            return frame;
        if (outcome == GrabOutcome::FrameTooLarge)
            break;
    }
    logWarn(QStringLiteral("Frame grab failed: %1").arg(videoPath));
    rememberFailedGrab(version);
    return QImage();
}

QByteArray grabVideoFrame(const QString& videoPath, int edge, QString* errorOut)
{
    QImage frame = grabFrameFfmpeg(videoPath, edge);
    if (frame.isNull())
        frame = grabFrameMediaFoundation(videoPath);
    if (frame.isNull()) {
        if (errorOut)
            *errorOut = QStringLiteral("thumb_failed");
        return QByteArray();
    }
    return encodeThumbnailJpeg(frame, edge, errorOut);
}

QString videoThumbCacheFile(const QString& videoPath, const QString& key, int edge, const QString& shareRoot)
{
    const QString poster = findPosterImage(videoPath, shareRoot);
    // The versions change with any write, whatever times a copy keeps.
    QString keyText = QStringLiteral("%1|%2|%3|%4").arg(key).arg(clampBox(edge)).arg(fileVersionOf(videoPath)).arg(poster);
    if (!poster.isEmpty())
        keyText += QStringLiteral("|%1").arg(fileVersionOf(poster));
    const QByteArray hash = QCryptographicHash::hash(keyText.toUtf8(), QCryptographicHash::Sha256).toHex();
    return thumbsCacheDir() + QLatin1Char('/') + QString::fromLatin1(hash) + QStringLiteral(".jpg");
}

QByteArray renderVideoThumbnail(const QString& videoPath, const QString& key, int edge, QString* errorOut,
                                const QString& shareRoot)
{
    QDir().mkpath(thumbsCacheDir());
    const QString poster = findPosterImage(videoPath, shareRoot);
    const QString cacheFile = videoThumbCacheFile(videoPath, key, edge, shareRoot);
    const QFileInfo cached(cacheFile);
    const qint64 newest = std::max(mtimeMsOf(videoPath), poster.isEmpty() ? qint64(0) : mtimeMsOf(poster));
    if (cached.exists() && cached.size() > 0 && cached.lastModified().toMSecsSinceEpoch() >= newest) {
        QFile file(cacheFile);
        QByteArray bytes;
        if (file.open(QIODevice::ReadOnly))
            bytes = file.readAll();
        if (bytes.size() >= 2 && uchar(bytes.at(0)) == 0xFF && uchar(bytes.at(1)) == 0xD8)
            return bytes;
        QFile::remove(cacheFile);
    }
    QByteArray bytes;
    if (!poster.isEmpty())
        bytes = encodeThumbnailJpeg(decodePicture(poster, clampBox(edge), errorOut), edge, errorOut);
    // A poster that cannot be read leaves the film its own frame.
    if (bytes.isEmpty()) {
        if (errorOut)
            errorOut->clear();
        bytes = grabVideoFrame(videoPath, edge, errorOut);
    }
    if (bytes.isEmpty())
        return bytes;
    // A cache entry that cannot be written whole is not kept: the next request makes it again.
    writeFileAtomic(cacheFile, bytes);
    return bytes;
}

QByteArray videoThumbnail(const QString& videoPath, const QString& key, int edge, QString* errorOut,
                          const QString& shareRoot)
{
    if (!QFileInfo::exists(videoPath)) {
        if (errorOut)
            *errorOut = QStringLiteral("not_found");
        return QByteArray();
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) {
        // The Qt thread keeps serving its events while the pool does the work.
        QFutureWatcher<QPair<QByteArray, QString>> watcher;
        QEventLoop loop;
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(QtConcurrent::run([videoPath, key, edge, shareRoot] {
            QString error;
            const QByteArray bytes = renderVideoThumbnail(videoPath, key, edge, &error, shareRoot);
            return qMakePair(bytes, error);
        }));
        if (!watcher.isFinished())
            loop.exec();
        const QPair<QByteArray, QString> result = watcher.result();
        if (result.first.isEmpty() && errorOut)
            *errorOut = result.second.isEmpty() ? QStringLiteral("thumb_failed") : result.second;
        return result.first;
    }
    return renderVideoThumbnail(videoPath, key, edge, errorOut, shareRoot);
}
