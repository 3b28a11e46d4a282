// The own HTTPS client against a scripted loopback HTTPS server whose certificate comes from a
// test CA in the simulated Root store.
#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

#include "net_test_support.h"
#include "stand_ins.h"
#include "server/net/https_client.h"
#include "server/net/https_exchange.h"
#include "server/net/proxy_tunnel.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/qt_gtest_print.h"

using standin::HttpsStandIn;
using standin::TlsConnection;

namespace {

const QString kAgent = QStringLiteral("KOVA-Test/1");
constexpr int kTimeoutMs = 20000;

// Fixture for the client's tests: serve() starts a server with a fixed answer, url() gives its
// address, and the test compares the HttpResult with what the server recorded. The server must
// stay alive until the client call returns.
class HttpsClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(trust_.ok());
        // The cache outlives a single test, so it is emptied to keep one test's entries from
        // steering the next test's connections.
        clearProxyCacheForTests();
    }

    // A server that answers every request with `bytes`, then (when asked) holds the line.
    std::unique_ptr<HttpsStandIn> serve(const QByteArray& bytes, bool stallAfter = false, const char* address = "127.0.0.1")
    {
        // The handler runs after serve() has returned, so it holds its own copies of the bytes and
        // the flag.
        return std::make_unique<HttpsStandIn>(
            trust_.certPath(), trust_.keyPath(),
            [bytes, stallAfter](TlsConnection& connection, const QByteArray&) {
                connection.send(bytes);
                if (stallAfter)
                    connection.stall(60000);
            },
            address);
    }

    QUrl url(quint16 port, const QString& path = QStringLiteral("/m.json")) const
    {
        return QUrl(QStringLiteral("https://localhost:%1%2").arg(port).arg(path));
    }

    nettest::TrustedCa trust_;
};

// The status and ok are expected separately: a 200 head followed by an unreadable body still
// reports 200, but with ok false and an empty body.
struct AnswerCase {
    const char* name;
    QByteArray answer;
    bool stallAfter; // a client that waited for the close would run into its read time-out
    bool ok;
    int status;
    QByteArray body;
    const char* error;
};

TEST_F(HttpsClientTest, AnswersAreReadAsTheirHeadsSay)
{
    // Chunked coding wins over Content-Length, even over an invalid one. With a length, reading
    // stops there: of 15 bytes sent under a length of 10, ten are kept. A sign makes a length
    // invalid, "+3" included. Chunk extensions are ignored, so chunks of 4 and 5 bytes give
    // "Wikipedia", and a body cut short is dropped rather than returned in part. With neither
    // header the close ends the body, so that row must not stall. A 404 keeps its body; a redirect
    // without a target does not.
    const AnswerCase cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, true, 200, "hello", ""},
        {"longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789ABCDE", true, true, 200, "0123456789", ""},
        {"length no number", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nxyz", true, false, 200, "",
         "Content-Length 无效"},
        {"length negative", "HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\nxyz", true, false, 200, "",
         "Content-Length 无效"},
        {"length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nxyz", true, false, 200, "",
         "Content-Length 无效"},
        {"bad length beside chunked", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\nok\r\n0\r\n\r\n", true, true, 200, "ok", ""},
        {"chunked after gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\n\r\n",
         true, true, 200, "Wikipedia", ""},
        {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n", false, false, 200, "",
         "Connection closed"},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nWiki\r\n", false, false, 200, "", "分块编码无效"},
        {"until close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", false, true, 200, "all of it", ""},
        {"no reason text", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false, true, 200, "ok", ""},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", false, false, 404, "nope", "HTTP 404"},
        {"redirect without location", "HTTP/1.1 302 Found\r\nContent-Length: 3\r\n\r\nabc", false, false, 302, "", "HTTP 302"},
        {"closed before head", "HTTP/1.1 200 OK\r\n", false, false, 0, "", "Connection closed"},
    };
    for (const AnswerCase& c : cases) {
        // Each row gets its own server, so a connection still stalled from one row cannot hold up
        // the next.
        auto server = serve(c.answer, c.stallAfter);
        const HttpResult result = httpsGetSimple(url(server->port()), kAgent, kTimeoutMs);
        EXPECT_EQ(result.ok, c.ok) << c.name << ": " << result.error.toStdString();
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.body, c.body) << c.name;
        EXPECT_EQ(result.error, QString::fromUtf8(c.error)) << c.name;
    }
}

TEST_F(HttpsClientTest, RequestsAreWrittenByteForByte)
{
    auto server = serve("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    // The extra header has to bring its own line end, as it is placed between the other headers as
    // it stands. The "%20" must reach the server still encoded.
    const HttpResult posted = httpsPostJson(url(server->port(), QStringLiteral("/api/x?y=1%202")), "{\"a\":1}", kAgent,
                                            "X-One: 1\r\n", kTimeoutMs);
    EXPECT_TRUE(posted.ok) << posted.error.toStdString();
    EXPECT_EQ(posted.status, 201);
    // The whole request is compared, so header order, spacing and the body length of 7 for {"a":1}
    // are all fixed by this text. A non-default port belongs in the Host header.
    const QByteArray expected = "POST /api/x?y=1%202 HTTP/1.1\r\nHost: localhost:" + QByteArray::number(server->port())
                                + "\r\nUser-Agent: KOVA-Test/1\r\nAccept: */*\r\nX-One: 1\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}";
    ASSERT_EQ(server->requests().size(), 1);
    EXPECT_EQ(server->requests().first(), expected);
    EXPECT_EQ(server->lastSni(), QByteArray("localhost"));

    // An address without a path must still ask for "/", since an empty target would make the
    // request line invalid.
    const HttpResult got = httpsGetSimple(url(server->port(), QString()), kAgent, kTimeoutMs);
    EXPECT_TRUE(got.ok);
    EXPECT_TRUE(server->requests().last().startsWith("GET / HTTP/1.1\r\n")) << server->requests().last().toStdString();
    EXPECT_FALSE(server->requests().last().contains("Content-Length"));
}

TEST_F(HttpsClientTest, AnIpv6LiteralIsBracketedInTheHostHeaderAndSendsNoServerName)
{
    auto server = serve("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6", false, "::1");
    const QUrl target(QStringLiteral("https://[::1]:%1/v6").arg(server->port()));
    const HttpResult result = httpsGetSimple(target, kAgent, kTimeoutMs);
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    ASSERT_EQ(server->requests().size(), 1);
    // Without the brackets the colons of the address could not be told from the one before the
    // port.
    EXPECT_TRUE(server->requests().first().contains("\r\nHost: [::1]:" + QByteArray::number(server->port()) + "\r\n"))
        << server->requests().first().toStdString();
    // TLS server names are for DNS names only, so an address literal must send none.
    EXPECT_TRUE(server->lastSni().isEmpty());
}

TEST_F(HttpsClientTest, RedirectsAreFollowedFiveTimesOverHttpsOnly)
{
    // Every answer sends the client to the next number; the sixth answer is one too many.
    HttpsStandIn chain(trust_.certPath(), trust_.keyPath(), [](TlsConnection& connection, const QByteArray& request) {
        // In "GET /0 HTTP/1.1" the digit is at index 5. Request /0 is sent on to /1, and so forth.
        const int n = request.mid(5, 1).toInt();
        connection.send("HTTP/1.1 302 Found\r\nLocation: /" + QByteArray::number(n + 1) + "\r\nContent-Length: 0\r\n\r\n");
    });
    const HttpResult tooMany = httpsGetSimple(url(chain.port(), QStringLiteral("/0")), kAgent, kTimeoutMs);
    // The first request and five followed redirects make six, /0 to /5; the answer to /5 is not
    // followed any more.
    EXPECT_EQ(chain.requests().size(), 6);
    EXPECT_EQ(tooMany.error, QStringLiteral("更新地址重定向次数过多"));
    // The client's own refusal carries no status, so the last 302 is not passed on as if it were
    // the result.
    EXPECT_EQ(tooMany.status, 0);

    // A redirect must not lead from https down to http; the client stops before it connects to the
    // new address.
    auto plain = serve("HTTP/1.1 301 Moved\r\nLocation: http://localhost/x\r\n\r\n");
    const HttpResult insecure = httpsGetSimple(url(plain->port()), kAgent, kTimeoutMs);
    EXPECT_EQ(insecure.error, QStringLiteral("更新地址需要 https"));
    EXPECT_EQ(insecure.status, 0);

    auto target = serve("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlast");
    auto hop = serve("HTTP/1.1 307 Temporary\r\nLocation: https://localhost:" + QByteArray::number(target->port())
                     + "/final\r\n\r\n");
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("setup.bin"));
    // The hop leads to another port through an absolute address. With a target file the body goes
    // to disk and stays empty in the result.
    const HttpResult followed = httpsGet(url(hop->port()), file, kAgent, kTimeoutMs);
    EXPECT_TRUE(followed.ok) << followed.error.toStdString();
    EXPECT_TRUE(followed.body.isEmpty());
    EXPECT_EQ(certtest::readText(file), QByteArray("last"));
}

TEST_F(HttpsClientTest, DownloadsWriteOnlySuccessfulBodiesAndStopWhenCancelled)
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("setup.bin"));
    // The old content shows whether a download touched the file: it must survive the 404, whose
    // body is returned in memory instead.
    ASSERT_TRUE(certtest::writeText(file, "old"));
    auto missing = serve("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope");
    const HttpResult notFound = httpsGet(url(missing->port()), file, kAgent, kTimeoutMs);
    EXPECT_EQ(notFound.error, QStringLiteral("HTTP 404"));
    EXPECT_EQ(notFound.body, QByteArray("nope"));
    EXPECT_EQ(certtest::readText(file), QByteArray("old"));

    // The server sends part of the body and holds the line; the flag goes up at the first progress.
    auto partial = serve("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789", true);
    std::atomic_bool cancel{false};
    QList<QPair<qint64, qint64>> progress;
    // The callback raises the flag during the transfer. The server then holds the line for a
    // minute, so returning with the cancel text shows that the flag ended the wait.
    const HttpResult cancelled = httpsGet(url(partial->port()), file, kAgent, kTimeoutMs, &cancel, [&](qint64 got, qint64 total) {
        progress << qMakePair(got, total);
        cancel = true;
    });
    EXPECT_EQ(cancelled.error, QStringLiteral("已取消下载"));
    // The head had been read before the cancel, so its status is kept.
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_EQ(progress.value(0), qMakePair(qint64(10), qint64(1000)));
    // The old text is gone and the ten bytes received so far remain; a caller that cancels is left
    // with a partial file.
    EXPECT_EQ(certtest::readText(file), QByteArray("0123456789"));

    const HttpResult unwritable = httpsGet(url(missing->port()), folder.filePath(QStringLiteral("no/such/dir/f")), kAgent, kTimeoutMs);
    EXPECT_EQ(unwritable.error, QStringLiteral("HTTP 404")); // a non-2xx answer never opens the file
}

TEST_F(HttpsClientTest, ConnectionFailuresGiveTheUserTexts)
{
    // Nothing listens on this port, so the system refuses the connection at once and the text can
    // be compared in full.
    const quint16 closedPort = quint16(testports::freeTcpPort());
    const HttpResult refused =
        httpsGetSimple(QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(closedPort)), kAgent, kTimeoutMs);
    EXPECT_EQ(refused.error, QStringLiteral("无法连接 127.0.0.1:%1（连接被拒绝）").arg(closedPort));

    // The ".invalid" domain is reserved and never resolves. Only the start of the text is
    // compared, as the reason in brackets depends on the system.
    const HttpResult unresolved = httpsGetSimple(QUrl(QStringLiteral("https://no-such-host.invalid/")), kAgent, kTimeoutMs);
    EXPECT_TRUE(unresolved.error.startsWith(QStringLiteral("无法解析 no-such-host.invalid（"))) << unresolved.error.toStdString();

    // Both calls turn down plain http, but with different texts: the download speaks of the update
    // address, the post just of the address.
    EXPECT_EQ(httpsGetSimple(QUrl(QStringLiteral("http://localhost/")), kAgent, kTimeoutMs).error,
              QStringLiteral("更新地址需要 https"));
    EXPECT_EQ(httpsPostJson(QUrl(QStringLiteral("http://localhost/")), "{}", kAgent, QByteArray(), kTimeoutMs).error,
              QStringLiteral("地址需要 https"));

    // The head runs past a million bytes and never ends, while the server holds the line. The
    // client must give up because of the size; waiting would end in the read time-out text
    // instead.
    auto hugeHead = serve("HTTP/1.1 200 OK\r\nX-Pad: " + QByteArray(1100000, 'a'), true);
    EXPECT_EQ(httpsGetSimple(url(hugeHead->port()), kAgent, kTimeoutMs).error, QStringLiteral("Connection closed"));
}

TEST_F(HttpsClientTest, AnUntrustedServerIsRefusedAfterTheHandshake)
{
    // The leaf carries the right name, localhost, so the only thing wrong with it is an issuer
    // that is not in the simulated Root store.
    certtest::TestCa stranger(trust_.data().dataPath(QStringLiteral("stranger")), QStringLiteral("Stranger CA"));
    ASSERT_TRUE(stranger.issue(QStringLiteral("leaf"), QStringLiteral("/CN=localhost"), QStringLiteral("DNS:localhost")));
    HttpsStandIn server(stranger.leafCert(QStringLiteral("leaf")), stranger.leafKey(QStringLiteral("leaf")),
                        [](TlsConnection& connection, const QByteArray&) { connection.send("HTTP/1.1 200 OK\r\n\r\n"); });
    LogCapture log;
    const HttpResult result = httpsGetSimple(url(server.port()), kAgent, kTimeoutMs);
    EXPECT_FALSE(result.ok);
    // The server would have answered 200, so a status of 0 shows that no answer was taken from it.
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.error.startsWith(QStringLiteral("证书校验失败："))) << result.error.toStdString();
    // The log line repeats the user's error text after the host name, so both can be matched to
    // each other.
    EXPECT_TRUE(log.text().contains(QStringLiteral("[WARN] HTTPS localhost: ") + result.error));
}

TEST_F(HttpsClientTest, TimeLimitsFollowTheCallersBudget)
{
    // The connect limit is the budget held between 3000 and 15000 ms: 1000 becomes 3000, 5000
    // stays, 60000 becomes 15000. The handshake gets at least 20000 ms and grows with a larger
    // budget. Reads get one try per second of budget, but never fewer than 20.
    const struct {
        int budget;
        int connect, handshake, tries;
    } cases[] = {{20000, 15000, 20000, 20}, {60000, 15000, 60000, 60}, {1000, 3000, 20000, 20}, {5000, 5000, 20000, 20}};
    for (const auto& c : cases) {
        const ExchangeTimeouts limits = exchangeTimeouts(c.budget);
        EXPECT_EQ(limits.connectMs, c.connect) << c.budget;
        EXPECT_EQ(limits.handshakeMs, c.handshake) << c.budget;
        EXPECT_EQ(limits.readTries, c.tries) << c.budget;
    }
}

TEST_F(HttpsClientTest, ASilentServerEndsTheReadAfterTwentyOneSecondWaits)
{
    // The handshake succeeds and then nothing is sent. The stall of 60 seconds outlasts the 20
    // read tries, so the client's own limit ends the call, and this test takes about that long.
    auto silent = serve(QByteArray(), true);
    const HttpResult result = httpsGetSimple(url(silent->port()), kAgent, kTimeoutMs);
    EXPECT_EQ(result.error, QStringLiteral("读取超时"));
    EXPECT_EQ(result.status, 0);
}

} // namespace
