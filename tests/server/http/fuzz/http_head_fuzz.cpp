// libFuzzer target: the request-head and full-request parsers and the request accessors must
// never crash, hang or break their own invariants, whatever bytes arrive.
#include "server/http/http_parser.h"

#include <cstddef>
#include <cstdint>

namespace {
void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));

    HttpRequest request;
    qint64 headLength = -1;
    qint64 contentLength = -1;
    const int head = parseHttpHead(bytes, &request, &headLength, &contentLength);
    check(head == HttpParseComplete || head == HttpParseNeedMore || head == HttpParseMalformed || head == HttpParseRefused
          || head == HttpParseVersionNotSupported || head == HttpParseLengthRequired);
    if (head == HttpParseComplete) {
        check(headLength >= 2 && headLength <= qint64(size));
        // The head ends at its first empty line, written with or without carriage returns.
        const QByteArray head = bytes.left(int(headLength));
        check(head.endsWith("\n\n") || head.endsWith("\n\r\n"));
        const QByteArray before = head.chopped(2);
        check(!before.contains("\n\n") && !before.contains("\n\r\n"));
        check(contentLength >= 0);
        check(request.method == request.method.toUpper());
        // An HTTP/1.1 head names its host, once.
        check(request.version == QLatin1String("HTTP/1.0") || request.headers.contains(QStringLiteral("host")));
        check(!request.headers.contains(QStringLiteral("transfer-encoding")));
        request.queryItems();
        request.bearerToken();
        request.header(QStringLiteral("Content-Length"));
    }
    if (!bytes.contains("\n\n") && !bytes.contains("\n\r\n"))
        check(head == HttpParseNeedMore);

    HttpRequest full;
    const int whole = parseHttpRequest(bytes, &full);
    if (whole == HttpParseComplete) {
        check(head == HttpParseComplete);
        check(full.body.size() == contentLength);
        check(headLength + contentLength <= qint64(size));
    }
    return 0;
}
