#include "server/http/http_parser.h"

#include <QUrl>

#include <algorithm>
#include <cstring>

namespace {
const QByteArray kHeadEnd("\r\n\r\n");
constexpr qint64 kMaxBufferedBody = qint64(1) << 31;

// Sized conversion: a NUL (sent raw or as "%00") stays in the text instead of ending it early.
QString utf8Text(const QByteArray& bytes) { return QString::fromUtf8(bytes.constData(), bytes.size()); }

// The query keeps the bytes the client sent (text after the first "?", up to a fragment).
QString rawQuery(const QByteArray& target)
{
    int end = target.indexOf('#');
    if (end < 0)
        end = target.size();
    const int question = target.indexOf('?');
    return question >= 0 && question < end ? utf8Text(target.mid(question + 1, end - question - 1)) : QString();
}

// Origin-form targets ("/path?query") are split by hand, so a leading "//" stays part of the path
// instead of naming an authority. Anything else (an absolute URL, "*", junk) goes through the
// tolerant URL parser.
void parseTarget(const QByteArray& target, HttpRequest* request)
{
    request->query = rawQuery(target);
    if (target.startsWith('/')) {
        int pathEnd = target.size();
        for (const char stop : {'?', '#'}) {
            const int at = target.indexOf(stop);
            if (at >= 0 && at < pathEnd)
                pathEnd = at;
        }
        const QByteArray rawPath = target.left(pathEnd);
        request->path = utf8Text(rawPath.contains('%') ? QByteArray::fromPercentEncoding(rawPath) : rawPath);
        return;
    }
    request->path = QUrl(utf8Text(target), QUrl::TolerantMode).path(QUrl::FullyDecoded);
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One line of the head, without the ASCII white space at either end (as QByteArray::trimmed).
struct Line {
    const char* begin;
    const char* end;
};

Line trimmedLine(const char* begin, const char* end)
{
    while (begin < end && isAsciiSpace(*begin))
        ++begin;
    while (end > begin && isAsciiSpace(end[-1]))
        --end;
    return Line{begin, end};
}

// Header names are compared lower-cased. ASCII letters are lowered here, on the bytes, so the
// text's own toLower() finds nothing left to change in the usual all-ASCII name.
QString headerName(const char* begin, const char* end)
{
    char lowered[64];
    const int size = int(end - begin);
    if (size > int(sizeof lowered))
        return QString::fromUtf8(begin, size).trimmed().toLower();
    for (int i = 0; i < size; ++i) {
        const char c = begin[i];
        lowered[i] = c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
    }
    return QString::fromUtf8(lowered, size).trimmed().toLower();
}

void parseHeaderLine(const Line& line, HttpRequest* request)
{
    const char* colon = static_cast<const char*>(std::memchr(line.begin, ':', size_t(line.end - line.begin)));
    if (!colon || colon == line.begin)
        return;
    const char* value = colon + 1;
    while (value < line.end && isAsciiSpace(*value)) // trimmed() below would drop them as well
        ++value;
    request->headers.insert(headerName(line.begin, colon),
                            QString::fromUtf8(value, int(line.end - value)).trimmed());
}

// The request line splits at single spaces, so consecutive spaces give empty tokens; a fourth
// token and beyond are ignored.
bool parseRequestLine(const Line& line, HttpRequest* request)
{
    const char* firstSpace = std::find(line.begin, line.end, ' ');
    if (firstSpace == line.end)
        return false;
    const char* targetEnd = std::find(firstSpace + 1, line.end, ' ');
    request->method = QString::fromUtf8(line.begin, int(firstSpace - line.begin)).toUpper();
    parseTarget(QByteArray::fromRawData(firstSpace + 1, int(targetEnd - firstSpace - 1)), request);
    if (targetEnd == line.end) {
        request->version = QStringLiteral("HTTP/1.0");
        return true;
    }
    const char* versionEnd = std::find(targetEnd + 1, line.end, ' ');
    request->version = QString::fromLatin1(targetEnd + 1, int(versionEnd - targetEnd - 1)).toUpper();
    return true;
}
} // namespace

int parseHttpHead(const QByteArray& buffer, HttpRequest* request, qint64* headLength, qint64* contentLength)
{
    if (!request)
        return HttpParseMalformed;
    const int blank = buffer.indexOf(kHeadEnd);
    if (blank < 0)
        return HttpParseNeedMore;

    request->headers.clear();
    request->body.clear();
    const char* const headEnd = buffer.constData() + blank;
    const char* lineEnd = std::find(buffer.constData(), headEnd, '\n');
    const Line requestLine = trimmedLine(buffer.constData(), lineEnd);
    while (lineEnd < headEnd) {
        const char* next = lineEnd + 1;
        lineEnd = std::find(next, headEnd, '\n');
        parseHeaderLine(trimmedLine(next, lineEnd), request);
    }

    if (!parseRequestLine(requestLine, request))
        return HttpParseMalformed;

    if (request->headers.contains(QStringLiteral("transfer-encoding")))
        return HttpParseMalformed;
    bool ok = false;
    const qint64 length = request->headers.value(QStringLiteral("content-length"), QStringLiteral("0")).toLongLong(&ok, 10);
    if (!ok || length < 0)
        return HttpParseMalformed;
    if (headLength)
        *headLength = blank + kHeadEnd.size();
    if (contentLength)
        *contentLength = length;
    return HttpParseComplete;
}

int parseHttpRequest(const QByteArray& buffer, HttpRequest* request)
{
    qint64 headLength = 0;
    qint64 contentLength = 0;
    const int result = parseHttpHead(buffer, request, &headLength, &contentLength);
    if (result != HttpParseComplete)
        return result;
    if (buffer.size() - headLength < contentLength)
        return HttpParseNeedMore;
    if (contentLength >= kMaxBufferedBody)
        return HttpParseMalformed;
    request->body = buffer.mid(int(headLength), int(contentLength));
    return HttpParseComplete;
}
