/*
 * Fills a table of callbacks with lambdas that capture nothing and pass their arguments on
 * unchanged to the media functions, returning what those return. The table therefore holds no
 * state of its own, and nothing in it depends on locals of the factory.
 */
#include "server/media/media_hooks_factory.h"

#include "server/media/still_decode.h"
#include "server/media/video_files.h"
#include "server/media/video_thumbnail.h"

MediaHooks makeMediaHooks()
{
    MediaHooks hooks;
    hooks.isVideoFile = [](const QString& path) { return isVideoFile(path); };
    hooks.isHeicFile = [](const QString& path) { return isHeicFile(path); };
    hooks.isDngFile = [](const QString& path) { return isDngFile(path); };
    hooks.decodeStill = [](const QString& path, int edge, QString* error, const QString& member) {
        return decodeStill(path, edge, error, member);
    };
    hooks.videoThumbnail = [](const QString& path, const QString& key, int edge, QString* error,
                              const QString& shareRoot) { return videoThumbnail(path, key, edge, error, shareRoot); };
    return hooks;
}
