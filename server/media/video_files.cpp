/*
 * Tells videos by name and locates ffmpeg. The location has three states, all guarded by one
 * mutex: empty before the first search, kNotFound after a failed one, otherwise an absolute path.
 */
#include "server/media/video_files.h"

#include "common/paths.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QStandardPaths>

namespace {
const QString kNotFound = QStringLiteral("-");
QMutex locationMutex;
QString location;

QString executableDir()
{
    // Qt needs an application object to know this folder. Without one, the link in /proc is
    // resolved and its last part cut: /opt/app/server gives /opt/app.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
}
} // namespace

bool isVideoFile(const QString& path)
{
    static const QSet<QString> suffixes{
        QStringLiteral("mp4"), QStringLiteral("m4v"), QStringLiteral("mkv"), QStringLiteral("webm"),
        QStringLiteral("mov"), QStringLiteral("avi"), QStringLiteral("3gp"), QStringLiteral("ts"),
        QStringLiteral("m2ts"), QStringLiteral("mts"), QStringLiteral("wmv"), QStringLiteral("flv"),
        QStringLiteral("mpeg"), QStringLiteral("mpg"), QStringLiteral("vob")};
    // Only the last path part counts, so /a.mkv/readme is no video, while Film.MKV is.
    const QString name = path.section(QLatin1Char('/'), -1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot >= 0 && suffixes.contains(name.mid(dot + 1).toLower());
}

QString findFfmpeg()
{
    // Held through the whole search, so simultaneous first callers wait for one result.
    QMutexLocker lock(&locationMutex);
    if (location == kNotFound)
        return QString();
    if (!location.isEmpty())
        return location;
    const QString exe = executableDir();
    const QString runtime = runtimeDir();
    const QStringList candidates{exe + QStringLiteral("/ffmpeg"), exe + QStringLiteral("/ffmpeg/ffmpeg"),
                                 runtime + QStringLiteral("/ffmpeg"), runtime + QStringLiteral("/ffmpeg/ffmpeg"),
                                 runtime + QStringLiteral("/ffmpeg/bin/ffmpeg")};
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        // A folder named ffmpeg fails isFile, and the search goes on to the program inside it.
        if (info.exists() && info.isFile()) {
            location = info.absoluteFilePath();
            return location;
        }
    }
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (!onPath.isEmpty()) {
        location = QFileInfo(onPath).absoluteFilePath();
        return location;
    }
    // Failure is remembered too: an ffmpeg installed later stays unseen until the location is
    // cleared.
    location = kNotFound;
    return QString();
}

void resetFfmpegLocationForTests()
{
    QMutexLocker lock(&locationMutex);
    location.clear();
}
