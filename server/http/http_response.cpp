/*
 * Turns an HttpResponse into the bytes that go on the wire. `toBytes` either hands back the stored
 * keep-alive answer or has `headBytes` build the head and appends `body` to it. The head takes its
 * phrase from the status table, its framing from `chunks`, a declared length or the body's size,
 * and its free text through `headerText`. Nothing here reads `filePath`, so for a file the length
 * has to be declared in `headers` beforehand.
 */
#include "server/http/http_response.h"

namespace {
const QLatin1String kContentLength("Content-Length");
const QLatin1String kConnection("Connection");

const char kCorsLines[] =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Headers: Authorization, Content-Type, Depth, Destination, Overwrite\r\n"
    "Access-Control-Allow-Methods: GET, HEAD, PUT, DELETE, OPTIONS, PROPFIND, MKCOL, COPY, MOVE\r\n";

// A handler may pass on text from a request; a CR or LF in it must never start a new header line.
bool holdsLineBreakOrNul(const QByteArray& bytes)
{
    for (const char c : bytes) {
        if (c == '\r' || c == '\n' || c == '\0')
            return true;
    }
    return false;
}

// Looks before it edits, so the usual text costs one scan and no replacing. Bytes are dropped, not
// swapped for blanks: "a\r\nX: 1" goes out as "aX: 1", still within its own line.
QByteArray headerText(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    if (holdsLineBreakOrNul(bytes)) {
        bytes.replace('\r', QByteArray());
        bytes.replace('\n', QByteArray());
        bytes.replace('\0', QByteArray());
    }
    return bytes;
}
} // namespace

QByteArray httpReasonPhrase(int status)
{
    static const struct {
        int status;
        const char* phrase;
    } kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {507, "Insufficient Storage"},
        {511, "Network Authentication Required"},
    };
    for (const auto& entry : kPhrases) {
        // The returned array points at the literal without copying it, which holds because
        // literals live as long as the program.
        if (entry.status == status)
            return QByteArray::fromRawData(entry.phrase, int(qstrlen(entry.phrase)));
    }
    // The phrase may be empty; a wrong one would tell the client something untrue.
    return QByteArray();
}

QByteArray HttpResponse::headBytes(int roomAfter) const
{
    const QString declaredLength = headers.value(kContentLength);
    QByteArray out;
    // The 384 is only a first guess at the head's size: a longer head makes the array grow.
    // `roomAfter` lets `toBytes` append the body, usually without a second allocation.
    out.reserve(384 + roomAfter);
    out += "HTTP/1.1 ";
    out += QByteArray::number(status);
    out += ' ';
    // For a status outside the table, such as 599, the line is "HTTP/1.1 599 ", with the space
    // before the empty phrase kept.
    out += httpReasonPhrase(status);
    out += "\r\nContent-Type: ";
    out += headerText(contentType);
    if (chunks) {
        out += "\r\nTransfer-Encoding: chunked";
    } else {
        out += "\r\nContent-Length: ";
        // A declared length wins over the body's size, since the answer to a HEAD has had its body
        // emptied but still names the length a GET would carry. Otherwise an empty body gives
        // "Content-Length: 0".
        out += declaredLength.isEmpty() ? QByteArray::number(body.size()) : headerText(declaredLength);
    }
    // Earlier fields open with CR LF; from here on each line closes with it, so the CR LF after
    // the loop makes the empty line that ends the head.
    out += keepAlive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n";
    out += kCorsLines;
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        const int size = it.key().size();
        // Both fields were written above from the response's own state; a second copy could
        // contradict the framing or `keepAlive`. Comparing sizes first spares most keys the
        // case-insensitive comparison.
        if ((size == kContentLength.size() && it.key().compare(kContentLength, Qt::CaseInsensitive) == 0)
            || (size == kConnection.size() && it.key().compare(kConnection, Qt::CaseInsensitive) == 0))
            continue;
        out += headerText(it.key());
        out += ": ";
        out += headerText(it.value());
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

QByteArray HttpResponse::toBytes() const
{
    // The stored bytes say "Connection: keep-alive", so an answer that closes the connection is
    // built afresh.
    if (keepAlive && !keepAliveWire.isEmpty())
        return keepAliveWire;
    QByteArray out = headBytes(body.size());
    out += body;
    return out;
}
