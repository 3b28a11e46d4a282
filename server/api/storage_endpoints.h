#pragma once
#include "server/http/http_request.h"
#include "server/http/http_response.h"

class Application;

// The endpoints over the storage services, for the session's user: files, trash and
// favorites, and block-delta sync. Each applies the session guard first. Slow work runs in
// jobs made of values only; the index hears of every change the file and trash endpoints make.
// Where a download link's file is fetched: this, then the link's id.
extern const char kFilesLinkPrefix[]; // "/api/files/link/"

namespace ApiRouter {

HttpResponse handleFilesList(Application* app, const HttpRequest& request);
HttpResponse handleFilesSearch(Application* app, const HttpRequest& request);
HttpResponse handleFilesMkdir(Application* app, const HttpRequest& request);
HttpResponse handleFilesUpload(Application* app, const HttpRequest& request);
HttpResponse handleFilesDownload(Application* app, const HttpRequest& request);
HttpResponse handleFilesRaw(Application* app, const HttpRequest& request);
HttpResponse handleFilesDownloadLink(Application* app, const HttpRequest& request);
HttpResponse handleFilesLink(Application* app, const HttpRequest& request); // no session: the link stands for it
HttpResponse handleFilesThumb(Application* app, const HttpRequest& request);
HttpResponse handleFilesDelete(Application* app, const HttpRequest& request);
HttpResponse handleFilesRename(Application* app, const HttpRequest& request);
HttpResponse handleFilesCopy(Application* app, const HttpRequest& request);

// Every path of "/api/trash" and "/api/favorites"; the operation is picked by method and path.
HttpResponse handleTrash(Application* app, const HttpRequest& request);
HttpResponse handleFavorites(Application* app, const HttpRequest& request);

// Sync answers carry status 200, also for a failure: clients read "ok" and "error" from the
// body. A block write beyond the largest file is 400 "too_large", one the disk has no room for
// 400 "write_incomplete", one naming a version the file no longer has 409 "version_mismatch".
HttpResponse handleSyncManifest(Application* app, const HttpRequest& request);
HttpResponse handleSyncSignature(Application* app, const HttpRequest& request);
HttpResponse handleSyncDiff(Application* app, const HttpRequest& request);
HttpResponse handleSyncBlock(Application* app, const HttpRequest& request);

} // namespace ApiRouter

// A write refused because the storage root is moving: 409 "storage_root_changed". Each write
// asks the application's StorageWriteGate first and holds its pass until it is done.
HttpResponse storageRootChanged();

// An upload whose body is one part of the file (server/http/partial_body.h): 400
// "partial_content_unsupported", and nothing is written.
HttpResponse partialUploadRefusal();

// The version of its file a sync write was built on: query item "version", else header
// "X-Sync-Version"; empty when the client names none (the write then takes the file as it is).
QString syncBaseVersion(const HttpRequest& request);

// Content type of a served file by the end of its lower-cased logical path; JSON and XML
// files go out as plain text, anything unknown as "application/octet-stream".
QString mediaContentType(const QString& logicalPath);
