#include "server/storage/file_service.h"

#include "common/cache_prune.h"
#include "common/paths.h"
#include "server/storage/decode_budget.h"
#include "server/storage/file_version.h"
#include "server/storage/joined_work.h"
#include "server/storage/path_text.h"
#include "server/storage/picture_format.h"
#include "server/storage/positional_io.h"
#include "server/storage/thumbnail_image.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QThreadPool>

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const qint64 kThumbCacheLimit = 2147483648LL; // 2 GiB
const quint32 kPruneEvery = 32;
// Recognised until the media subsystem answers for itself.
const QStringList kVideoSuffixes = {QStringLiteral("mp4"), QStringLiteral("m4v"), QStringLiteral("mkv"),
                                    QStringLiteral("webm"), QStringLiteral("mov"), QStringLiteral("avi"),
                                    QStringLiteral("3gp"), QStringLiteral("ts"), QStringLiteral("m2ts"),
                                    QStringLiteral("mts"), QStringLiteral("wmv"), QStringLiteral("flv"),
                                    QStringLiteral("mpeg"), QStringLiteral("mpg"), QStringLiteral("vob")};

std::atomic<quint32> thumbnailsWritten{0};

struct MadeThumbnail {
    QByteArray bytes;
    QString error;
};

// The same thumbnail asked by several members at once (a picture in a shared folder) is made
// once: the others wait for it rather than decode it again beside it.
JoinedWork<MadeThumbnail>& thumbnailsBeingMade()
{
    static JoinedWork<MadeThumbnail> instance;
    return instance;
}

QString suffixOfPath(const QString& path)
{
    const QString name = path.section(QLatin1Char('/'), -1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

QString cacheFileFor(const QString& key)
{
    const QByteArray hash = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex();
    return thumbsCacheDir() + QLatin1Char('/') + QString::fromLatin1(hash) + QStringLiteral(".jpg");
}

bool statRegularFile(const QString& path, struct stat* info)
{
    return ::stat(QFile::encodeName(path).constData(), info) == 0 && S_ISREG(info->st_mode);
}

// The cache file of one version of a source file: its key carries the file's version (inode,
// size, modification and change times), so a file replaced by another (an older one moved over it, a restore from the
// trash, one written in place or copied in with an older modification time, on an inode the
// file system gave again) never gets the thumbnail of the file it replaced: any write sets the
// change time, and no caller can set it back.
QString cacheFileOf(const QString& source, const struct stat& original, int edge, const ThumbnailCrop& crop)
{
    return cacheFileFor(thumbnailKey(source, edge, crop) + QLatin1Char('|') + fileVersionText(original));
}

// A cached thumbnail counts only while its source exists and is not newer: a file
// that has gone must not be shown from the cache to anybody. Times come from stat
// itself: QFileInfo's local-time conversion would cost more than the cache read.
bool isFresh(const QString& cacheFile, const struct stat& original)
{
    struct stat cached;
    if (!statRegularFile(cacheFile, &cached) || cached.st_size < 1)
        return false;
    const timespec& made = cached.st_mtim;
    const timespec& changed = original.st_mtim;
    return made.tv_sec > changed.tv_sec || (made.tv_sec == changed.tv_sec && made.tv_nsec >= changed.tv_nsec);
}

// Written under a temporary name and renamed over the cache file, so a reader never sees
// half a thumbnail and the last complete write wins. Not flushed to disk: the cache can be
// made again, and a flush would cost more than making the thumbnail; what a crash could
// leave (an empty file, or one that is not a JPEG) is not fresh or is deleted when read.
void storeInCache(const QString& cacheFile, const QByteArray& bytes)
{
    static std::atomic<quint32> serial{0};
    const QByteArray target = QFile::encodeName(cacheFile);
    const QByteArray temporary = target + '.' + QByteArray::number(qint64(::getpid())) + '-'
                                 + QByteArray::number(serial.fetch_add(1)) + ".part";
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    bool written = writeAllAt(fd, bytes.constData(), bytes.size(), 0);
    if (::close(fd) != 0)
        written = false;
    if (!written || ::rename(temporary.constData(), target.constData()) != 0)
        ::unlink(temporary.constData());
}

// The write that comes due starts the prune beside it, one at a time: a scan of a cache of
// thousands of thumbnails would keep the answer that triggered it waiting for a long while.
void countWrittenThumbnail()
{
    static std::atomic<bool> pruning{false};
    if (thumbnailsWritten.fetch_add(1) % kPruneEvery != 0 || pruning.exchange(true))
        return;
    QThreadPool::globalInstance()->start([] {
        pruneDirToSize(thumbsCacheDir(), kThumbCacheLimit);
        pruning.store(false);
    });
}
} // namespace

int thumbnailCallersJoinedForTests() { return thumbnailsBeingMade().joined(); }

bool isImageSuffix(const QString& path) { return pictureFormatOfName(path) != PictureFormat::None; }

bool FileService::isVideo(const QString& path) const
{
    if (media_.isVideoFile)
        return media_.isVideoFile(path);
    return kVideoSuffixes.contains(suffixOfPath(path));
}

bool FileService::needsMediaDecoder(const QString& path) const
{
    if (media_.isHeicFile && media_.isHeicFile(path))
        return true;
    if (media_.isDngFile && media_.isDngFile(path))
        return true;
    const QString suffix = suffixOfPath(path);
    return suffix == QLatin1String("heic") || suffix == QLatin1String("heif") || suffix == QLatin1String("dng");
}

QByteArray FileService::thumbnail(const QString& user, const QString& path, int edge, QString* contentType,
                                  QString* error, bool admin, float cropX, float cropY, float cropW, float cropH) const
{
    // Every decode below (pictures, posters, stills, frames) is charged to the caller's turn.
    const DecodingFor decodingFor(user);
    QString shareRoot;
    const QString source = resolveWithBase(user, path, admin, &shareRoot, error);
    if (source.isEmpty())
        return QByteArray();
    if (isVideo(path)) {
        // A folder named like a film is no film: not found at once, without a grab.
        struct stat videoInfo;
        if (!statRegularFile(source, &videoInfo)) {
            if (error)
                *error = QStringLiteral("not_found");
            return QByteArray();
        }
        // The caller's area, his own folder in the backups, bounds where the video may lead.
        const QString key = QStringLiteral("video|%1|%2|%3").arg(edge).arg(shareRoot, source);
        const MadeThumbnail made = thumbnailsBeingMade().run(key, [&] {
            MadeThumbnail result;
            if (media_.videoThumbnail)
                result.bytes = media_.videoThumbnail(source, source, edge, &result.error, shareRoot);
            else
                result.error = QStringLiteral("decode_failed");
            return result;
        });
        if (error && made.bytes.isEmpty())
            *error = made.error;
        if (!made.bytes.isEmpty() && contentType)
            *contentType = QStringLiteral("image/jpeg");
        return made.bytes;
    }
    if (!isImageSuffix(path)) {
        if (error)
            *error = QStringLiteral("not_image");
        return QByteArray();
    }
    const int clamped = clampThumbnailEdge(edge);
    ThumbnailCrop crop{cropX, cropY, cropW, cropH};
    const bool cropped = crop.applies();
    if (!cropped)
        crop = ThumbnailCrop();

    // Only regular files: a pipe named like a picture would block the decoder for good.
    struct stat sourceInfo;
    if (!statRegularFile(source, &sourceInfo)) {
        if (error)
            *error = QStringLiteral("decode_failed");
        return QByteArray();
    }
    // Keyed by the file itself, so one user's /home/a.jpg never answers for another's.
    const QString cacheFile = cacheFileOf(source, sourceInfo, clamped, crop);
    if (isFresh(cacheFile, sourceInfo)) {
        QFile cached(cacheFile);
        QByteArray bytes;
        if (cached.open(QIODevice::ReadOnly))
            bytes = cached.readAll();
        if (bytes.size() >= 2 && uchar(bytes.at(0)) == 0xFF && uchar(bytes.at(1)) == 0xD8) {
            if (contentType)
                *contentType = QStringLiteral("image/jpeg");
            return bytes;
        }
        QFile::remove(cacheFile);
    }

    const MadeThumbnail made = thumbnailsBeingMade().run(cacheFile, [&] {
        MadeThumbnail result;
        QString decodeError;
        QImage picture;
        if (needsMediaDecoder(path)) {
            if (media_.decodeStill)
                picture = media_.decodeStill(source, cropped ? decodeBound(clamped, true) : clamped, &decodeError, user);
        } else {
            picture = decodePicture(source, decodeBound(clamped, cropped), &decodeError);
        }
        if (picture.isNull()) {
            result.error = decodeError.isEmpty() ? QStringLiteral("decode_failed") : decodeError;
            return result;
        }
        if (cropped)
            picture = cropAround(picture, crop);
        result.bytes = encodeThumbnail(picture, clamped, &result.error);
        if (result.bytes.isEmpty())
            return result;
        QDir().mkpath(thumbsCacheDir());
        storeInCache(cacheFile, result.bytes);
        countWrittenThumbnail();
        return result;
    });
    if (made.bytes.isEmpty()) {
        if (error)
            *error = made.error.isEmpty() ? QStringLiteral("decode_failed") : made.error;
        return QByteArray();
    }
    if (contentType)
        *contentType = QStringLiteral("image/jpeg");
    return made.bytes;
}

bool FileService::hasFreshThumbnail(const QString& user, const QString& path, int edge, bool admin) const
{
    if (isVideo(path) || !isImageSuffix(path))
        return false;
    const QString source = resolvePath(user, path, nullptr, admin);
    if (source.isEmpty())
        return false;
    struct stat sourceInfo;
    return statRegularFile(source, &sourceInfo)
           && isFresh(cacheFileOf(source, sourceInfo, clampThumbnailEdge(edge), ThumbnailCrop()), sourceInfo);
}
