#pragma once
#include "server/api/api_job.h"
#include "server/http/http_request.h"
#include "server/http/http_response.h"

#include <QByteArray>
#include <QString>

class Application;

// "/api/media" and everything below it: the media wall, the transcoding status and jobs, play
// answers, transcode requests, the rescan, job actions and the HLS files. A job is shown to
// a caller only when the caller's own resolution of its path leads to the job's source.
namespace ApiRouter {

HttpResponse handleMedia(Application* app, const HttpRequest& request);

// Every URI line of the playlist gets the token as "access_token"; tag lines stay as they are.
QByteArray addTokenToPlaylist(const QByteArray& playlist, const QString& token);

HttpResponse mediaPlayJob(const ApiJobContext& caller, const QString& path, const QString& quality);
HttpResponse mediaWallJob(const ApiJobContext& caller);

} // namespace ApiRouter
