#pragma once
#include <QByteArray>
#include <QImage>
#include <QString>

// A JPEG standing for a video: its poster image when one lies beside it, else a frame. Cached
// in the thumbnail folder under a key that changes with the video and the poster.
QByteArray videoThumbnail(const QString& videoPath, const QString& key, int edge, QString* errorOut = nullptr);
QByteArray renderVideoThumbnail(const QString& videoPath, const QString& key, int edge, QString* errorOut = nullptr);
QString findPosterImage(const QString& videoPath);
QString posterFromNfo(const QString& nfoPath, const QString& videoPath);
bool isWithinDir(const QString& path, const QString& folder);
QByteArray grabVideoFrame(const QString& videoPath, int edge, QString* errorOut = nullptr);
QImage grabFrameFfmpeg(const QString& videoPath);
// No Media Foundation here: always a null image.
QImage grabFrameMediaFoundation(const QString& videoPath);
QByteArray encodeThumbnailJpeg(const QImage& image, int edge, QString* errorOut = nullptr);
// The cache file of a video thumbnail.
QString videoThumbCacheFile(const QString& videoPath, const QString& key, int edge);
