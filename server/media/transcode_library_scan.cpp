/*
 * Lists the videos on disk and hands each one to enqueue once per profile. The tick checks the
 * switches and calls the scan, which checks them again because it can also be entered directly.
 * The flags are read without the mutex, which is held just to store the video count, never during
 * the disk walk.
 */
#include "server/media/transcode_engine.h"

#include "common/config.h"
#include "common/logger.h"
#include "common/paths.h"
#include "server/media/video_files.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QSet>

#include <functional>

// The media library scan: every video under the media share gets a job for each automatic profile.

namespace {
// Every regular file under the root, each folder entered once by its canonical path, so a
// link that leads back up the tree ends the walk instead of repeating it.
void walkFiles(const QString& dir, QSet<QString>& visited, const std::function<void(const QFileInfo&)>& visit)
{
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    // The canonical path is empty when the folder no longer exists or a link is broken.
    if (canonical.isEmpty() || visited.contains(canonical))
        return;
    // Marked before the descent, so a link to a folder still being walked is already known.
    visited.insert(canonical);
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir())
            walkFiles(entry.filePath(), visited, visit);
        else if (entry.isFile())
            visit(entry);
    }
}

} // namespace

void TranscodeEngine::autoScanTick()
{
    if (enabled_.load() && !stopping_.load()
        && Config::mediaSection(Config::current()).value(QStringLiteral("autoScan")).toBool(true))
        scanMediaLibrary();
}

void TranscodeEngine::scanMediaLibrary()
{
    if (!enabled_.load() || stopping_.load())
        return;
    if (findFfmpeg().isEmpty()) {
        logWarn(QStringLiteral("Transcode scan skipped: ffmpeg not found"));
        return;
    }
    const QList<QPair<QString, QString>> videos = listMediaVideos();
    {
        QMutexLocker lock(&mutex_);
        // Stored before autoScan is read, so the count is fresh even when automatic jobs are off.
        videoCount_ = videos.size();
    }
    const QJsonObject media = Config::mediaSection(Config::current());
    if (!media.value(QStringLiteral("autoScan")).toBool(true))
        return;
    const QJsonArray profiles = sanitizeProfiles(media.value(QStringLiteral("autoProfiles")).toArray());
    logInfo(QStringLiteral("Transcode scan: %1 videos, %2 profiles").arg(videos.size()).arg(profiles.size()));
    for (const auto& video : videos) {
        for (const QJsonValue& profile : profiles) {
            // Checked before each job, so a long scan ends soon after a stop or a switch-off.
            if (stopping_.load() || !enabled_.load())
                return;
            enqueue(video.first, video.second, profile.toString());
        }
    }
}

QList<QPair<QString, QString>> TranscodeEngine::listMediaVideos()
{
    QList<QPair<QString, QString>> videos;
    const QString root = QDir::cleanPath(mediaDir());
    if (!QFileInfo(root).isDir())
        return videos;
    QSet<QString> visited;
    walkFiles(root, visited, [&](const QFileInfo& file) {
        const QString absolute = QDir::cleanPath(file.absoluteFilePath());
        if (!isVideoFile(absolute))
            return;
        // The pair is logical path, then disk path: with root /srv/m, /srv/m/a/b.mkv becomes
        // /media/a/b.mkv.
        videos.append({QStringLiteral("/media/") + QDir(root).relativeFilePath(absolute), absolute});
    });
    return videos;
}
