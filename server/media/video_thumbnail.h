#pragma once
#include <QByteArray>
#include <QImage>
#include <QString>

// A JPEG standing for a video: its poster image when one lies beside it (decoded as every
// picture thumbnail is, within the same caps and budget), else a frame. Cached
// in the thumbnail folder under a key that changes with the video and the poster. A poster is
// taken only from within `shareRoot`, the folder of the share the caller reaches the video
// through (the video's own folder when empty).
QByteArray videoThumbnail(const QString& videoPath, const QString& key, int edge, QString* errorOut = nullptr,
                          const QString& shareRoot = QString());
QByteArray renderVideoThumbnail(const QString& videoPath, const QString& key, int edge, QString* errorOut = nullptr,
                                const QString& shareRoot = QString());
QString findPosterImage(const QString& videoPath, const QString& shareRoot = QString());
QString posterFromNfo(const QString& nfoPath, const QString& videoPath, const QString& shareRoot = QString());
bool isWithinDir(const QString& path, const QString& folder);
QByteArray grabVideoFrame(const QString& videoPath, int edge, QString* errorOut = nullptr);
// A frame of the video scaled by ffmpeg into the thumbnail's box; null for a frame of more than
// 8192 x 4608 pixels (ffmpeg refuses to decode it) or when no grab succeeds in the time allowed.
QImage grabFrameFfmpeg(const QString& videoPath, int edge);
// No Media Foundation here: always a null image.
QImage grabFrameMediaFoundation(const QString& videoPath);
QByteArray encodeThumbnailJpeg(const QImage& image, int edge, QString* errorOut = nullptr);
// The cache file of a video thumbnail.
QString videoThumbCacheFile(const QString& videoPath, const QString& key, int edge,
                            const QString& shareRoot = QString());
