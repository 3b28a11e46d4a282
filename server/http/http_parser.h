#pragma once
#include "server/http/http_request.h"

#include <QByteArray>

// Outcome of the request parsers.
enum HttpParseResult : int {
    HttpParseComplete = 0,
    HttpParseNeedMore = 1,
    HttpParseMalformed = 2,
};

// Where a request head ends: the offset of the first byte after its first empty line, -1 while
// there is none. Lines end in a line feed, with or without a carriage return before it, so a
// head written either way (or mixing both) is read the same by every listener.
int httpHeadLength(const QByteArray& buffer);

// Whether the lines of the head that `buffer` begins with have one reading (true while the head
// is incomplete): no carriage return but before a line feed, no field line folded onto the one
// before it (a line starting with a space or a tab), no white space between a field's name and
// its colon. A head that breaks one is malformed, and nothing read behind it can be trusted.
bool httpHeadLinesWellFormed(const QByteArray& buffer);

// Parses request line and header fields. On HttpParseComplete `headLength` is the offset of the
// first byte after the blank line and `contentLength` the declared body length. On
// HttpParseMalformed `request->headers` still holds the fields that were read, so a caller can
// tell whether the malformed head announced a body. Every output is optional except `request`.
// A head carrying "Transfer-Encoding" is malformed: only "Content-Length" frames a body here,
// and two "Content-Length" lines of different values make it malformed too.
int parseHttpHead(const QByteArray& buffer, HttpRequest* request, qint64* headLength = nullptr,
                  qint64* contentLength = nullptr);

// The path of an origin-form target ("/path?query#fragment"): the text before "?" or "#",
// percent-decoded once as UTF-8.
QString decodedTargetPath(const QByteArray& target);

// Head parse plus the body: on HttpParseComplete `request->body` holds exactly the declared bytes.
int parseHttpRequest(const QByteArray& buffer, HttpRequest* request);
