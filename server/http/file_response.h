#pragma once
#include "server/http/http_request.h"
#include "server/http/http_response.h"

#include <QDateTime>

#include <memory>

class OpenedFile;

// Answer for a GET or HEAD of one file, honouring the request's "Range" header and its
// conditional headers (request_conditions.h): 304 or 412 where they fail, the whole file where
// "If-Range" does not match. Every answer names the file's version: "ETag" (strong, from the
// inode, size, modification and change times) and "Last-Modified". The file is opened first and
// everything the answer says is taken from that open file, whose bytes the response carries by
// descriptor, offset and length: a replacement of the path meanwhile never splices two versions.
HttpResponse fileResponse(const HttpRequest& request, const QString& absolutePath, const QString& contentType,
                          bool asAttachment);

// What fileResponse needs to know of a file.
struct FileFacts {
    bool regularFile = false;
    qint64 size = 0;
    qint64 modifiedSecs = 0; // seconds since the epoch
    // Tell one version of a file from another, for answers kept in memory.
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    quint64 inode = 0;
    quint64 device = 0;
    // The version text of a regular file (server/storage/file_version.h), its entity tag's body.
    QString version;
};
// What the conditional headers are weighed against for a file of these facts.
struct ConditionSubject;
ConditionSubject conditionSubjectOf(const FileFacts& facts);
struct stat;
// The facts of a file as stat(2) or lstat(2) gave them.
FileFacts fileFactsOf(const struct stat& info);
bool readFileFacts(const QString& absolutePath, FileFacts* facts);
// The same answer for a file the caller has opened (opened_file.h) from `absolutePath`.
HttpResponse fileResponse(const HttpRequest& request, const QString& absolutePath, const QString& contentType,
                          bool asAttachment, const std::shared_ptr<const OpenedFile>& file);
// Opens `absolutePath` for an answer; not open with the answer to give instead (404 for a
// path that is missing or no regular file, 500 "Read failed" for one that cannot be read).
std::shared_ptr<const OpenedFile> openForAnswer(const QString& absolutePath, HttpResponse* failure);

// First range of a "bytes=" header, both ends inclusive and clamped to the file.
bool parseRange(const QString& headerValue, qint64 fileSize, qint64* start, qint64* end);

// The "Content-Disposition" value (`kind` "inline" or "attachment") naming the last part of
// `path` exactly: filename* in UTF-8, and an ASCII filename for browsers that read only that.
QString contentDisposition(const QString& kind, const QString& path);

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
QString httpDate(const QDateTime& instant);
