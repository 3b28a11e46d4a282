#include "server/http/http_parser.h"

#include "common/kept_bytes_text.h"

#include <QUrl>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {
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
    return question >= 0 && question < end ? QString::fromUtf8(target.constData() + question + 1, end - question - 1)
                                           : QString();
}
} // namespace

QString decodedTargetPath(const QByteArray& target)
{
    int pathEnd = target.size();
    for (const char stop : {'?', '#'}) {
        const int at = target.indexOf(stop);
        if (at >= 0 && at < pathEnd)
            pathEnd = at;
    }
    const QByteArray rawPath = QByteArray::fromRawData(target.constData(), pathEnd);
    // Bytes that are not UTF-8 are kept: they may be a file's name.
    return keptBytesText(rawPath.contains('%') ? QByteArray::fromPercentEncoding(rawPath) : rawPath);
}

namespace {
// Origin-form targets ("/path?query") are split by hand, so a leading "//" stays part of the path
// instead of naming an authority. Anything else (an absolute URL, "*", junk) goes through the
// tolerant URL parser.
void parseTarget(const QByteArray& target, HttpRequest* request)
{
    request->query = rawQuery(target);
    if (target.startsWith('/')) {
        request->path = decodedTargetPath(target);
        return;
    }
    request->path = QUrl(utf8Text(target), QUrl::TolerantMode).path(QUrl::FullyDecoded);
}

// The texts most requests carry, made once: an interned text costs no allocation per request.
template <size_t N>
const QString* internedText(const QString (&texts)[N], const char* bytes, int size)
{
    for (const QString& text : texts) {
        if (text.size() != size)
            continue;
        const QChar* chars = text.constData();
        int i = 0;
        while (i < size && chars[i].unicode() == uchar(bytes[i]))
            ++i;
        if (i == size)
            return &text;
    }
    return nullptr;
}

// Upper-cased, as the request line's method and version are kept.
const QString* knownRequestWord(const char* bytes, int size)
{
    static const QString kWords[] = {
        QStringLiteral("GET"), QStringLiteral("POST"), QStringLiteral("HEAD"), QStringLiteral("PUT"),
        QStringLiteral("DELETE"), QStringLiteral("OPTIONS"), QStringLiteral("HTTP/1.1"), QStringLiteral("HTTP/1.0"),
    };
    return internedText(kWords, bytes, size);
}

// Lower-cased, as header names are kept.
const QString* knownHeaderName(const char* bytes, int size)
{
    static const QString kNames[] = {
        QStringLiteral("host"), QStringLiteral("connection"), QStringLiteral("authorization"),
        QStringLiteral("user-agent"), QStringLiteral("accept"), QStringLiteral("accept-encoding"),
        QStringLiteral("accept-language"), QStringLiteral("content-length"), QStringLiteral("content-type"),
        QStringLiteral("cookie"), QStringLiteral("referer"), QStringLiteral("origin"), QStringLiteral("range"),
        QStringLiteral("expect"), QStringLiteral("cache-control"), QStringLiteral("if-none-match"),
        QStringLiteral("if-modified-since"), QStringLiteral("keep-alive"),
    };
    return internedText(kNames, bytes, size);
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isAsciiLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// What a field's name may hold: a token's characters.
bool isTokenChar(char c) { return isAsciiLetterOrDigit(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c)); }

// What a host's name may hold, percent-encoded bytes aside: unreserved and sub-delims characters.
bool isHostNameChar(char c) { return isAsciiLetterOrDigit(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=", c)); }

bool isHexDigit(char c) { return std::isxdigit(uchar(c)) != 0; }

bool isDigits(const char* begin, const char* end)
{
    return std::all_of(begin, end, [](char c) { return c >= '0' && c <= '9'; });
}

// A Host field's value: empty, or a host (a name, an IPv4 address, an IP literal in brackets)
// with an optional port.
bool isHostValue(const char* begin, const char* end)
{
    const char* at = begin;
    if (at < end && *at == '[') {
        const char* close = std::find(at, end, ']');
        if (close == end || close == at + 1)
            return false;
        for (const char* c = at + 1; c < close; ++c) {
            if (!isHostNameChar(*c) && *c != ':' && *c != '%')
                return false;
        }
        at = close + 1;
    } else {
        for (; at < end && *at != ':'; ++at) {
            if (*at == '%') {
                if (end - at < 3 || !isHexDigit(at[1]) || !isHexDigit(at[2]))
                    return false;
                at += 2;
            } else if (!isHostNameChar(*at)) {
                return false;
            }
        }
    }
    if (at == end)
        return true;
    return *at == ':' && isDigits(at + 1, end);
}

// One line of the head.
struct Line {
    const char* begin;
    const char* end;
};

// A line as it was sent, but for the carriage return before its line feed.
Line lineWithoutReturn(const char* begin, const char* end)
{
    return Line{begin, end > begin && end[-1] == '\r' ? end - 1 : end};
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
    if (const QString* known = knownHeaderName(lowered, size))
        return *known;
    return QString::fromUtf8(lowered, size).trimmed().toLower();
}

// What the field lines said of the host the request is for.
struct HostFields {
    int lines = 0;
    bool valid = true;
};

// False when the line gives a second, different body length: which one frames the body is
// anybody's guess, and a guess that differs from a proxy's smuggles a request past it. The line
// comes as it was sent, its carriage return aside; its name was found to be a token already.
bool parseHeaderLine(const Line& line, HttpRequest* request, HostFields* host)
{
    const char* colon = static_cast<const char*>(std::memchr(line.begin, ':', size_t(line.end - line.begin)));
    if (!colon || colon == line.begin)
        return true;
    const QString name = headerName(line.begin, colon);
    if (name == QLatin1String("host")) {
        // Its value as sent, but for the blanks the field may have around it.
        const char* begin = colon + 1;
        const char* end = line.end;
        while (begin < end && (*begin == ' ' || *begin == '\t'))
            ++begin;
        while (end > begin && (end[-1] == ' ' || end[-1] == '\t'))
            --end;
        ++host->lines;
        host->valid = host->valid && isHostValue(begin, end);
    }
    const char* value = colon + 1;
    while (value < line.end && isAsciiSpace(*value)) // trimmed() below would drop them as well
        ++value;
    const QString text = QString::fromUtf8(value, int(line.end - value)).trimmed();
    if (name == QLatin1String("content-length")) {
        const auto known = request->headers.constFind(name);
        if (known != request->headers.constEnd() && *known != text) {
            // Both stay visible, so whoever reads the malformed head sees that a body was announced.
            request->headers.insert(name, *known + QLatin1String(", ") + text);
            return false;
        }
    }
    request->headers.insert(name, text);
    return true;
}

// "HTTP/<digit>.<digit>", the name in any case, as the version is kept upper-cased.
int versionResult(const char* begin, const char* end)
{
    if (end - begin != 8 || qstrnicmp(begin, "HTTP/", 5) != 0 || !isDigits(begin + 5, begin + 6) || begin[6] != '.'
        || !isDigits(begin + 7, end))
        return HttpParseRefused;
    return begin[5] == '1' ? HttpParseComplete : HttpParseVersionNotSupported;
}

// The request line is the method, the target and the version apart by single spaces, so
// consecutive spaces give empty parts; without a version it is read as HTTP/1.0. A fourth part,
// or blanks around the line, are no request line of HTTP/1.1.
int parseRequestLine(const Line& line, HttpRequest* request)
{
    const char* firstSpace = std::find(line.begin, line.end, ' ');
    if (firstSpace == line.end)
        return HttpParseMalformed;
    const char* targetEnd = std::find(firstSpace + 1, line.end, ' ');
    const int methodSize = int(firstSpace - line.begin);
    const QString* knownMethod = knownRequestWord(line.begin, methodSize);
    request->method = knownMethod ? *knownMethod : QString::fromUtf8(line.begin, methodSize).toUpper();
    parseTarget(QByteArray::fromRawData(firstSpace + 1, int(targetEnd - firstSpace - 1)), request);
    if (targetEnd == line.end) {
        request->version = QStringLiteral("HTTP/1.0");
        return HttpParseComplete;
    }
    const char* versionEnd = std::find(targetEnd + 1, line.end, ' ');
    const int versionSize = int(versionEnd - targetEnd - 1);
    const QString* knownVersion = knownRequestWord(targetEnd + 1, versionSize);
    request->version = knownVersion ? *knownVersion : QString::fromLatin1(targetEnd + 1, versionSize).toUpper();
    if (versionEnd != line.end)
        return HttpParseRefused;
    return versionResult(targetEnd + 1, versionEnd);
}

// Every HTTP/1.1 request names its host, once, as a host.
bool hostFieldsHold(const HostFields& host, const QString& version)
{
    if (host.lines > 1 || !host.valid)
        return false;
    return host.lines == 1 || version == QLatin1String("HTTP/1.0");
}

// Digits only (the value is trimmed already): "+5", "5 5" or "0x5" are read as 5 by some and
// not by others, and a body framed differently by a proxy smuggles a request past it. No body
// comes near 10^18 bytes, so the bound also keeps every sum of a length and a head from overflow.
bool parseContentLength(const QString& value, qint64* length)
{
    constexpr int kMaxDigits = 18;
    if (value.isEmpty() || value.size() > kMaxDigits)
        return false;
    qint64 number = 0;
    for (const QChar c : value) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        number = number * 10 + (c.unicode() - '0');
    }
    *length = number;
    return true;
}
} // namespace

bool httpHeadLinesWellFormed(const QByteArray& buffer)
{
    const int length = httpHeadLength(buffer);
    if (length < 0)
        return true;
    const char* const begin = buffer.constData();
    const char* const end = begin + length;
    for (const char* at = begin; at < end; ++at) {
        // A carriage return ends a line only with the line feed after it; alone, some read it
        // as a line's end and others as a byte of the line.
        if (*at == '\r' && (at + 1 == end || at[1] != '\n'))
            return false;
        if (*at != '\n' || at == begin || at + 1 == end)
            continue;
        const char* line = at + 1;
        // A field line folded onto the one before it: some join them, others read a field of its own.
        if (*line == ' ' || *line == '\t')
            return false;
        const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', size_t(end - line)));
        const char* colon = static_cast<const char*>(std::memchr(line, ':', size_t((lineEnd ? lineEnd : end) - line)));
        // White space of any kind around a field's name ("Authorization :", "Authorization\v:",
        // "\fAuthorization:") names the field for some and nothing for others.
        if (colon && !std::all_of(line, colon, isTokenChar))
            return false;
    }
    return true;
}

int httpHeadLength(const QByteArray& buffer)
{
    const char* const begin = buffer.constData();
    const char* const end = begin + buffer.size();
    for (const char* lf = begin; (lf = static_cast<const char*>(std::memchr(lf, '\n', size_t(end - lf))));) {
        const char* next = lf + 1;
        if (next < end && *next == '\r')
            ++next;
        if (next == end)
            return -1;
        if (*next == '\n')
            return int(next + 1 - begin);
        lf = next;
    }
    return -1;
}

int parseHttpHead(const QByteArray& buffer, HttpRequest* request, qint64* headLength, qint64* contentLength)
{
    if (!request)
        return HttpParseMalformed;
    const int length = httpHeadLength(buffer);
    if (length < 0)
        return HttpParseNeedMore;

    request->headers.clear();
    request->body.clear();
    if (!httpHeadLinesWellFormed(buffer))
        return HttpParseMalformed;
    // The lines: everything before the line feed that ends the last of them.
    const char* const headEnd = buffer.constData() + length - (buffer.at(length - 2) == '\n' ? 2 : 3);
    const char* lineEnd = std::find(buffer.constData(), headEnd, '\n');
    const Line requestLine = lineWithoutReturn(buffer.constData(), lineEnd);
    bool oneLength = true;
    HostFields host;
    while (lineEnd < headEnd) {
        const char* next = lineEnd + 1;
        lineEnd = std::find(next, headEnd, '\n');
        oneLength = parseHeaderLine(lineWithoutReturn(next, lineEnd), request, &host) && oneLength;
    }

    const int requestLineResult = parseRequestLine(requestLine, request);
    if (requestLineResult != HttpParseComplete)
        return requestLineResult;
    if (!oneLength)
        return HttpParseMalformed;

    const auto declared = request->headers.constFind(QStringLiteral("content-length"));
    const bool chunked = request->headers.contains(QStringLiteral("transfer-encoding"));
    if (chunked && declared != request->headers.constEnd())
        return HttpParseMalformed;
    qint64 bodyLength = 0;
    if (declared != request->headers.constEnd() && !parseContentLength(*declared, &bodyLength))
        return HttpParseMalformed;
    if (!hostFieldsHold(host, request->version))
        return HttpParseRefused;
    if (chunked)
        return HttpParseLengthRequired;
    if (headLength)
        *headLength = length;
    if (contentLength)
        *contentLength = bodyLength;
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
