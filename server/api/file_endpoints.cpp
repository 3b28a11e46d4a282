#include "server/api/storage_endpoints.h"

#include "server/app/application.h"
#include "common/storage_mark.h"
#include "server/api/admin_handler.h"
#include "server/api/api_body.h"
#include "server/api/endpoint_caller.h"
#include "server/http/file_response.h"
#include "server/http/partial_body.h"
#include "server/api/listing_answer.h"
#include "server/api/page_json.h"
#include "server/http/response_factories.h"
#include "server/http/static_file_server.h"
#include "server/http/stored_content.h"
#include "server/storage/replacement_notes.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <cerrno>
#include <malloc.h>

const char kFilesLinkPrefix[] = "/api/files/link/";

namespace {
constexpr qint64 kMaxBase64Download = 12582912; // 12 MiB; larger files go through "/api/files/raw"
constexpr int kSearchCap = 200;
const char kDefaultThumbEdge[] = "320";
const char kNoCrop[] = "-1";

struct ContentTypeRule {
    const char* endings; // space-separated
    const char* contentType;
};

// Tried in this order against the lower-cased path.
const ContentTypeRule kContentTypes[] = {
    {".mp4 .m4v", "video/mp4"},
    {".mkv", "video/x-matroska"},
    {".webm", "video/webm"},
    {".mov", "video/quicktime"},
    {".avi", "video/x-msvideo"},
    {".3gp", "video/3gpp"},
    {".mp3", "audio/mpeg"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".flac", "audio/flac"},
    {".wav", "audio/wav"},
    {".ogg .oga", "audio/ogg"},
    {".opus", "audio/opus"},
    {".png", "image/png"},
    {".jpg .jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".bmp", "image/bmp"},
    {".svg", "image/svg+xml"},
    {".pdf", "application/pdf"},
    {".txt .log .text .md .csv .json .xml .yml .yaml .ini .conf", "text/plain; charset=utf-8"},
};

HttpResponse okAnswer() { return jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true}}); }

// A failed file operation: its error code, or `fallback` when it named none.
HttpResponse failed(const QString& error, const char* fallback)
{
    return jsonError(error.isEmpty() ? QLatin1String(fallback) : error);
}

HttpResponse fromToAnswer(const QString& from, const QString& to)
{
    return jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("from"), from}, {QStringLiteral("to"), to}});
}

// Numbers in the query: text that is not a number reads as 0.
int queryInt(const QMap<QString, QString>& query, const QString& key)
{
    return query.value(key).toInt(nullptr, 10);
}

// The body's texts under `keys`; false with `missing` when one of them is absent or empty (a
// body that is no object names none of them).
bool requiredTexts(const HttpRequest& request, std::initializer_list<const char*> keys, const char* missing,
                   QStringList* texts, HttpResponse* refusal)
{
    const QJsonObject body = jsonObjectBody(request.body);
    for (const char* key : keys) {
        texts->append(jsonText(body, QLatin1String(key)));
        if (texts->back().isEmpty()) {
            *refusal = jsonError(QLatin1String(missing));
            return false;
        }
    }
    return true;
}

// The body's "from" and "to" of a rename or copy.
bool readFromTo(const HttpRequest& request, QString* from, QString* to, HttpResponse* refusal)
{
    QStringList texts;
    if (!requiredTexts(request, {"from", "to"}, "from_to_required", &texts, refusal))
        return false;
    *from = texts.at(0);
    *to = texts.at(1);
    return true;
}

// The body's "path".
bool readPath(const HttpRequest& request, QString* path, HttpResponse* refusal)
{
    QStringList texts;
    if (!requiredTexts(request, {"path"}, "path_required", &texts, refusal))
        return false;
    *path = texts.at(0);
    return true;
}

// Standard Base64 with the characters taken as Latin-1; anything outside the alphabet is skipped.
QByteArray decodeBase64(const QString& text) { return QByteArray::fromBase64(text.toLatin1()); }

HttpResponse pagedItems(QJsonObject answer, const QJsonArray& items, int offset, int limit)
{
    answer.insert(QStringLiteral("ok"), true);
    answer.insert(QStringLiteral("items"), items);
    return jsonResponse(200, pageJsonArray(answer, QStringLiteral("items"), offset, limit));
}

} // namespace

HttpResponse storageRootChanged() { return jsonFailure(409, QStringLiteral("storage_root_changed")); }

HttpResponse partialUploadRefusal() { return jsonFailure(400, QStringLiteral("partial_content_unsupported")); }

QString mediaContentType(const QString& logicalPath)
{
    const QString lower = logicalPath.toLower();
    for (const ContentTypeRule& rule : kContentTypes) {
        for (const QString& ending : QString::fromLatin1(rule.endings).split(QLatin1Char(' '))) {
            if (lower.endsWith(ending))
                return QLatin1String(rule.contentType);
        }
    }
    return QStringLiteral("application/octet-stream");
}

namespace {
constexpr int kTrimAfterListedEntries = 50000;
} // namespace

HttpResponse ApiRouter::handleFilesList(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    const QMap<QString, QString> query = request.queryItems();
    const QString path = query.contains(QStringLiteral("path")) ? query.value(QStringLiteral("path")) : QStringLiteral("/home");
    const int offset = queryInt(query, QStringLiteral("offset"));
    const int limit = queryInt(query, QStringLiteral("limit"));
    const bool deepSize = query.value(QStringLiteral("deepSize")) == QLatin1String("1");
    return deferredResponse([caller, path, offset, limit, deepSize] {
        QString error;
        // Only the page shown has its entries' size and time read.
        const auto shown = [offset, limit](int entries) {
            const PageWindow window = pageWindow(entries, offset, limit);
            return std::make_pair(window.offset, window.end - window.offset);
        };
        HttpResponse answer;
        int listed = 0;
        {
            const FolderItems folder = caller.application->files().listDirectoryItems(
                caller.username, path, &error, caller.isAdmin, deepSize, shown);
            if (!error.isEmpty())
                return jsonError(error);
            listed = folder.items.size();
            answer.body = listingAnswer(path, folder, offset, limit);
        }
        // The entries of a large folder leave their memory with the allocator (on this pool
        // thread's own arena) unless it is asked to give it back.
        if (listed >= kTrimAfterListedEntries)
            malloc_trim(0);
        return answer;
    });
}

HttpResponse ApiRouter::handleFilesSearch(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    const QMap<QString, QString> query = request.queryItems();
    const QString text = query.value(QStringLiteral("q"));
    const int offset = queryInt(query, QStringLiteral("offset"));
    const int limit = queryInt(query, QStringLiteral("limit"));
    // The index of a disk that is gone would answer "nothing found".
    if (storageRootMissing())
        return jsonError(QStringLiteral("storage_missing"));
    return deferredResponse([caller, text, offset, limit] {
        SearchGaps gaps;
        const QJsonArray items = caller.application->fileIndex().search(caller.username, text, kSearchCap, &gaps);
        // Matches left out (past the cap, in an area not walked yet or walked only up to its
        // cap, or not learnt yet where folders could not be watched) would otherwise pass for
        // "nothing more found"; each reason is named.
        QJsonObject answer{{QStringLiteral("complete"), !gaps.any()}};
        if (gaps.moreMatch)
            answer.insert(QStringLiteral("moreMatch"), true);
        if (gaps.indexing)
            answer.insert(QStringLiteral("indexing"), true);
        if (gaps.capped)
            answer.insert(QStringLiteral("capped"), true);
        if (gaps.lagging)
            answer.insert(QStringLiteral("lagging"), true);
        return pagedItems(answer, items, offset, limit);
    });
}

HttpResponse ApiRouter::handleFilesMkdir(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    QString path;
    if (!readPath(request, &path, &denied))
        return denied;
    const StorageWriteGate::Pass pass(app->storageWrites());
    if (!pass.open())
        return storageRootChanged();
    QString error;
    if (!app->files().makeDirectory(caller.username, path, &error, caller.isAdmin))
        return failed(error, "mkdir_failed");
    app->fileIndex().markDirty(caller.username, path);
    return okAnswer();
}

namespace {
// An upload whose body came whole in memory: raw bytes, or JSON naming its path and carrying
// them as `contentBase64`.
HttpResponse uploadFromBody(Application* app, const HttpRequest& request)
{
    // Asked again as the job starts, before anything is placed: the session may have ended, or
    // the account's rights changed, while the job waited its turn.
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    const QString queryPath = request.queryItems().value(QStringLiteral("path"));
    QString target = queryPath;
    QByteArray data;
    if (isRawUpload(request)) {
        data = request.body;
    } else {
        const QJsonObject body = jsonObjectBody(request.body);
        const QString bodyPath = jsonText(body, QStringLiteral("path"));
        target = bodyPath.isEmpty() ? queryPath : bodyPath;
        data = decodeBase64(jsonText(body, QStringLiteral("contentBase64")));
    }
    if (target.isEmpty())
        return jsonError(QStringLiteral("path_required"));
    const StorageWriteGate::Pass pass(app->storageWrites());
    if (!pass.open())
        return storageRootChanged();
    QString error;
    // A replacing upload is noted before its file takes its hidden name (see stream_endpoints).
    const QString replaces = request.queryItems().value(QStringLiteral("replaces"));
    QString uploadPath;
    if (!replaces.isEmpty()) {
        uploadPath = app->files().resolvePath(caller.username, target, &error, caller.isAdmin);
        const QString replaced =
            uploadPath.isEmpty() ? QString() : app->files().replacedBy(caller.username, replaces, uploadPath, &error, caller.isAdmin);
        if (replaced.isEmpty())
            return failed(error, "invalid_path");
        noteReplacement({uploadPath, replaced, caller.username});
    }
    if (!app->files().writeFile(caller.username, target, data, &error, caller.isAdmin)) {
        if (!uploadPath.isEmpty())
            forgetReplacement(uploadPath);
        return failed(error, "write_failed");
    }
    app->fileIndex().markDirty(caller.username, target);
    app->photos().onFileWritten(target, 0);
    return jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("size"), data.size()}});
}
} // namespace

HttpResponse ApiRouter::handleFilesUpload(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    if (carriesPartialBody(request))
        return partialUploadRefusal();
    // A body of megabytes takes a while to decode and write: that happens on the pool, never on
    // the thread serving every other connection.
    return deferredResponse([app, request] { return uploadFromBody(app, request); });
}

HttpResponse ApiRouter::handleFilesDownload(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    const QString path = request.queryItems().value(QStringLiteral("path"));
    return deferredResponse([caller, path] {
        FileService& files = caller.application->files();
        QString error;
        const qint64 size = files.fileSize(caller.username, path, &error, caller.isAdmin);
        if (!error.isEmpty())
            return jsonError(error);
        if (size < 0)
            return jsonError(QStringLiteral("read_failed"));
        if (size > kMaxBase64Download)
            return jsonError(QStringLiteral("too_large_use_raw"));
        const QByteArray bytes = files.readFile(caller.username, path, &error, caller.isAdmin);
        if (!error.isEmpty())
            return jsonError(error);
        return storedContent(jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true},
                                                           {QStringLiteral("path"), path},
                                                           {QStringLiteral("size"), bytes.size()},
                                                           {QStringLiteral("contentBase64"), QString::fromLatin1(bytes.toBase64())}}));
    });
}

HttpResponse ApiRouter::handleFilesRaw(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    const QString path = request.queryItems().value(QStringLiteral("path"));
    QString error;
    const QString absolute = app->files().resolvePath(caller.username, path, &error, caller.isAdmin);
    if (absolute.isEmpty())
        return failed(error, "read_failed");
    return storedContent(fileResponse(request, absolute, mediaContentType(path), StaticFileServer::wantsDownload(request)));
}

// A short-lived address of one file (POST {"path"}), which the browser fetches as its own
// download: streamed to disk with its progress, and the session stays in the header.
HttpResponse ApiRouter::handleFilesDownloadLink(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    QString path;
    if (!readPath(request, &path, &denied))
        return denied;
    QString error;
    const QString absolute = app->files().resolvePath(caller.username, path, &error, caller.isAdmin);
    if (absolute.isEmpty())
        return failed(error, "read_failed");
    const QFileInfo found(absolute);
    if (!found.exists())
        return notFoundResponse();
    // A folder has no bytes to save: the page offers its files instead.
    if (!found.isFile())
        return jsonError(QStringLiteral("not_a_file"));
    const QString id = app->downloadLinks().make(request.bearerToken(), path);
    return jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true},
                                         {QStringLiteral("url"), QLatin1String(kFilesLinkPrefix) + id},
                                         {QStringLiteral("expiresInMs"), double(DownloadLinks::lifetimeMs())}});
}

// The file of a download link, always as an attachment, with the rights its session has now;
// an unknown or expired link, or one whose session ended, is not there.
HttpResponse ApiRouter::handleFilesLink(Application* app, const HttpRequest& request)
{
    DownloadLinks::Link link;
    AuthSession session;
    const QString id = request.path.mid(int(qstrlen(kFilesLinkPrefix)));
    if (id.isEmpty() || !app->downloadLinks().find(id, &link) || !app->accounts().authenticate(link.sessionToken, &session)
        || session.accountName.isEmpty())
        return notFoundResponse();
    const ApiJobContext caller = makeJobContext(app, session);
    QString error;
    const QString absolute = app->files().resolvePath(caller.username, link.logicalPath, &error, caller.isAdmin);
    if (absolute.isEmpty())
        return failed(error, "read_failed");
    return storedContent(fileResponse(request, absolute, mediaContentType(link.logicalPath), true));
}

HttpResponse ApiRouter::handleFilesThumb(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    const QMap<QString, QString> query = request.queryItems();
    const QString path = query.value(QStringLiteral("path"));
    const int edge = query.value(QStringLiteral("max"), QLatin1String(kDefaultThumbEdge)).toInt(nullptr, 10);
    auto crop = [&query](const char* key) { return query.value(QLatin1String(key), QLatin1String(kNoCrop)).toFloat(); };
    const float x = crop("fx");
    const float y = crop("fy");
    const float w = crop("fw");
    const float h = crop("fh");
    PhotoService::markThumbRequest();
    return deferredServerPoolResponse([caller, path, edge, x, y, w, h] {
        QString contentType;
        QString error;
        const QByteArray bytes = caller.application->files().thumbnail(caller.username, path, edge, &contentType,
                                                                       &error, caller.isAdmin, x, y, w, h);
        // A film that is not there answers as play does.
        if (error == QLatin1String("not_found"))
            return notFoundResponse();
        if (!error.isEmpty())
            return jsonError(error);
        if (bytes.isEmpty())
            return jsonError(QStringLiteral("thumb_empty"));
        HttpResponse answer =
            rawResponse(200, bytes, contentType.isEmpty() ? QStringLiteral("image/jpeg") : contentType);
        answer.headers.insert(QStringLiteral("Cache-Control"), QStringLiteral("private, max-age=86400"));
        // The name of the photo or video itself, as every file answer gives it.
        answer.headers.insert(QStringLiteral("Content-Disposition"), contentDisposition(QStringLiteral("inline"), path));
        return storedContent(answer);
    }, caller.username);
}

HttpResponse ApiRouter::handleFilesDelete(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    QString path;
    if (!readPath(request, &path, &denied))
        return denied;
    return deferredResponse([caller, path] {
        const StorageWriteGate::Pass pass(caller.application->storageWrites());
        if (!pass.open())
            return storageRootChanged();
        QString error;
        if (!caller.application->files().deleteToTrash(caller.username, path, &error, caller.isAdmin)) {
            // Written into while it was copied to the trash's disk: kept whole, a conflict.
            if (errno == EBUSY && error == QLatin1String("trash_failed"))
                return jsonError(409, error);
            return failed(error, "delete_failed");
        }
        caller.application->fileIndex().markDirty(caller.username, path);
        caller.application->photos().onFileRemoved(path);
        return okAnswer();
    });
}

HttpResponse ApiRouter::handleFilesRename(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    QString from;
    QString to;
    if (!readFromTo(request, &from, &to, &denied))
        return denied;
    const StorageWriteGate::Pass pass(app->storageWrites());
    if (!pass.open())
        return storageRootChanged();
    QString error;
    if (!app->files().move(caller.username, from, to, &error, caller.isAdmin))
        return failed(error, "rename_failed");
    app->fileIndex().markDirty(caller.username, from);
    app->fileIndex().markDirty(caller.username, to);
    app->photos().onFileMoved(from, to);
    return fromToAnswer(from, to);
}

HttpResponse ApiRouter::handleFilesCopy(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    ApiJobContext caller;
    if (!sessionCaller(app, request, &caller, &denied))
        return denied;
    QString from;
    QString to;
    if (!readFromTo(request, &from, &to, &denied))
        return denied;
    return deferredResponse([caller, from, to] {
        const StorageWriteGate::Pass pass(caller.application->storageWrites());
        if (!pass.open())
            return storageRootChanged();
        QString error;
        if (!caller.application->files().copy(caller.username, from, to, &error, caller.isAdmin))
            return failed(error, "copy_failed");
        caller.application->fileIndex().markDirty(caller.username, to);
        caller.application->photos().onFileWritten(to, 0);
        return fromToAnswer(from, to);
    });
}
