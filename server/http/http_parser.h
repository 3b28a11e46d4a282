#pragma once
#include "server/http/http_request.h"

#include <QByteArray>

// Outcome of the request parsers.
enum HttpParseResult : int {
    HttpParseComplete = 0,
    HttpParseNeedMore = 1,
    HttpParseMalformed = 2,
    // A head HTTP/1.1 says to refuse whole (a request line of other than three parts or an
    // unreadable version, an HTTP/1.1 head without Host, two Host fields, a Host that names no
    // host): 400, and the connection ends, since what follows cannot be trusted either.
    HttpParseRefused = 3,
    // A request line naming another major version than 1: 505, and the connection ends.
    HttpParseVersionNotSupported = 4,
    // A body framed by "Transfer-Encoding" alone: 411, since only "Content-Length" frames a
    // body here, and the connection ends, as the chunks that follow are never read.
    HttpParseLengthRequired = 5,
};

// Where a request head ends: the offset of the first byte after its first empty line, -1 while
// there is none. Lines end in a line feed, with or without a carriage return before it, so a
// head written either way (or mixing both) is read the same by every listener.
int httpHeadLength(const QByteArray& buffer);

// Whether the lines of the head that `buffer` begins with have one reading (true while the head
// is incomplete): no carriage return but before a line feed, no field line folded onto the one
// before it (a line starting with a space or a tab), a field's name made of token characters
// only (no white space of any kind before its colon or before the name). A head that breaks one
// is malformed, and nothing read behind it can be trusted.
bool httpHeadLinesWellFormed(const QByteArray& buffer);

// Parses request line and header fields. On HttpParseComplete `headLength` is the offset of the
// first byte after the blank line and `contentLength` the declared body length. On
// HttpParseMalformed `request->headers` still holds the fields that were read, so a caller can
// tell whether the malformed head announced a body. Every output is optional except `request`.
// A head carrying "Transfer-Encoding" asks for a length (HttpParseLengthRequired): only
// "Content-Length" frames a body here. With "Content-Length" beside it, or two "Content-Length"
// lines of different values, the head is malformed. The request line is
// the method, the target and "HTTP/<digit>.<digit>" apart by single spaces; a line of the method
// and the target alone is read as HTTP/1.0.
int parseHttpHead(const QByteArray& buffer, HttpRequest* request, qint64* headLength = nullptr,
                  qint64* contentLength = nullptr);

// The path of an origin-form target ("/path?query#fragment"): the text before "?" or "#",
// percent-decoded once as UTF-8, with stray bytes kept (common/kept_bytes_text.h).
QString decodedTargetPath(const QByteArray& target);

// Head parse plus the body: on HttpParseComplete `request->body` holds exactly the declared bytes.
int parseHttpRequest(const QByteArray& buffer, HttpRequest* request);
