#pragma once
#include "server/http/http_request.h"
#include "server/http/http_response.h"

#include <QDateTime>

// Answer for a GET or HEAD of one file, honouring the request's "Range" header. The bytes are
// not read here: the response names them by path, offset and length.
HttpResponse fileResponse(const HttpRequest& request, const QString& absolutePath, const QString& contentType,
                          bool asAttachment);

// First range of a "bytes=" header, both ends inclusive and clamped to the file.
bool parseRange(const QString& headerValue, qint64 fileSize, qint64* start, qint64* end);

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
QString httpDate(const QDateTime& instant);
