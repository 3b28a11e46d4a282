/*
 * Answers the requests under "/api/media". The session's caller is established first, then path
 * and method choose the handler. A path sent by the client is resolved for that caller before its
 * file is looked at, and a job is matched to the caller by resolving the job's logical path anew,
 * so the status, the job list, the HLS files and the job actions share one visibility rule. Wall
 * and play answers are built in deferred jobs that work on copies of the caller and the query
 * values. Playlists are rewritten on their way out so that the addresses in them carry the
 * request's token.
 */
#include "server/api/media_endpoints.h"

#include "server/api/api_body.h"
#include "server/api/api_router.h"
#include "server/api/endpoint_caller.h"
#include "server/app/application.h"
#include "server/http/file_response.h"
#include "server/http/response_factories.h"
#include "server/http/stored_content.h"
#include "server/media/media_library.h"
#include "server/media/media_service.h"
#include "server/storage/path_text.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace {
const QLatin1String kMediaRoot("/api/media");
const QLatin1String kHlsPrefix("/api/media/hls/");
const QLatin1String kJobsPrefix("/api/media/jobs/");
const QString kPlaylistType = QStringLiteral("application/vnd.apple.mpegurl");
const QString kSegmentType = QStringLiteral("video/MP2T");

HttpResponse errorResponse(int status, const char* code)
{
    return jsonResponse(status, QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QLatin1String(code)}});
}

HttpResponse resolverError(const QString& error)
{
    // The resolver may fail without giving a code; the client still gets one.
    return jsonError(error.isEmpty() ? QStringLiteral("invalid_path") : error);
}

// The roots' own spelling of a resolved path ("/media/a.mkv" for "MEDIA//a.mkv"): jobs are found
// by their logical path, so each spelling would otherwise transcode the same source again.
QString canonicalLogicalPath(const ApiJobContext& caller, const QString& path, const QString& absolute)
{
    const QString logical = caller.application->files().toLogicalPath(caller.username, absolute);
    // Where the storage side names no logical path for the file, the client's spelling is kept, so
    // the job still has a path to be found by.
    return logical.isEmpty() ? path : logical;
}

// The caller's own resolution of the job's logical path must be the job's source file.
bool sourceVisibleTo(const ApiJobContext& caller, const QString& logicalPath, const QString& absPath)
{
    // A job lacking its logical path or its source file is visible to nobody, administrators
    // included. An unknown job id ends here too when jobPath gives an empty text for it.
    if (logicalPath.isEmpty() || absPath.isEmpty())
        return false;
    // Resolved again on each call, so visibility follows what the caller can reach now and not
    // what held when the job was queued. The reason for a failure is dropped because the answer is
    // only yes or no.
    const QString resolved = caller.application->files().resolvePath(caller.username, logicalPath, nullptr, caller.isAdmin);
    return !resolved.isEmpty() && cleanAbsolutePath(resolved) == cleanAbsolutePath(absPath);
}

JobFilter visibleJobs(const ApiJobContext& caller)
{
    // The caller is captured by value, so the filter does not depend on the reference passed in
    // here.
    return [caller](const TranscodeJob& job) { return sourceVisibleTo(caller, job.path, job.absPath); };
}

bool jobVisibleTo(const ApiJobContext& caller, const QString& jobId)
{
    MediaService& media = caller.application->media();
    return sourceVisibleTo(caller, media.jobPath(jobId), media.jobAbsPath(jobId));
}

HttpResponse hlsFile(const ApiJobContext& caller, const HttpRequest& request)
{
    // For "/api/media/hls/j1/seg0.ts" the rest is "j1/seg0.ts" and the slash is at 2, which gives
    // the job "j1" and the name "seg0.ts".
    const QString rest = request.path.mid(kHlsPrefix.size());
    const int slash = rest.indexOf(QLatin1Char('/'));
    // Refuses both a missing slash (-1) and an empty job id (0).
    if (slash <= 0)
        return notFoundResponse();
    const QString jobId = rest.left(slash);
    const QString name = rest.mid(slash + 1);
    MediaService& media = caller.application->media();
    // Asked for before the visibility check, which would otherwise turn an unknown job into a 403
    // instead of a 404.
    const QString logicalPath = media.jobPath(jobId);
    if (logicalPath.isEmpty())
        return notFoundResponse();
    if (!jobVisibleTo(caller, jobId))
        return errorResponse(403, "forbidden");
    const QString file = media.hlsFilePath(jobId, name);
    if (file.isEmpty())
        return notFoundResponse();
    if (name.endsWith(QLatin1String(".m3u8"))) {
        QFile playlist(file);
        if (!playlist.open(QIODevice::ReadOnly))
            return notFoundResponse();
        // The player fetches the addresses in the playlist as requests of their own, and those
        // pass the session check in handleMedia again, hence the token in each address line.
        HttpResponse answer =
            rawResponse(200, ApiRouter::addTokenToPlaylist(playlist.readAll(), request.bearerToken()), kPlaylistType);
        // The rewritten text can contain the caller's token, so no cache may keep it.
        answer.headers.insert(QStringLiteral("Cache-Control"), QStringLiteral("no-store"));
        return storedContent(answer);
    }
    HttpResponse answer = fileResponse(request, file, kSegmentType, false);
    // Segments are sent without rewriting and may stay in the client's own cache for 86400
    // seconds, one day; "private" keeps shared caches out.
    answer.headers.insert(QStringLiteral("Cache-Control"), QStringLiteral("private, max-age=86400"));
    return storedContent(answer);
}

HttpResponse transcode(const ApiJobContext& caller, const HttpRequest& request)
{
    const QJsonObject body = jsonObjectBody(request.body);
    const QString path = jsonText(body, QStringLiteral("path"));
    const QString quality = jsonText(body, QStringLiteral("quality"), QStringLiteral("1080p"));
    QString error;
    const QString absolute = caller.application->files().resolvePath(caller.username, path, &error, caller.isAdmin);
    if (absolute.isEmpty())
        return resolverError(error);
    // As for play: a film that is not there (a folder is none) is not found.
    if (!QFileInfo(absolute).isFile())
        return notFoundResponse();
    // Checked after the path, so a bad path or a missing file reports its own error even while the
    // service is stopped.
    if (!caller.application->isMediaRunning())
        return errorResponse(409, "media_stopped");
    QJsonObject reply =
        caller.application->media().enqueue(canonicalLogicalPath(caller, path, absolute), absolute, quality,
                                            caller.username);
    // A reply without "ok" counts as success; one that brings "ok" as false keeps it and is
    // answered with 400.
    if (!reply.contains(QStringLiteral("ok")))
        reply.insert(QStringLiteral("ok"), true);
    return jsonResponse(reply.value(QStringLiteral("ok")).toBool() ? 200 : 400, reply);
}

HttpResponse jobAction(const ApiJobContext& caller, const HttpRequest& request)
{
    const QString jobId = request.path.mid(kJobsPrefix.size());
    const QJsonObject body = jsonObjectBody(request.body);
    const QString action = jsonText(body, QStringLiteral("action"));
    MediaService& media = caller.application->media();
    // The action is only chosen here and runs after the visibility check below, so no branch
    // touches a job the caller may not see. The lambdas hold references to locals, which is sound
    // because the call happens before this function returns.
    std::function<bool()> call;
    if (action == QLatin1String("cancel")) {
        call = [&] { return media.cancelJob(jobId); };
    } else if (action == QLatin1String("pause")) {
        call = [&] { return media.pauseJob(jobId); };
    } else if (action == QLatin1String("resume") || action == QLatin1String("continue")) {
        // Only resuming needs the running service; cancel, pause and delete are passed on while it
        // is stopped.
        if (!caller.application->isMediaRunning())
            return errorResponse(409, "media_stopped");
        call = [&] { return media.resumeJob(jobId); };
    } else if (action == QLatin1String("delete") || action == QLatin1String("remove")) {
        call = [&] { return media.deleteJob(jobId); };
    } else {
        return jsonError(QStringLiteral("unknown_action"));
    }
    // Another user's job answers as if it did not exist.
    if (!jobVisibleTo(caller, jobId) || !call())
        return jsonError(QStringLiteral("job_action_failed"));
    return jsonResponse(200, QJsonObject{{QStringLiteral("id"), jobId}, {QStringLiteral("ok"), true}});
}
} // namespace

// Appends the token with "?" or "&", depending on whether the line already has a query: with the
// token "abc", "seg0.ts" becomes "seg0.ts?access_token=abc" and "seg0.ts?v=1" becomes
// "seg0.ts?v=1&access_token=abc".
QByteArray ApiRouter::addTokenToPlaylist(const QByteArray& playlist, const QString& token)
{
    if (token.isEmpty() || playlist.isEmpty())
        return playlist;
    // Characters with a meaning in a query must not reach the address raw: the token "a+b" is
    // written as "a%2Bb".
    const QByteArray encoded = QUrl::toPercentEncoding(token);
    QList<QByteArray> lines = playlist.split('\n');
    const bool endedWithNewline = playlist.endsWith('\n');
    for (QByteArray& line : lines) {
        // The carriage return has to go before the token is appended, or the token would land
        // behind it. The line is changed in place, so CRLF lines leave with a plain line feed.
        if (line.endsWith('\r'))
            line.chop(1);
        // The trimmed copy serves the tests only. A line that already has an access token is left
        // alone, so it never gets a second one.
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#') || trimmed.contains("access_token="))
            continue;
        line += (line.contains('?') ? "&access_token=" : "?access_token=") + encoded;
    }
    QByteArray result = lines.join('\n');
    if (endedWithNewline)
        result += '\n';
    return result;
}

HttpResponse ApiRouter::mediaPlayJob(const ApiJobContext& caller, const QString& path, const QString& quality)
{
    QString error;
    const QString absolute = caller.application->files().resolvePath(caller.username, path, &error, caller.isAdmin);
    if (absolute.isEmpty())
        return resolverError(error);
    // An address to play from is an answer only for a file that is there (a folder is none).
    if (!QFileInfo(absolute).isFile())
        return notFoundResponse();
    return jsonResponse(200,
                        caller.application->media().playInfo(canonicalLogicalPath(caller, path, absolute), absolute, quality));
}

HttpResponse ApiRouter::mediaWallJob(const ApiJobContext& caller)
{
    QString error;
    // Resolving "/media" for the caller makes the wall list the root this user is given.
    const QString root =
        caller.application->files().resolvePath(caller.username, QStringLiteral("/media"), &error, caller.isAdmin);
    if (root.isEmpty())
        return resolverError(error);
    return jsonResponse(200, mediaLibraryJson(root));
}

HttpResponse ApiRouter::handleMedia(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    const QString& path = request.path;
    const bool get = request.method == QLatin1String("GET");
    const bool post = request.method == QLatin1String("POST");
    // Matched without regard to the method, so a HEAD request reaches the HLS handler as a GET
    // does.
    if (path.startsWith(kHlsPrefix))
        return hlsFile(caller, request);
    if (path == QLatin1String("/api/media/wall") && get)
        return deferredResponse([caller] { return mediaWallJob(caller); });
    if (path == kMediaRoot && get)
        return jsonResponse(200, app->media().status(visibleJobs(caller)));
    if (path == QLatin1String("/api/media/jobs") && get)
        return jsonResponse(200, QJsonObject{{QStringLiteral("items"), app->media().jobs(visibleJobs(caller))},
                                             {QStringLiteral("ok"), true}});
    if (path == QLatin1String("/api/media/play") && get) {
        // The query values are copied out before deferring, because the job must not rely on the
        // request reference.
        const QMap<QString, QString> query = request.queryItems();
        const QString file = query.value(QStringLiteral("path"));
        const QString quality = query.value(QStringLiteral("quality"), QStringLiteral("auto"));
        return deferredResponse([caller, file, quality] { return mediaPlayJob(caller, file, quality); });
    }
    if (path == QLatin1String("/api/media/transcode") && post)
        return transcode(caller, request);
    if (path == QLatin1String("/api/media/scan") && post) {
        if (!caller.isAdmin)
            return errorResponse(403, "forbidden");
        // Starting a scan is for administrators, yet the status that follows is filtered by the
        // same job visibility as any other.
        app->media().scanLibrary();
        return jsonResponse(200, app->media().status(visibleJobs(caller)));
    }
    if (path.startsWith(kJobsPrefix) && post)
        return jobAction(caller, request);
    // A known path with the wrong method ends here as well and gets 404, not 405.
    return notFoundResponse();
}
