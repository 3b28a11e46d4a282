#include "server/http/http_parser.h"

#include <QUrl>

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
        request->path = utf8Text(QByteArray::fromPercentEncoding(target.left(pathEnd)));
        return;
    }
    request->path = QUrl(utf8Text(target), QUrl::TolerantMode).path(QUrl::FullyDecoded);
}

void parseHeaderLine(const QByteArray& line, HttpRequest* request)
{
    const int colon = line.indexOf(':');
    if (colon <= 0)
        return;
    const QString name = QString::fromUtf8(line.constData(), colon).trimmed().toLower();
    const QString value = QString::fromUtf8(line.constData() + colon + 1, line.size() - colon - 1).trimmed();
    request->headers.insert(name, value);
}

// Splits at single spaces, so consecutive spaces give empty tokens.
QList<QByteArray> requestLineTokens(const QByteArray& line) { return line.split(' '); }
} // namespace

int parseHttpHead(const QByteArray& buffer, HttpRequest* request, qint64* headLength, qint64* contentLength)
{
    if (!request)
        return HttpParseMalformed;
    const int blank = buffer.indexOf(kHeadEnd);
    if (blank < 0)
        return HttpParseNeedMore;

    const QList<QByteArray> lines = buffer.left(blank).split('\n');
    request->headers.clear();
    request->body.clear();
    for (int i = 1; i < lines.size(); ++i)
        parseHeaderLine(lines.at(i).trimmed(), request);
    if (lines.isEmpty())
        return HttpParseMalformed;

    const QList<QByteArray> tokens = requestLineTokens(lines.first().trimmed());
    if (tokens.size() < 2)
        return HttpParseMalformed;
    request->method = utf8Text(tokens.at(0)).toUpper();
    parseTarget(tokens.at(1), request);
    request->version = tokens.size() >= 3 ? QString::fromLatin1(tokens.at(2)).toUpper() : QStringLiteral("HTTP/1.0");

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
