#pragma once
#include <QByteArray>
#include <QImage>
#include <QString>

#include <functional>

// What thumbnails need of the media subsystem: video thumbnails and the decoding of
// HEIC, HEIF and DNG stills. Unset members fall back to recognising those files by
// name and failing to decode them, as for any picture that cannot be read.
struct MediaHooks {
    std::function<bool(const QString& path)> isVideoFile;
    std::function<bool(const QString& path)> isHeicFile;
    std::function<bool(const QString& path)> isDngFile;
    // member: whose picture it is; decodes take turns by member.
    std::function<QImage(const QString& absolutePath, int edge, QString* error, const QString& member)> decodeStill;
    // shareRoot: the folder of the share the caller reaches the video through; a poster
    // image is taken from nowhere else.
    std::function<QByteArray(const QString& absolutePath, const QString& keyText, int edge, QString* error,
                             const QString& shareRoot)>
        videoThumbnail;
};
