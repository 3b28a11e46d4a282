// The response record's wire form, the factories and gzip compression.
#include "server/http/gzip.h"
#include "server/http/response_factories.h"
#include "server/http/http_test_support.h"

#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Checks responses from the factories through to the bytes sent to the client. toBytes writes the
// status line, the type, length and connection lines, then this fixed block, any further headers
// and the body, and the exact comparisons depend on that order. applyGzip works before that step,
// replacing the body in place and adding the headers that say so, and gzipEncode supplies the
// compressed form. The gzip output is unpacked with the system's gzip program as an independent
// check.
const QByteArray kCors = "Access-Control-Allow-Origin: *\r\n"
                         "Access-Control-Allow-Headers: Authorization, Content-Type, Depth, Destination, Overwrite\r\n"
                         "Access-Control-Allow-Methods: GET, HEAD, PUT, DELETE, OPTIONS, PROPFIND, MKCOL, COPY, MOVE\r\n";

TEST(HttpResponseWire, ExactBytesOfAJsonError)
{
    const HttpResponse response = jsonError(QStringLiteral("path_required"));
    // jsonError was given no status, so 400 is its default.
    EXPECT_EQ(response.status, 400);
    // The length counts the JSON exactly as written on the last line, 36 bytes. QJsonObject keeps
    // its keys sorted, which puts "error" before "ok" and makes a byte comparison possible.
    EXPECT_EQ(response.toBytes(), "HTTP/1.1 400 Bad Request\r\n"
                                  "Content-Type: application/json; charset=utf-8\r\n"
                                  "Content-Length: 36\r\n"
                                  "Connection: close\r\n"
                                  + kCors + "\r\n{\"error\":\"path_required\",\"ok\":false}");
}

TEST(HttpResponseWire, KeepAliveExtraHeadersAndEmptyContentType)
{
    // With no body and no type the two lines are still written, one with an empty value and one
    // with 0.
    HttpResponse response = rawResponse(204, QByteArray(), QString());
    response.keepAlive = true;
    // Further headers follow the fixed block, so X-One is the last line before the empty one.
    response.headers.insert(QStringLiteral("X-One"), QStringLiteral("1"));
    response.headers.insert(QStringLiteral("connection"), QStringLiteral("upgrade")); // never a second line
    EXPECT_EQ(response.toBytes(), "HTTP/1.1 204 No Content\r\n"
                                  "Content-Type: \r\n"
                                  "Content-Length: 0\r\n"
                                  "Connection: keep-alive\r\n"
                                  + kCors + "X-One: 1\r\n\r\n");
}

TEST(HttpResponseWire, DeclaredContentLength)
{
    HttpResponse lower = rawResponse(200, QByteArray(10, 'x'), QStringLiteral("text/plain"));
    // The map's keys are case-sensitive, and this spelling does not replace the computed length:
    // the line still says 10, the size of the body.
    lower.headers.insert(QStringLiteral("content-length"), QStringLiteral("5"));
    const QByteArray lowerBytes = lower.toBytes();
    EXPECT_TRUE(lowerBytes.contains("\r\nContent-Length: 10\r\n"));
    EXPECT_EQ(lowerBytes.count("ontent-Length"), 1) << "one length line only";
    EXPECT_TRUE(lowerBytes.endsWith(QByteArray(10, 'x')));

    HttpResponse exact = lower;
    exact.headers.clear();
    // Spelled exactly like this, the header replaces the computed length, but the body is not cut
    // to match: the line says 5 and all ten bytes follow.
    exact.headers.insert(QStringLiteral("Content-Length"), QStringLiteral("5"));
    const QByteArray exactBytes = exact.toBytes();
    EXPECT_TRUE(exactBytes.contains("\r\nContent-Length: 5\r\n"));
    EXPECT_TRUE(exactBytes.endsWith("\r\n\r\n" + QByteArray(10, 'x')));

    HttpResponse emptyValue = lower;
    emptyValue.headers.clear();
    // An empty value counts as none, so the length comes from the body again.
    emptyValue.headers.insert(QStringLiteral("Content-Length"), QString());
    EXPECT_TRUE(emptyValue.toBytes().contains("\r\nContent-Length: 10\r\n"));
}

TEST(HttpResponseWire, ReasonPhrases)
{
    // The phrase names the status; a status without a registered phrase goes out with none.
    const QMap<int, QByteArray> phrases = {
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
        {207, "Multi-Status"}, {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"},
        {307, "Temporary Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Content Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {423, "Locked"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {507, "Insufficient Storage"},
        {299, ""}, {418, ""}, {499, ""}, {599, ""},
    };
    for (auto it = phrases.begin(); it != phrases.end(); ++it) {
        const HttpResponse response = rawResponse(it.key(), QByteArray(), QStringLiteral("text/plain"));
        // The line end is part of the comparison, so extra text after a phrase would fail. Without
        // a phrase the space after the number stays, as in "HTTP/1.1 299 " followed by the line
        // end.
        EXPECT_TRUE(response.toBytes().startsWith("HTTP/1.1 " + QByteArray::number(it.key()) + " " + it.value() + "\r\n"))
            << it.key();
    }
}

TEST(HttpResponseWire, HeaderValuesNeverBreakTheHead)
{
    HttpResponse response = textResponse(302, QStringLiteral("Redirect"), QStringLiteral("text/plain"));
    // Line breaks are taken out and the rest of the value is kept, so both halves end up joined on
    // one Location line. If the breaks went out as they are, the second half would become a header
    // of its own.
    response.headers.insert(QStringLiteral("Location"), QStringLiteral("/x\r\nSet-Cookie: evil=1"));
    const QByteArray bytes = response.toBytes();
    EXPECT_TRUE(bytes.contains("Location: /xSet-Cookie: evil=1\r\n"));
    EXPECT_FALSE(bytes.contains("\r\nSet-Cookie"));
}

TEST(HttpResponseFactories, Shapes)
{
    const HttpResponse notFound = notFoundResponse();
    EXPECT_EQ(notFound.status, 404);
    EXPECT_EQ(notFound.body, "{\"error\":\"not_found\",\"ok\":false}");
    const HttpResponse unauthorized = unauthorizedResponse();
    EXPECT_EQ(unauthorized.status, 401);
    EXPECT_EQ(unauthorized.body, "{\"error\":\"unauthorized\",\"ok\":false}");

    // The keys are given out of order on purpose: the body comes out compact and sorted at both
    // levels, which lets other tests compare JSON byte for byte.
    const HttpResponse json = jsonResponse(201, QJsonObject{{"zeta", 1}, {"alpha", QJsonArray{1, 2}}, {"mid", QJsonObject{{"b", true}, {"a", "x"}}}});
    EXPECT_EQ(json.status, 201);
    EXPECT_EQ(json.body, "{\"alpha\":[1,2],\"mid\":{\"a\":\"x\",\"b\":true},\"zeta\":1}");
    EXPECT_EQ(json.contentType, "application/json; charset=utf-8");

    const HttpResponse text = textResponse(200, QStringLiteral("中文"), QStringLiteral("text/plain; charset=utf-8"));
    EXPECT_EQ(text.body, QStringLiteral("中文").toUtf8());

    const HttpResponse plain;
    EXPECT_EQ(plain.status, 200);
    // A length of -1 is the default and differs from 0, which could be the length of an empty
    // file.
    EXPECT_EQ(plain.fileLength, -1);
    EXPECT_FALSE(plain.deferred);

    const HttpResponse deferred = deferredResponse([] { return notFoundResponse(); });
    EXPECT_TRUE(deferred.deferred);
    EXPECT_FALSE(deferred.runOnServerPool);
    // The outer response keeps its default 200; the 404 exists only in what the job returns when
    // it is run.
    EXPECT_EQ(deferred.status, 200);
    // The job is called on the next line, so the test has to stop here if there is none.
    ASSERT_TRUE(bool(deferred.job));
    EXPECT_EQ(deferred.job().status, 404);
    const HttpResponse pooled = deferredServerPoolResponse([] { return HttpResponse(); });
    EXPECT_TRUE(pooled.deferred);
    EXPECT_TRUE(pooled.runOnServerPool);
}

// The text around the padding takes 8 bytes, 6 before and 2 after, so a size of 512 holds 504
// letters. Sizes below 8 cannot be met.
QByteArray jsonBodyOfSize(int size)
{
    // {"d":"xxxx"} padded to exactly `size` bytes, compressible
    QByteArray body = "{\"d\":\"" + QByteArray(size - 8, 'a') + "\"}";
    return body;
}

// Status and content type keep their defaults, which already qualify for gzip; the test of the
// ready form relies on that.
HttpResponse jsonOfSize(int size)
{
    HttpResponse response;
    response.body = jsonBodyOfSize(size);
    return response;
}

TEST(HttpGzip, OnlyJsonOfAtLeast512BytesWith2xxForGzipClients)
{
    struct Case {
        const char* name;
        int bodySize;
        int status;
        const char* contentType;
        const char* acceptEncoding;
        const char* extraHeader;
        bool filePath;
        bool compressed;
    };
    // Rows of 4096 bytes are far above the limit, so size cannot be why one of them stays plain.
    // The limit itself lies between 511 and 512. A 206 is left alone although it is a 2xx status,
    // and so is a response that already carries a length, range or encoding header, since those
    // describe the body as it stands.
    const Case cases[] = {
        {"511", 511, 200, "application/json; charset=utf-8", "gzip", nullptr, false, false},
        {"512", 512, 200, "application/json; charset=utf-8", "gzip", nullptr, false, true},
        {"acceptCaseAndList", 4096, 200, "Application/JSON", "deflate, GZip;q=0", nullptr, false, true},
        {"noGzipClient", 4096, 200, "application/json", "deflate, br", nullptr, false, false},
        {"partial", 4096, 206, "application/json", "gzip", nullptr, false, false},
        {"created", 4096, 201, "application/json", "gzip", nullptr, false, true},
        {"error", 4096, 400, "application/json", "gzip", nullptr, false, false},
        {"html", 4096, 200, "text/html; charset=utf-8", "gzip", nullptr, false, false},
        {"hasLength", 4096, 200, "application/json", "gzip", "Content-Length", false, false},
        {"hasRange", 4096, 200, "application/json", "gzip", "Content-Range", false, false},
        {"hasEncoding", 4096, 200, "application/json", "gzip", "Content-Encoding", false, false},
        {"file", 4096, 200, "application/json", "gzip", nullptr, true, false},
    };
    for (const Case& c : cases) {
        HttpResponse response = jsonOfSize(c.bodySize);
        response.status = c.status;
        response.contentType = QString::fromLatin1(c.contentType);
        // The value "x" is no valid length or range: the presence of the header is enough to
        // prevent compression.
        if (c.extraHeader)
            response.headers.insert(QString::fromLatin1(c.extraHeader), QStringLiteral("x"));
        if (c.filePath)
            response.filePath = QStringLiteral("/tmp/none");
        // applyGzip changes the body in place, so the original is kept for comparison.
        const QByteArray before = response.body;
        response.applyGzip(QString::fromLatin1(c.acceptEncoding));
        EXPECT_EQ(response.headers.value("Content-Encoding") == "gzip", c.compressed) << c.name;
        if (c.compressed) {
            // Vary tells caches that the answer depends on what the client accepts, so that a gzip
            // body is not handed to a client that cannot read it.
            EXPECT_EQ(response.headers.value("Vary"), "Accept-Encoding") << c.name;
            EXPECT_LT(response.body.size(), before.size()) << c.name;
        } else {
            EXPECT_EQ(response.body, before) << c.name;
        }
    }
}

// A handler that has the gzip form already (a cached sync answer) hands it over; the rules
// for when it is sent stay those of a body compressed here.
TEST(HttpGzip, AReadyGzipFormIsSentUnderTheSameRules)
{
    // The ready form is the gzip of the same body that jsonOfSize(4096) builds, as a handler would
    // supply it.
    const QByteArray ready = gzipEncode(jsonBodyOfSize(4096));
    struct Case {
        const char* name;
        const char* acceptEncoding;
        QByteArray gzipBody;
        bool sendsReady;
    };
    // In the last row the ready form has 5000 bytes against a body of 4096, so the plain body is
    // sent. That body would compress well, which shows that a ready form that is too large does
    // not lead to a fresh compression.
    const Case cases[] = {
        {"gzipClient", "gzip", ready, true},
        {"noGzipClient", "identity", ready, false},
        {"notSmaller", "gzip", QByteArray(5000, 'x'), false},
    };
    for (const Case& c : cases) {
        HttpResponse response = jsonOfSize(4096);
        response.gzipBody = c.gzipBody;
        const QByteArray before = response.body;
        response.applyGzip(QString::fromLatin1(c.acceptEncoding));
        EXPECT_EQ(response.body, c.sendsReady ? ready : before) << c.name;
        EXPECT_EQ(response.headers.value("Content-Encoding") == "gzip", c.sendsReady) << c.name;
        EXPECT_TRUE(response.gzipBody.isEmpty()) << c.name; // never kept beside the answer
    }
}

TEST(HttpGzip, IncompressibleBodyStaysAndSecondPassIsANoOp)
{
    QByteArray noise;
    // A fixed seed gives the same bytes on each run. The unsigned arithmetic wraps at 32 bits, and
    // the top byte is taken because the low bits of such a generator repeat after a few steps.
    quint32 x = 12345;
    for (int i = 0; i < 2000; ++i) {
        x = x * 1103515245u + 12345u;
        noise += char(x >> 24);
    }
    HttpResponse response;
    response.body = noise;
    response.applyGzip(QStringLiteral("gzip"));
    // At 2000 bytes the body is large enough to be tried, but its gzip form is no smaller, so the
    // plain bytes stay and no encoding is announced.
    EXPECT_EQ(response.body, noise);
    EXPECT_FALSE(response.headers.contains("Content-Encoding"));

    HttpResponse json = jsonOfSize(4096);
    json.applyGzip(QStringLiteral("gzip"));
    const QByteArray once = json.body;
    // The Content-Encoding set by the first pass stops the second, which would otherwise pack the
    // gzip bytes again.
    json.applyGzip(QStringLiteral("gzip"));
    EXPECT_EQ(json.body, once);
}

TEST(HttpGzip, OutputIsAStandardGzipFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray inputs[] = {QByteArray("x"), QByteArray(100000, 'q'), jsonBodyOfSize(777),
                                 QStringLiteral("中文内容 repeated 中文内容 repeated").toUtf8().repeated(50)};
    for (const QByteArray& input : inputs) {
        const QByteArray packed = gzipEncode(input);
        // Ten bytes of header and eight of trailer make 18, the least a gzip file can have.
        // Stopping here also keeps the two slices below within the data.
        ASSERT_GE(packed.size(), 18);
        // The sizes are spelled out here and on the next line because the expected bytes contain
        // NULs, where plain text would end.
        EXPECT_EQ(packed.left(4), QByteArray("\x1f\x8b\x08\x00", 4));
        EXPECT_EQ(packed.mid(4, 6), QByteArray("\x00\x00\x00\x00\x00\xff", 6));
        const QString file = dir.filePath(QStringLiteral("body.gz"));
        ASSERT_TRUE(writeFileBytes(file, packed));
        // Needs a gzip program on the machine that runs the tests. Its output must equal the input
        // byte for byte.
        const ProgramResult unpacked = runProgram(QStringLiteral("gzip"), {"-dc", file});
        EXPECT_EQ(unpacked.exitCode, 0) << unpacked.err.constData();
        EXPECT_EQ(unpacked.out, input);
        const ProgramResult tested = runProgram(QStringLiteral("gzip"), {"-t", file});
        EXPECT_EQ(tested.exitCode, 0) << "CRC and length trailer";
    }
    // Empty input gives an empty result rather than a gzip file with nothing in it, so the output
    // cannot be unpacked in that case.
    EXPECT_TRUE(gzipEncode(QByteArray()).isEmpty());
    // This is the published check value of CRC-32 for the nine digits, so the checksum is tested
    // apart from the compression.
    EXPECT_EQ(gzipCrc32("123456789"), 0xCBF43926u);
}

} // namespace
