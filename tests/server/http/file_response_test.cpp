// File responses: ranges, headers, dates, and the bounded sender over a real socket.
#include "server/http/file_response.h"
#include "server/http/file_send_session.h"
#include "server/http/request_conditions.h"
#include "server/http/response_factories.h"
#include "server/http/socket_write.h"
#include "server/http/ssl_tcp_server.h"
#include "server/http/http_test_support.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {


// Checks the parser alone, with no file or socket: which headers it accepts, and the inclusive
// first and last byte it works out from the file's size.
TEST(ParseRange, Table)
{
    // start and end count only when ok is true; the zeros in the refused rows are fillers that are
    // not compared.
    struct Case {
        const char* header;
        qint64 size;
        bool ok;
        qint64 start;
        qint64 end;
    };
    // With size 10 a suffix of 3 gives 10 - 3 = 7 to 9, and a suffix longer than the file starts
    // at 0. An end past the file becomes 9, but a start at 10 is refused because no byte is there.
    // The unit may be in capitals and spaces around the numbers are ignored, while a suffix of
    // zero, a missing dash, an extra dash or another unit is refused. An empty file has no range
    // that can be met.
    const Case cases[] = {
        {"bytes=0-", 10, true, 0, 9},
        {"bytes=-3", 10, true, 7, 9},
        {"bytes=-20", 10, true, 0, 9},
        {"bytes=-10", 10, true, 0, 9},
        {"bytes=5-100", 10, true, 5, 9},
        {"bytes=0-0", 10, true, 0, 0},
        {"bytes=9-9", 10, true, 9, 9},
        {"bytes=0-1,5-6", 10, true, 0, 1},
        {"BYTES= 2 - 4 ", 10, true, 2, 4},
        {"bytes=10-", 10, false, 0, 0},
        {"bytes=7-3", 10, false, 0, 0},
        {"bytes=-0", 10, false, 0, 0},
        {"bytes=-", 10, false, 0, 0},
        {"bytes=5", 10, false, 0, 0},
        {"bytes=a-3", 10, false, 0, 0},
        {"bytes=1-b", 10, false, 0, 0},
        {"bytes=-1-2", 10, false, 0, 0},
        {"items=0-5", 10, false, 0, 0},
        {"bytes=0-", 0, false, 0, 0},
        {"", 10, false, 0, 0},
    };
    for (const Case& c : cases) {
        // No accepted row expects -1, so an output the parser forgot to write fails the
        // comparison.
        qint64 start = -1;
        qint64 end = -1;
        ASSERT_EQ(parseRange(QString::fromLatin1(c.header), c.size, &start, &end), c.ok) << c.header;
        if (c.ok) {
            EXPECT_EQ(start, c.start) << c.header;
            EXPECT_EQ(end, c.end) << c.header;
        }
    }
    qint64 start = 0;
    // The header is valid here, so the refusal comes from the null output pointer alone: the
    // parser declines instead of writing through it.
    EXPECT_FALSE(parseRange(QStringLiteral("bytes=0-"), 10, &start, nullptr));
}

TEST(HttpDate, ImfFixdateInEnglish)
{
    // The same instant is printed twice. At nine hours east the clock reads 17:49:37, yet the text
    // must stay 08:49:37 GMT, so the function has to convert to UTC before formatting.
    const QDateTime instant(QDate(1994, 11, 6), QTime(8, 49, 37), Qt::UTC);
    EXPECT_EQ(httpDate(instant), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(httpDate(instant.toOffsetFromUtc(3600 * 9)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// Looks at the answers fileResponse builds without sending them. In the ten-byte file each digit
// equals its own offset.
class FileResponseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        ten_ = dir_.filePath(QStringLiteral("ten.bin"));
        ASSERT_TRUE(writeFileBytes(ten_, "0123456789"));
    }

    // Header names go in as lower-case keys, the form the code under test looks them up by. A null
    // range leaves the header out altogether.
    HttpRequest request(const char* method, const char* range = nullptr) const
    {
        HttpRequest r;
        r.method = QString::fromLatin1(method);
        if (range)
            r.headers.insert(QStringLiteral("range"), QString::fromLatin1(range));
        return r;
    }

    QTemporaryDir dir_;
    QString ten_;
};

TEST_F(FileResponseTest, WholeFile)
{
    // The last argument chooses between inline (false) and attachment (true) in
    // Content-Disposition.
    const HttpResponse response = fileResponse(request("GET"), ten_, QStringLiteral("application/octet-stream"), false);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.contentType, "application/octet-stream");
    EXPECT_EQ(response.headers.value("Accept-Ranges"), "bytes");
    EXPECT_EQ(response.headers.value("Content-Length"), "10");
    EXPECT_EQ(response.headers.value("Content-Disposition"), "inline; filename=\"ten.bin\"; filename*=UTF-8''ten.bin");
    EXPECT_EQ(response.headers.value("Last-Modified"), httpDate(QFileInfo(ten_).lastModified()));
    EXPECT_FALSE(response.headers.contains("Content-Range"));
    // The answer only names the file and the part to send; body stays empty and the sender reads
    // the bytes later. A file that changes in between can therefore no longer match its head,
    // which the sender tests below make use of.
    EXPECT_EQ(response.filePath, ten_);
    EXPECT_EQ(response.fileOffset, 0);
    EXPECT_EQ(response.fileLength, 10);
    EXPECT_TRUE(response.body.isEmpty());
}

TEST_F(FileResponseTest, RangesAnd416)
{
    // A range that happens to cover the whole file is still answered as a partial one, with 206
    // and a Content-Range.
    const HttpResponse partial = fileResponse(request("GET", "bytes=0-"), ten_, QStringLiteral("x/y"), true);
    EXPECT_EQ(partial.status, 206);
    EXPECT_EQ(partial.headers.value("Content-Range"), "bytes 0-9/10");
    EXPECT_EQ(partial.headers.value("Content-Length"), "10");
    EXPECT_EQ(partial.headers.value("Content-Disposition"), "attachment; filename=\"ten.bin\"; filename*=UTF-8''ten.bin");

    const HttpResponse tail = fileResponse(request("GET", "bytes=-3"), ten_, QStringLiteral("x/y"), false);
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.fileOffset, 7);
    EXPECT_EQ(tail.fileLength, 3);
    EXPECT_EQ(tail.headers.value("Content-Range"), "bytes 7-9/10");

    // A start past the end, a reversed range and a foreign unit end alike: 416 with the real size
    // after the slash, so that the client can ask again with a range that fits.
    for (const char* bad : {"bytes=10-", "bytes=7-3", "items=0-5"}) {
        const HttpResponse refused = fileResponse(request("GET", bad), ten_, QStringLiteral("x/y"), false);
        EXPECT_EQ(refused.status, 416) << bad;
        EXPECT_EQ(refused.headers.value("Content-Range"), "bytes */10") << bad;
        EXPECT_EQ(refused.headers.value("Accept-Ranges"), "bytes");
        EXPECT_EQ(refused.contentType, "x/y");
        // With no path and no body the sender has nothing to send after the head.
        EXPECT_TRUE(refused.filePath.isEmpty());
        EXPECT_TRUE(refused.body.isEmpty());
    }
}

// What "If-Range" resumes: the file's own strong tag, or its exact date only when the file has
// not changed since the second before it; anything else gets the whole file.
TEST_F(FileResponseTest, IfRangeResumesOnlyTheVersionItNames)
{
    FileFacts facts;
    ASSERT_TRUE(readFileFacts(ten_, &facts));
    // An entity tag is the version in double quotes; the quotes are part of the value being
    // compared.
    const QString tag = QLatin1Char('"') + facts.version + QLatin1Char('"');
    // Only the strong tag resumes. The same tag marked weak with W/ does not promise identical
    // bytes, so joining a part to an older download could mix two versions; it gets the whole
    // file, as a foreign tag does.
    for (const auto& [ifRange, status] : {std::pair<QString, int>{tag, 206}, {QStringLiteral("W/") + tag, 200},
                                          {QStringLiteral("\"other\""), 200}}) {
        SCOPED_TRACE(ifRange.toStdString());
        HttpRequest r = request("GET", "bytes=2-4");
        r.headers.insert(QStringLiteral("if-range"), ifRange);
        const HttpResponse response = fileResponse(r, ten_, QStringLiteral("x/y"), false);
        EXPECT_EQ(response.status, status);
        // Bytes 2 to 4 are three; when the condition fails the range is ignored and all ten are
        // sent.
        EXPECT_EQ(response.fileLength, status == 206 ? 3 : 10);
        EXPECT_EQ(response.headers.value("ETag"), tag);
    }
    // A date resumes only a file unchanged since the second before it.
    facts.modifiedSecs = 1577836800; // Wed, 01 Jan 2020 00:00:00 GMT
    // modifiedSecs counts seconds and changedNs nanoseconds, so the rows scale the first before
    // comparing.
    const qint64 second = 1000000000LL;
    // The first row changes one nanosecond before the modified second begins, and holds. A change
    // within that second could have followed a download carrying the same date, and one 90 seconds
    // later means the content may have changed with its time put back. In the last row the change
    // is early enough, but the date is one second off and must match exactly.
    struct Case {
        QString ifRange;
        qint64 changedNs;
        bool holds;
    } cases[] = {
        {QStringLiteral("Wed, 01 Jan 2020 00:00:00 GMT"), (facts.modifiedSecs - 1) * second + 999999999, true},
        {QStringLiteral("Wed, 01 Jan 2020 00:00:00 GMT"), facts.modifiedSecs * second, false},         // within its second
        {QStringLiteral("Wed, 01 Jan 2020 00:00:00 GMT"), (facts.modifiedSecs + 90) * second, false}, // its time kept
        {QStringLiteral("Wed, 01 Jan 2020 00:00:01 GMT"), (facts.modifiedSecs - 5) * second, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ifRange.toStdString() + " changed at " + std::to_string(c.changedNs));
        // A file's change time cannot be set at will on disk, so the condition is tried directly
        // on altered facts instead of through fileResponse.
        FileFacts asked = facts;
        asked.changedNs = c.changedNs;
        HttpRequest r = request("GET", "bytes=2-4");
        r.headers.insert(QStringLiteral("if-range"), c.ifRange);
        EXPECT_EQ(rangeConditionHolds(r, conditionSubjectOf(asked)), c.holds);
    }
    HttpRequest current = request("GET");
    // If-None-Match takes a list and compares weakly: the second entry matches in spite of its W/,
    // where the same weak tag under If-Range did not.
    current.headers.insert(QStringLiteral("if-none-match"), QStringLiteral("\"x\", W/") + tag);
    const HttpResponse unchanged = fileResponse(current, ten_, QStringLiteral("x/y"), false);
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.headers.value("ETag"), tag);
}

TEST_F(FileResponseTest, HeadEmptyFilesAndMissingFiles)
{
    // HEAD reports the length a GET would have but carries no path, so the sender does not go on
    // to stream the file.
    const HttpResponse head = fileResponse(request("HEAD"), ten_, QStringLiteral("x/y"), false);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.value("Content-Length"), "10");
    EXPECT_TRUE(head.filePath.isEmpty());
    // The written head must keep the stated 10 and not derive a length of 0 from the empty body.
    EXPECT_TRUE(head.toBytes().contains("\r\nContent-Length: 10\r\n"));

    const QString empty = dir_.filePath(QStringLiteral("empty.txt"));
    ASSERT_TRUE(writeFileBytes(empty, QByteArray()));
    // A file of no bytes leaves nothing to stream, so the path is left out and the head alone is
    // the complete answer.
    const HttpResponse zero = fileResponse(request("GET"), empty, QStringLiteral("text/plain"), false);
    EXPECT_EQ(zero.status, 200);
    EXPECT_EQ(zero.headers.value("Content-Length"), "0");
    EXPECT_TRUE(zero.filePath.isEmpty());
    const HttpResponse zeroRange = fileResponse(request("GET", "bytes=0-"), empty, QStringLiteral("text/plain"), false);
    EXPECT_EQ(zeroRange.status, 416);
    EXPECT_EQ(zeroRange.headers.value("Content-Range"), "bytes */0");

    EXPECT_EQ(fileResponse(request("GET"), dir_.filePath("missing"), QStringLiteral("x/y"), false).status, 404);
    // A folder exists but is no file to send, so it gets the same 404 as a missing name.
    const HttpResponse folder = fileResponse(request("GET"), dir_.path(), QStringLiteral("x/y"), false);
    EXPECT_EQ(folder.status, 404);
    EXPECT_EQ(folder.body, "{\"error\":\"not_found\",\"ok\":false}");
}

// The stored name comes out whole in filename*, and as near as ASCII allows in filename.
TEST_F(FileResponseTest, TheDownloadNameIsTheStoredName)
{
    // path may be a full path; only its last part goes into the header.
    struct Case {
        const char* path;
        const char* expected;
    };
    // In filename a quote or backslash gets a backslash before it, and each control or non-ASCII
    // character becomes one underscore, the emoji too although it takes two UTF-16 units. In
    // filename* the UTF-8 bytes are percent-encoded, and a percent sign already in the name
    // becomes %25, so per%41cent is not read back as perAcent. Line breaks survive in neither
    // form, since they would end the header early.
    const Case cases[] = {
        {"/a/b/plain.txt", "attachment; filename=\"plain.txt\"; filename*=UTF-8''plain.txt"},
        {"q\"uote.txt", "attachment; filename=\"q\\\"uote.txt\"; filename*=UTF-8''q%22uote.txt"},
        {"per%41cent.txt", "attachment; filename=\"per%41cent.txt\"; filename*=UTF-8''per%2541cent.txt"},
        {"back\\slash.txt", "attachment; filename=\"back\\\\slash.txt\"; filename*=UTF-8''back%5Cslash.txt"},
        {"say hi 中.txt", "attachment; filename=\"say hi _.txt\"; filename*=UTF-8''say%20hi%20%E4%B8%AD.txt"},
        {"line\r\nbreak\t.txt", "attachment; filename=\"line__break_.txt\"; filename*=UTF-8''line%0D%0Abreak%09.txt"},
        {"😀;x=y,z.txt", "attachment; filename=\"_;x=y,z.txt\"; filename*=UTF-8''%F0%9F%98%80%3Bx%3Dy%2Cz.txt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(contentDisposition(QStringLiteral("attachment"), QString::fromUtf8(c.path)), QString::fromUtf8(c.expected)) << c.path;
    // A name that is not UTF-8 arrives with its stray byte kept as U+DCE9: shown as U+FFFD.
    EXPECT_EQ(contentDisposition(QStringLiteral("inline"), QStringLiteral("caf") + QChar(0xDCE9) + QStringLiteral(".txt")),
              QStringLiteral("inline; filename=\"caf_.txt\"; filename*=UTF-8''caf%EF%BF%BD.txt"));

    // Takes a name with quotes, a line break and a non-ASCII character through a real file, to
    // show that fileResponse uses the same encoding for its header.
    const QString odd = dir_.filePath(QStringLiteral("say \"hi\"\r\n 中.txt"));
    ASSERT_TRUE(writeFileBytes(odd, "x"));
    const HttpResponse response = fileResponse(request("GET"), odd, QStringLiteral("text/plain"), false);
    EXPECT_EQ(response.headers.value("Content-Disposition"), contentDisposition(QStringLiteral("inline"), odd));
}

// A listening socket whose one accepted connection is handed to a test body.
class SenderFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(listener_.listen(QHostAddress::LocalHost, 0));
    }

    // Client and server share the test's thread, so the wait has to run the event loop for the
    // connection to arrive. With none pending the result is null, which callers check before use.
    // The listener owns the returned socket.
    QTcpSocket* accept(httptest::Client& client)
    {
        EXPECT_TRUE(client.connectTo(listener_.serverPort()));
        EXPECT_TRUE(QTest::qWaitFor([this] { return listener_.hasPendingConnections(); }, httptest::kWaitMs));
        return listener_.nextPendingConnection();
    }

    // The same over TLS; the handshake is complete when the socket is returned.
    QTcpSocket* acceptTls(httptest::Client& client)
    {
        // Set up on first use, so only tests that need TLS pay for making a certificate; later
        // calls reuse the listener.
        if (!tlsListener_.isListening()) {
            const QSslConfiguration tls = httptest::makeTlsConfiguration(dir_.path());
            EXPECT_FALSE(tls.localCertificate().isNull());
            tlsListener_.setTlsEnabled(true);
            tlsListener_.setSslConfiguration(tls);
            EXPECT_TRUE(tlsListener_.listen(QHostAddress::LocalHost, 0));
        }
        EXPECT_TRUE(client.connectTo(tlsListener_.serverPort()));
        EXPECT_TRUE(QTest::qWaitFor([this] { return tlsListener_.hasPendingConnections(); }, httptest::kWaitMs));
        return tlsListener_.nextPendingConnection();
    }

    QTemporaryDir dir_;
    QTcpServer listener_;
    SslTcpServer tlsListener_;
};

TEST_F(SenderFixture, SlowReaderNeverHasMoreThanABoundQueued)
{
    const QString path = dir_.filePath(QStringLiteral("three.bin"));
    // Well over the bound checked at the end: 3145728 bytes against 1310720, so a sender that
    // queued the whole file at once would be caught.
    QByteArray content(3 * 1048576, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + i / 4099);
    ASSERT_TRUE(writeFileBytes(path, content));

    httptest::Client client;
    // A small read buffer stops the client from taking bytes off the kernel, so the connection
    // fills up and the pressure reaches the sender.
    client.socket()->setReadBufferSize(16384);
    // Removes the client helper's own reading, which would otherwise drain the socket and take
    // bytes this test has to collect itself.
    QObject::disconnect(client.socket(), &QIODevice::readyRead, nullptr, nullptr);
    QTcpSocket* server = accept(client);
    ASSERT_NE(server, nullptr);
    // Keeps the kernel from absorbing much of the file, so that the sender really has to wait for
    // the reader.
    server->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 65536);

    HttpRequest get;
    get.method = QStringLiteral("GET");
    qint64 maxQueued = 0;
    // The queue is sampled after each write as well as after the send call and in each poll below,
    // so that a short peak between two polls is not missed.
    QObject::connect(server, &QIODevice::bytesWritten, [&] { maxQueued = qMax(maxQueued, server->bytesToWrite()); });
    sendResponseAndClose(server, fileResponse(get, path, QStringLiteral("application/octet-stream"), false));
    maxQueued = qMax(maxQueued, server->bytesToWrite());

    QByteArray received;
    const bool drained = QTest::qWaitFor(
        [&] {
            received += client.socket()->read(8192); // a slow reader
            maxQueued = qMax(maxQueued, server->bytesToWrite());
            // The server's close alone is not the end: bytes may still lie in the client's buffer,
            // so both conditions must hold.
            return client.socket()->state() == QAbstractSocket::UnconnectedState && client.socket()->bytesAvailable() == 0;
        },
        60000);
    EXPECT_TRUE(drained);
    received += client.socket()->readAll();
    httptest::Reply reply;
    ASSERT_TRUE(httptest::takeReply(received, &reply));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_TRUE(reply.body == content);
    // On a plain connection the kernel copies the file itself: nothing of it waits in memory.
    EXPECT_LE(maxQueued, 1048576 + 262144);
}

TEST_F(SenderFixture, OpenFailureAnswers500AndNeverContinues)
{
    httptest::Client client;
    QTcpSocket* server = accept(client);
    ASSERT_NE(server, nullptr);
    // Built by hand as a 200 naming a file that does not exist. The file has to be opened before
    // the head goes out, for only then can the status still become 500.
    HttpResponse response = rawResponse(200, QByteArray(), QStringLiteral("text/plain"));
    response.filePath = dir_.filePath(QStringLiteral("gone"));
    // Asks for the connection to stay open, so that the close seen below is due to the failure and
    // not to the request.
    response.keepAlive = true;
    bool continued = false;
    sendResponseAndClose(server, response, [&](QTcpSocket*) { continued = true; });
    httptest::Reply reply;
    ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "Read failed");
    EXPECT_TRUE(client.waitClosed());
    EXPECT_FALSE(continued);
}

TEST_F(SenderFixture, KeptAliveFileBodyCallsTheContinuationInsteadOfClosing)
{
    const QString path = dir_.filePath(QStringLiteral("f.txt"));
    ASSERT_TRUE(writeFileBytes(path, "hello"));
    httptest::Client client;
    QTcpSocket* server = accept(client);
    ASSERT_NE(server, nullptr);
    HttpRequest get;
    get.method = QStringLiteral("GET");
    HttpResponse response = fileResponse(get, path, QStringLiteral("text/plain"), false);
    response.keepAlive = true;
    QTcpSocket* continuedWith = nullptr;
    // The continuation takes the place of the close: it is handed the same socket once the body is
    // out, ready for a next request.
    sendResponseAndClose(server, response, [&](QTcpSocket* socket) { continuedWith = socket; });
    httptest::Reply reply;
    ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(reply.body, "hello");
    EXPECT_EQ(reply.header("connection"), "keep-alive");
    // The client may have read the full answer before the sender reports that it is done, so the
    // callback is waited for instead of checked at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return continuedWith == server; }, httptest::kWaitMs));
    EXPECT_FALSE(client.receivesWithin(100));
    EXPECT_TRUE(client.isOpen());
}

TEST_F(SenderFixture, BodyEndingShortOfItsLengthClosesTheConnection)
{
    const QString path = dir_.filePath(QStringLiteral("shrinks.bin"));
    ASSERT_TRUE(writeFileBytes(path, QByteArray(100000, 'a')));
    HttpRequest get;
    get.method = QStringLiteral("GET");
    // Length and head are fixed here at 100000 bytes; the sender does not get to correct them when
    // it later finds fewer.
    HttpResponse response = fileResponse(get, path, QStringLiteral("application/octet-stream"), false);
    response.keepAlive = true;
    ASSERT_TRUE(QFile::resize(path, 1000)); // shrinks between the answer's head and its body

    httptest::Client client;
    QTcpSocket* server = accept(client);
    ASSERT_NE(server, nullptr);
    bool continued = false;
    sendResponseAndClose(server, response, [&](QTcpSocket*) { continued = true; });
    // The head has promised 100000 bytes and cannot be taken back. On a kept connection the client
    // would count the next answer as the rest of this body, so closing is the only way to say that
    // it ended early.
    EXPECT_TRUE(client.waitClosed());
    EXPECT_FALSE(continued);
    const QByteArray& bytes = client.received();
    EXPECT_TRUE(bytes.contains("Content-Length: 100000\r\n"));
    // The bytes that did exist arrive, with no padding and no error text after them.
    EXPECT_TRUE(bytes.endsWith("\r\n\r\n" + QByteArray(1000, 'a')));
}

TEST_F(SenderFixture, BodyShrinkingWhileItIsPumpedClosesTheConnection)
{
    const QString path = dir_.filePath(QStringLiteral("large.bin"));
    QByteArray content(32 * 1048576, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i % 253);
    ASSERT_TRUE(writeFileBytes(path, content));
    HttpRequest get;
    get.method = QStringLiteral("GET");
    // Built once and sent in both passes, so its length stays at 33554432 whatever happens to the
    // file.
    HttpResponse response = fileResponse(get, path, QStringLiteral("application/octet-stream"), false);
    response.keepAlive = true;

    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "tls" : "plain");
        // The pass before has cut the file to 12 MiB, so it is brought back to its full length to
        // match the response again.
        ASSERT_TRUE(writeFileBytes(path, content));
        httptest::Client client(secure);
        // Holds the client back, so that most of the file is still unsent when it is cut below.
        client.socket()->setReadBufferSize(16384);
        QTcpSocket* server = secure ? acceptTls(client) : accept(client);
        ASSERT_NE(server, nullptr);
        server->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 65536);
        bool continued = false;
        sendResponseAndClose(server, response, [&](QTcpSocket*) { continued = true; });
        // What left before the cut is far less than what is kept; the rest is read as the socket drains.
        const qint64 kept = 12 * 1048576;
        // No event loop runs between the start of the send and this cut, so the sender finds the
        // shorter file only when it goes on.
        ASSERT_TRUE(QFile::resize(path, kept));
        // Zero means no limit: the client now takes whatever comes and the sender can run on into
        // the missing part.
        client.socket()->setReadBufferSize(0);

        EXPECT_TRUE(client.waitClosed(30000));
        EXPECT_FALSE(continued);
        const QByteArray& bytes = client.received();
        const int headEnd = bytes.indexOf("\r\n\r\n");
        ASSERT_GT(headEnd, 0);
        EXPECT_TRUE(bytes.left(headEnd).contains("Content-Length: 33554432"));
        // Everything up to the cut must arrive, in order, and nothing beyond it, before the
        // connection closes.
        EXPECT_TRUE(bytes.mid(headEnd + 4) == content.left(int(kept)));
    }
}

// Over TLS the bytes leave the socket's own count once encrypted; what waits encrypted in the
// TCP socket beneath must hold the sender back just the same.
TEST(TlsSender, ReaderThatReadsNothingHasABoundQueuedAndThenGetsEverything)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QSslConfiguration tls = httptest::makeTlsConfiguration(dir.path());
    ASSERT_FALSE(tls.localCertificate().isNull());
    SslTcpServer listener;
    listener.setTlsEnabled(true);
    listener.setSslConfiguration(tls);
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));

    const QString path = dir.filePath(QStringLiteral("big.bin"));
    QByteArray content(32 * 1048576, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i * 13 + i / 8191);
    ASSERT_TRUE(writeFileBytes(path, content));

    httptest::Client client(true);
    client.socket()->setReadBufferSize(16384);
    // As in the plain test, the helper must not read on its own; here the client is to take
    // nothing until the limit is lifted.
    QObject::disconnect(client.socket(), &QIODevice::readyRead, nullptr, nullptr);
    ASSERT_TRUE(client.connectTo(listener.serverPort()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener.hasPendingConnections(); }, httptest::kWaitMs));
    QTcpSocket* server = listener.nextPendingConnection();
    ASSERT_NE(server, nullptr);

    HttpRequest get;
    get.method = QStringLiteral("GET");
    sendResponseAndClose(server, fileResponse(get, path, QStringLiteral("application/octet-stream"), false));
    // queuedBytes is used in place of bytesToWrite, which for a TLS socket leaves out what is
    // already encrypted and would make the queue look empty.
    qint64 maxQueued = queuedBytes(server);
    // Waits in short steps that run the event loop, so a sender that kept pumping would have a
    // hundred chances to go over the bound of 1327104 bytes.
    for (int i = 0; i < 100; ++i) { // the reader takes nothing for a second
        QTest::qWait(10);
        maxQueued = qMax(maxQueued, queuedBytes(server));
    }
    EXPECT_LE(maxQueued, 1048576 + 262144 + 16384) << "at most the plain-HTTP amount waits";
    // Guards the check above: a count that stayed at zero would satisfy any upper bound without
    // measuring a thing.
    EXPECT_GT(maxQueued, 0);

    // Lifts the limit so that the held-back sender has to notice the drain and resume by itself.
    client.socket()->setReadBufferSize(0);
    QByteArray received;
    const bool drained = QTest::qWaitFor(
        [&] {
            received += client.socket()->readAll();
            // The bound must hold while sending resumes as well, when a sender could refill faster
            // than the reader takes.
            maxQueued = qMax(maxQueued, queuedBytes(server));
            return client.socket()->state() == QAbstractSocket::UnconnectedState && client.socket()->bytesAvailable() == 0;
        },
        60000);
    EXPECT_TRUE(drained);
    received += client.socket()->readAll();
    httptest::Reply reply;
    // Comparing the full 32 MiB shows that the pauses neither lost, repeated nor reordered a
    // piece.
    ASSERT_TRUE(httptest::takeReply(received, &reply));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body == content) << "sending resumes as the encrypted bytes go out";
    EXPECT_LE(maxQueued, 1048576 + 262144 + 16384);
}

} // namespace
