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
    switch (status) {
    case 201: return QByteArrayLiteral("Created");
    case 202: return QByteArrayLiteral("Accepted");
    case 204: return QByteArrayLiteral("No Content");
    case 206: return QByteArrayLiteral("Partial Content");
    case 207: return QByteArrayLiteral("Multi-Status");
    case 301: return QByteArrayLiteral("Moved Permanently");
    case 302: return QByteArrayLiteral("Found");
    case 400: return QByteArrayLiteral("Bad Request");
    case 401: return QByteArrayLiteral("Unauthorized");
    case 403: return QByteArrayLiteral("Forbidden");
    case 404: return QByteArrayLiteral("Not Found");
    case 405: return QByteArrayLiteral("Method Not Allowed");
    case 409: return QByteArrayLiteral("Conflict");
    case 412: return QByteArrayLiteral("Precondition Failed");
    case 416: return QByteArrayLiteral("Range Not Satisfiable");
    case 507: return QByteArrayLiteral("Insufficient Storage");
    default: return status >= 500 ? QByteArrayLiteral("Internal Server Error") : QByteArrayLiteral("OK");
    }
}

QByteArray HttpResponse::toBytes() const
{
    if (keepAlive && !keepAliveWire.isEmpty())
        return keepAliveWire;
    const QString declaredLength = headers.value(kContentLength);
    QByteArray out;
    out.reserve(384 + body.size());
    out += "HTTP/1.1 ";
    out += QByteArray::number(status);
    out += ' ';
    out += httpReasonPhrase(status);
    out += "\r\nContent-Type: ";
    out += headerText(contentType);
    out += "\r\nContent-Length: ";
    out += declaredLength.isEmpty() ? QByteArray::number(body.size()) : headerText(declaredLength);
    out += keepAlive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n";
    out += kCorsLines;
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        const int size = it.key().size();
        if ((size == kContentLength.size() && it.key().compare(kContentLength, Qt::CaseInsensitive) == 0)
            || (size == kConnection.size() && it.key().compare(kConnection, Qt::CaseInsensitive) == 0))
            continue;
        out += headerText(it.key());
        out += ": ";
        out += headerText(it.value());
        out += "\r\n";
    }
    out += "\r\n";
    out += body;
    return out;
}
