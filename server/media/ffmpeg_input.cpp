#include "server/media/ffmpeg_input.h"

#include <QDir>

namespace {
// Demuxers that read their one file and open nothing else: playlists (hls, dash), file lists
// (concat), picture sequences (image2) and the like stay out whatever the file is called.
const QString kSingleFileDemuxers =
    QStringLiteral("mov,matroska,avi,mpegts,mpeg,flv,asf,ogg,mpegvideo,m4v,h264,hevc");
} // namespace

QStringList ffmpegInputArgs(const QString& absPath)
{
    // "file:" keeps a name with a colon from reading as another protocol.
    return {QStringLiteral("-protocol_whitelist"), QStringLiteral("file"), QStringLiteral("-format_whitelist"),
            kSingleFileDemuxers, QStringLiteral("-i"), QStringLiteral("file:") + QDir::toNativeSeparators(absPath)};
}

QString withLogicalSource(const QString& text, const QString& absPath, const QString& logicalPath)
{
    QString result = text;
    const QString native = QDir::toNativeSeparators(absPath);
    result.replace(QStringLiteral("file:") + native, logicalPath);
    result.replace(native, logicalPath);
    return result;
}
