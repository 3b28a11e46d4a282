// The HTTP server over real sockets: keep-alive, limits, the LAN-only listener, deferred jobs,
// file bodies, gzip, idle reaping and TLS.
#include "common/paths.h"
#include "server/http/file_response.h"
#include "server/http/http_server.h"
#include "server/http/private_network.h"
#include "server/http/response_factories.h"
#include "server/http/front_end_server.h"
#include "server/http/http_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <thread>
#include <cerrno>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

namespace {

using httptest::Client;
using httptest::get;
using httptest::keepAliveGet;
using httptest::Reply;

// Tallies shared by the test, the API handler and the pool jobs. The fields are atomic because
// jobs count on pool threads while the test reads them on its own. The struct is held through a
// shared_ptr, and jobs take a copy of it, so a job may still count after its client, or even the
// handler that started it, has gone.
struct Counters {
    std::atomic<int> echo{0};
    std::atomic<int> slowStarted{0};
    std::atomic<int> slowFinished{0};
    std::atomic<int> other{0};
    std::atomic<int> holding{0};    // server-pool jobs running right now
    std::atomic<int> maxHolding{0}; // the most that ever ran at once
    // Lets the held jobs finish. Nothing in these tests sets it back to false, so after the first
    // release a job that calls waitFor returns at once.
    std::atomic<bool> release{false};
};

// Waits (bounded) until `flag` is set.
void waitFor(const std::atomic<bool>& flag)
{
    // 2000 rounds of 5 ms make a limit of about ten seconds. The caller isn't told whether the
    // flag came or the time ran out, so a test that depends on jobs being held must finish that
    // part within the limit.
    for (int i = 0; i < 2000 && !flag; ++i)
        QThread::msleep(5);
}

// A body that is no JSON object gives an empty object, and a missing field then reads as an empty
// string, 0 or false. A wrong answer thus shows up as a failed comparison in the test, not as a
// crash.
QJsonObject bodyOf(const Reply& reply) { return QJsonDocument::fromJson(reply.body).object(); }

// The API as the tests see it: a handful of routes that exercise every road of the server.
class TestApi : public ApiHandler {
public:
    // Both arguments outlive the handler's own use: the counters are shared with the fixture, so
    // counts run on when makeServer puts a new server in place, and the folder is copied, so it
    // has to be set before the handler is made.
    TestApi(std::shared_ptr<Counters> counters, QString files) : counters_(std::move(counters)), files_(std::move(files)) {}

    // "/api/private" wants a token that starts with "good" (the token names the account),
    // "/api/open" wants none; the rest keep the usual rules.
    Caller judgeHead(const HttpRequest& head, HttpResponse* refusal, QString* account) override
    {
        // The order of the checks matters little here since the paths exclude each other, but the
        // result does: a body on a route open to anybody is held to a much smaller size than an
        // account's, as TheHeadDecidesWhatItsBodyMayCost shows with 65537 bytes.
        if (head.path == QLatin1String("/api/open"))
            return Caller::Anybody;
        // Routes other than the two special ones pass as an account holder's without a look at the
        // token, and `account` stays as the caller left it. This is what lets tests post large
        // bodies to /api/echo and /api/size without signing in.
        if (head.path != QLatin1String("/api/private"))
            return Caller::AccountHolder;
        // The whole token becomes the account name, so "good-a" and "good-b" are two accounts with
        // separate shares of memory and places, while two connections with "good-a" draw on the
        // same share. A missing token is an empty string, doesn't start with "good" and falls
        // through to the 401.
        if (head.bearerToken().startsWith(QLatin1String("good"))) {
            *account = head.bearerToken();
            return Caller::AccountHolder;
        }
        *refusal = jsonError(401, QStringLiteral("unauthorized"));
        // The refusal has to be filled in before this value is returned, as it is the answer the
        // client gets in place of the one from handle().
        return Caller::Refused;
    }

    // Picks the route by exact path; the query is separate and comes in through `items`. Quick
    // routes answer in place. The others return a deferred response whose job runs on a pool
    // thread, so those lambdas capture copies or shared pointers and neither `this` nor the
    // request, which may be gone by then.
    HttpResponse handle(const HttpRequest& request) override
    {
        const QMap<QString, QString> items = request.queryItems();
        if (request.path == QLatin1String("/api/echo")) {
            // Counted before the answer is built, so the tally tells how many requests really
            // reached the handler. The tests on smuggled and malformed requests rest on it: a
            // request that ran unseen would still raise it.
            ++counters_->echo;
            return jsonResponse(200, QJsonObject{{"method", request.method},
                                                 {"path", request.path},
                                                 {"query", request.query},
                                                 {"body", QString::fromUtf8(request.body)},
                                                 {"client", request.clientAddress.toString()},
                                                 {"token", request.bearerToken()}});
        }
        if (request.path == QLatin1String("/api/slow")) {
            // Without "ms" the job sleeps 300 ms. Text that is no number reads as 0 and makes it
            // finish at once.
            const int ms = items.value("ms", "300").toInt();
            auto counters = counters_;
            // Raised here, before the job is handed over, while slowFinished goes up inside the
            // job after its sleep. Between the two a test knows that an answer is pending, and
            // uses that moment to send more or to hang up.
            ++counters->slowStarted;
            return deferredResponse([counters, ms] {
                QThread::msleep(ulong(ms));
                // The number of this finish, taken in the same atomic step as the count, goes into
                // the answer. The first job to end says "slow": 1, so a request that ran twice
                // would give itself away by a 2.
                const int n = ++counters->slowFinished;
                return jsonResponse(200, QJsonObject{{"ok", true}, {"slow", n}});
            });
        }
        if (request.path == QLatin1String("/api/pool")) {
            // handle() runs on the server's own thread, so this notes which one that is. The id is
            // kept as a number because the job needs nothing but the comparison.
            const quintptr mainThread = quintptr(QThread::currentThread());
            return deferredServerPoolResponse([mainThread] {
                return jsonResponse(200, QJsonObject{{"offThread", quintptr(QThread::currentThread()) != mainThread}});
            });
        }
        if (request.path == QLatin1String("/api/hold")) {
            auto counters = counters_;
            return deferredServerPoolResponse([counters] {
                const int now = ++counters->holding;
                // Raises the maximum without a lock. When another job changes maxHolding first,
                // the exchange fails and loads the new value into `seen`, and the loop looks
                // again. With jobs at 3 and 4, if the 4 is stored first, the 3 then sees 4 and
                // stops without lowering it. A spurious failure just costs another round.
                for (int seen = counters->maxHolding; now > seen && !counters->maxHolding.compare_exchange_weak(seen, now);) {
                }
                // Keeps the pool's thread occupied until the test releases it, which is how the
                // tests fill the pool. `holding` goes down only after the wait, so it counts
                // threads in use at that moment.
                waitFor(counters->release);
                --counters->holding;
                return jsonResponse(200, QJsonObject{{"ok", true}});
            });
        }
        if (request.path == QLatin1String("/api/claims-keepalive")) {
            HttpResponse response = jsonResponse(200, QJsonObject{{"ok", true}});
            response.keepAlive = true; // not the handler's call to make
            return response;
        }
        if (request.path == QLatin1String("/api/bigjson")) {
            QJsonArray array;
            // n sets the length of the list, 200 items when it is missing. The tests ask for 300
            // to get a JSON body that is large enough for gzip.
            for (int i = 0; i < items.value("n", "200").toInt(); ++i)
                array.append(QStringLiteral("item-%1").arg(i));
            // The finished object is captured by value for the deferred road, so both roads give
            // the same body. The gzip test relies on this when it compares the unpacked deferred
            // answer with the plain direct one.
            const QJsonObject object{{"ok", true}, {"items", array}};
            if (items.contains("deferred"))
                return deferredResponse([object] { return jsonResponse(200, object); });
            return jsonResponse(200, object);
        }
        if (request.path == QLatin1String("/api/chain")) {
            // The outer job's result is itself a deferred response, so the server has to run a
            // second job before it has anything to send. "hops": 2 comes from the inner job alone.
            return deferredResponse([] {
                return deferredResponse([] { return jsonResponse(200, QJsonObject{{"ok", true}, {"hops", 2}}); });
            });
        }
        if (request.path == QLatin1String("/api/file")) {
            ++counters_->other;
            // The deferred job runs after handle() has returned, when the reference to the request
            // may no longer be good. It needs the request still, because a Range header in it
            // decides which bytes are sent.
            HttpRequest copy = request;
            const QString path = files_ + QLatin1Char('/') + items.value("name");
            if (items.contains("deferred"))
                return deferredResponse([copy, path] { return fileResponse(copy, path, "application/octet-stream", false); });
            return fileResponse(request, path, QStringLiteral("application/octet-stream"), false);
        }
        // mb counts MiB, so mb=16 gives 16777216 bytes, built in memory and not read from a file.
        // The product is an int, so mb has to stay below 2048.
        if (request.path == QLatin1String("/api/blob")) // a large answer that is no file
            return rawResponse(200, QByteArray(items.value("mb", "1").toInt() * 1048576, 'b'), "application/octet-stream");
        // Answers with the size and not the content, so tests can send bodies of many MiB and
        // check that they arrived whole without getting them back.
        if (request.path == QLatin1String("/api/size") || request.path == QLatin1String("/api/private")
            || request.path == QLatin1String("/api/open"))
            return jsonResponse(200, QJsonObject{{"size", request.body.size()}});
        if (request.path == QLatin1String("/api/shrink")) {
            // The file loses bytes between the answer's head and its body.
            const QString path = files_ + QStringLiteral("/shrinking.bin");
            writeFileBytes(path, QByteArray(300000, 's'));
            // The answer takes its length from the file as it is now, 300000 bytes. The cut to
            // 1000 on the next line comes before the body is sent, so the head promises 299000
            // bytes more than the file can give. In the other order the answer would simply be a
            // correct one of 1000 bytes.
            HttpResponse response = fileResponse(request, path, QStringLiteral("application/octet-stream"), false);
            QFile::resize(path, 1000);
            return response;
        }
        // Unknown routes are counted too. A 404 together with this count proves that the request
        // passed the server's own limits and reached the handler.
        ++counters_->other;
        return notFoundResponse();
    }

private:
    std::shared_ptr<Counters> counters_;
    QString files_;
};

// Gives each test a folder, a front end to serve, a set of counters and a server that isn't
// listening yet. A test first sets the limits it needs on server_, or environment hooks followed
// by makeServer, then calls startServer and connects clients. gtest makes a new fixture per test,
// so the counters start at zero.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp makes gtest skip the test's body, so the tests need not check
        // that the folder or the server exists.
        ASSERT_TRUE(dir_.isValid());
        files_ = dir_.filePath("files");
        QDir().mkpath(files_);
        ASSERT_TRUE(httptest::initFrontEndPaths(dir_));
        // Last in the order because the handler copies files_, which is set above, and the front
        // end's folders are in place by then.
        makeServer();
    }

    // A server made anew reads the test hooks set since.
    void makeServer()
    {
        // The new server is built before the old one is destroyed by the assignment. Limits set on
        // the old one through server_ are lost, so calls such as setIdleLimits belong after this.
        server_ = std::make_unique<HttpServer>();
        server_->setApiHandler(std::make_unique<TestApi>(counters_, files_));
    }

    void TearDown() override
    {
        counters_->release = true; // no held job outlives a failed test
        server_.reset();
    }

    // Main port from the system; the LAN port is a free one (retried if someone takes it first).
    void startServer(bool withLan = false, bool https = false, const QSslConfiguration& tls = QSslConfiguration())
    {
        // A port that was free a moment ago can be gone when start() gets to it, and start() then
        // still succeeds but leaves lanPort() at 0, which is what the loop looks at. With main
        // port 0 a new start may bring a new port, so callers ask server_->port() after it. A
        // failed ASSERT leaves just this helper, and the test itself goes on.
        for (int attempt = 0; attempt < 5; ++attempt) {
            ASSERT_TRUE(server_->start(QStringLiteral("0.0.0.0"), 0, https, tls, withLan ? freeTcpPort() : 0));
            if (!withLan || server_->lanPort() != 0)
                return;
        }
        FAIL() << "no LAN port";
    }

    // Hands the client back so that a request can be chained to the call. A failed connection is
    // noted by EXPECT and the test runs on; tests that can't use a dead client call connectTo
    // under ASSERT_TRUE instead.
    Client& connect(Client& client, const QHostAddress& host = QHostAddress::LocalHost)
    {
        EXPECT_TRUE(client.connectTo(server_->port(), host));
        return client;
    }

    // Waits for exactly this count, in either direction. qWaitFor turns the event loop meanwhile,
    // which a server on the test's thread needs to accept and drop connections; a plain sleep here
    // would hold it up.
    bool waitConnections(int count)
    {
        return QTest::qWaitFor([&] { return server_->connectionCount() == count; }, httptest::kWaitMs);
    }

    // Members go in reverse order, so the server is gone before the counters and before the folder
    // with the files it serves.
    QTemporaryDir dir_;
    QString files_;
    std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
    std::unique_ptr<HttpServer> server_;
};

// The request is HTTP/1.1 and still gets "close", so on this server keeping the connection has to
// be asked for. The last line checks the server's side as well: the place is free again, not just
// the client's socket closed.
TEST_F(HttpServerTest, WithoutConnectionHeaderTheAnswerClosesTheConnection)
{
    startServer();
    Client client;
    const Reply reply = connect(client).request(get("/api/echo?a=1"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_EQ(bodyOf(reply).value("query").toString(), "a=1");
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(waitConnections(0));
}

TEST_F(HttpServerTest, KeepAliveInAnyCaseServesTheNextRequestOnTheSameConnection)
{
    startServer();
    Client client;
    connect(client);
    // The third value hides the word in a list and in capitals, so neither an exact comparison nor
    // one of the whole header value would do.
    for (const char* value : {"keep-alive", "Keep-Alive", "foo, KEEP-ALIVE"}) {
        const Reply reply = client.request(get("/api/echo", QByteArray("Connection: ") + value + "\r\n"));
        EXPECT_EQ(reply.status, 200) << value;
        EXPECT_EQ(reply.header("connection"), "keep-alive") << value;
    }
    // This request carries no Connection header. The answer closes although three before it kept
    // the connection, so the choice is made per request. Together with those three it brings the
    // echo count to 4.
    const Reply last = client.request(get("/api/echo?last=1"));
    EXPECT_EQ(bodyOf(last).value("query").toString(), "last=1");
    EXPECT_EQ(last.header("connection"), "close");
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(counters_->echo, 4);
}

TEST_F(HttpServerTest, RequestDetailsReachTheHandler)
{
    startServer();
    Client client;
    const QByteArray body = "{\"x\":1}";
    const Reply reply = connect(client).request("POST /api/echo?access_token=q HTTP/1.1\r\nHost: nas\r\nAuthorization: Bearer tok\r\n"
                                                "Content-Type: application/json\r\nContent-Length: "
                                                + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    const QJsonObject echoed = bodyOf(reply);
    EXPECT_EQ(echoed.value("method").toString(), "POST");
    EXPECT_EQ(echoed.value("body").toString(), "{\"x\":1}");
    EXPECT_EQ(echoed.value("token").toString(), "tok");
    EXPECT_TRUE(isPrivateNetworkAddress(QHostAddress(echoed.value("client").toString())));
}

TEST_F(HttpServerTest, HeadLimit)
{
    startServer();
    Client tooLarge;
    // 70000 bytes without a single line end. The refusal can't wait for the end of the head, since
    // none comes; it has to follow from the amount alone.
    const Reply reply = connect(tooLarge).request(QByteArray(70000, 'a'));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "{\"error\":\"headers_too_large\",\"ok\":false}");
    EXPECT_TRUE(tooLarge.waitClosed());

    Client atLimit;
    connect(atLimit).send("GET /api/echo HTTP/1.1\r\nHost: nas\r\nX-Pad: " + QByteArray(65536 - 43, 'a'));
    EXPECT_FALSE(atLimit.receivesWithin(300)) << "exactly 64 KiB without the blank line still waits";
    EXPECT_TRUE(atLimit.isOpen());

    // A head whose blank line lies beyond 64 KiB is refused even when it arrives at once.
    Client oneGo;
    const Reply big = connect(oneGo).request("GET /api/echo HTTP/1.1\r\nHost: nas\r\nX-Pad: " + QByteArray(70000, 'b') + "\r\n\r\n");
    EXPECT_EQ(big.status, 400);
    // Neither the unfinished head nor the two refused ones reached the handler.
    EXPECT_EQ(counters_->echo, 0);
}

TEST_F(HttpServerTest, MalformedHeadsAnswerBadRequest)
{
    startServer();
    // A length has to be plain digits. "+2" and "1 1" come with a two-byte body, and a lenient
    // number parser would take the first as 2 and serve the request. The last head has no target
    // and no version at all.
    for (const QByteArray& head : {QByteArray("POST /api/echo HTTP/1.1\r\nHost: nas\r\nContent-Length: abc\r\n\r\n"),
                                   QByteArray("POST /api/echo HTTP/1.1\r\nHost: nas\r\nContent-Length: -5\r\n\r\n"),
                                   QByteArray("POST /api/echo HTTP/1.1\r\nHost: nas\r\nContent-Length: +2\r\n\r\n{}"),
                                   QByteArray("POST /api/echo HTTP/1.1\r\nHost: nas\r\nContent-Length: 1 1\r\n\r\n{}"),
                                   QByteArray("NOTHING\r\n\r\n")}) {
        Client client;
        const Reply reply = connect(client).request(head);
        EXPECT_EQ(reply.status, 400) << head.constData();
        EXPECT_EQ(reply.body, "{\"error\":\"bad_request\",\"ok\":false}");
    }
    EXPECT_EQ(counters_->echo, 0);
}

// The counterpart of ErrorWithBodyBytesUnreadClosesTheConnection. "JUNK" announces no body, so the
// next request is known to start right after the blank line and the connection can go on. The two
// echoes counted are the requests before and after it.
TEST_F(HttpServerTest, MalformedRequestWithoutBodyKeepsAKeptAliveConnection)
{
    startServer();
    Client client;
    connect(client);
    EXPECT_EQ(client.request(keepAliveGet("/api/echo")).status, 200);
    const Reply bad = client.request("JUNK\r\n\r\n");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.header("connection"), "keep-alive");
    EXPECT_EQ(client.request(keepAliveGet("/api/echo?again=1")).status, 200);
    EXPECT_EQ(counters_->echo, 2);
}

// A head has one reading on every listener: differing lengths are refused and end the
// connection, whichever comes first, so the announced body is never served as a request; the
// first empty line ends a head however its lines end, so what follows is never read into it.
TEST_F(HttpServerTest, OneHeadHasOneReadingOnEveryListener)
{
    const QSslConfiguration tls = httptest::makeTlsConfiguration(dir_.path());
    ASSERT_FALSE(tls.localCertificate().isNull());
    QByteArray smuggled = "GET /api/echo?smuggled=1 HTTP/1.1\r\nHost: nas\r\nX: ";
    // Pads the request to the 64 bytes that the cases announce: 49 so far, 11 letters and 4 bytes
    // of line ends. A server that believed the length 0 would run these bytes as a request, one
    // that believed 64 would swallow them as a body, and two parties that disagree are what the
    // refusal prevents.
    smuggled += QByteArray(64 - smuggled.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(smuggled.size(), 64);
    struct Case {
        const char* name;
        QByteArray head;
        QByteArray after; // sent a moment later, as a segment of its own
        int status;
        const char* token; // of an answered echo
    };
    // In the third case the line ends with a bare LF and a CR LF follows, which is an empty line:
    // the head is over and the Authorization line after it belongs to nothing, hence the empty
    // token. In the fourth case the same header stands before the empty line and counts.
    const Case cases[] = {
        {"lengths 0 then 64",
         "POST /api/echo HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\nContent-Length: 0\r\nContent-Length: 64\r\n\r\n", smuggled,
         400, ""},
        {"lengths 64 then 0",
         "POST /api/echo HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\nContent-Length: 64\r\nContent-Length: 0\r\n\r\n", smuggled,
         400, ""},
        {"lf cr lf ends the head", "GET /api/echo HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\n\r\nAuthorization: Bearer t\r\n\r\n",
         QByteArray(), 200, ""},
        {"bare lf head", "GET /api/echo HTTP/1.1\nHost: nas\nConnection: keep-alive\nAuthorization: Bearer t\n\n", QByteArray(), 200,
         "t"},
    };
    for (const char* listener : {"plain", "lan", "tls"}) {
        const bool secure = qstrcmp(listener, "tls") == 0;
        // The "lan" round uses the LAN port of the server started for "plain", so "plain" has to
        // come before it in the list. "tls" then starts the server anew with a secure main port.
        if (qstrcmp(listener, "lan") != 0)
            startServer(true, secure, tls);
        const quint16 port = qstrcmp(listener, "lan") == 0 ? server_->lanPort() : server_->port();
        for (const Case& c : cases) {
            const std::string what = std::string(listener) + ", " + c.name;
            const int echoed = counters_->echo;
            Client client(secure);
            ASSERT_TRUE(client.connectTo(port)) << what;
            // An ordinary request first, so the case is met on a kept-alive connection, where
            // leftover bytes could be taken for the next request.
            ASSERT_EQ(client.request(keepAliveGet("/api/echo")).status, 200) << what;
            client.send(c.head);
            Reply reply;
            ASSERT_TRUE(client.read(&reply, false, 5000)) << what << ": no answer";
            EXPECT_EQ(reply.status, c.status) << what;
            if (c.status == 200)
                EXPECT_EQ(bodyOf(reply).value("token").toString(), c.token) << what;
            if (!c.after.isEmpty())
                EXPECT_TRUE(httptest::sendLaterAndSeeClosed(client, c.after)) << what << ": the connection stays open";
            // Whatever follows is never answered as the smuggled request, nor with the token.
            for (const Reply& more : httptest::laterReplies(client, 200)) {
                EXPECT_FALSE(bodyOf(more).value("query").toString().contains("smuggled")) << what;
                EXPECT_NE(bodyOf(more).value("token").toString(), "t") << what << ": " << more.body.constData();
            }
            // The ordinary request is always one of them. An accepted case adds its own echo and
            // makes 2; a refused one leaves 1, and a smuggled request that ran would make it 2 as
            // well and fail here.
            EXPECT_EQ(counters_->echo - echoed, c.status == 200 ? 2 : 1) << what;
        }
    }
}

TEST_F(HttpServerTest, BufferedRequestLimit)
{
    startServer();
    struct Case {
        QByteArray head;
        bool refused;
    };
    // The general limit is 32 MiB, or 33554432 bytes, and the first case is one byte over. The
    // upload cases announce 5 GiB, or 8 GiB and one byte. No body is sent with the refused heads,
    // so the answer must come from the announced length. The last two are the same routes with
    // small bodies that do arrive.
    const Case cases[] = {
        {"POST /api/echo HTTP/1.1\r\nHost: nas\r\nContent-Length: 33554433\r\n\r\n", true},
        // Upload-shaped requests are buffered until the streamed road takes them.
        {"POST /api/files/upload?path=/home/a HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\nContent-Length: 5368709120\r\n\r\n", true},
        {"POST /api/files/upload?path=/home/a HTTP/1.1\r\nHost: nas\r\nContent-Type: application/octet-stream\r\nContent-Length: 8589934593\r\n\r\n", true},
        {"POST /api/sync/delta?path=/home/a HTTP/1.1\r\nHost: nas\r\nContent-Length: 8589934593\r\n\r\n", true},
        {"POST /api/files/upload HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", false},
        {"POST /api/files/upload?path=/home/a HTTP/1.1\r\nHost: nas\r\nContent-Type: application/octet-stream\r\nContent-Length: 3\r\n\r\nabc", false},
    };
    for (const Case& c : cases) {
        Client client;
        const Reply reply = connect(client).request(c.head);
        if (c.refused) {
            EXPECT_EQ(reply.status, 400) << c.head.constData();
            EXPECT_EQ(reply.body, "{\"error\":\"request_too_large\",\"ok\":false}") << c.head.constData();
            EXPECT_TRUE(client.waitClosed());
        } else {
            EXPECT_EQ(reply.status, 404) << c.head.constData(); // the unknown route of the test API
        }
    }
    // The two small uploads fell through to the handler's last lines; the four refused requests
    // never got that far.
    EXPECT_EQ(counters_->other, 2);
}

TEST_F(HttpServerTest, LargeBodyArrivingInPiecesIsBufferedWhole)
{
    startServer();
    Client client;
    connect(client);
    const QByteArray body(3 * 1048576, 'z');
    client.send("POST /api/echo HTTP/1.1\r\nHost: nas\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n");
    // 3145728 bytes in steps of 500000 make seven sends, the last of 145728, as mid() stops at the
    // end of the array. The body is plain ASCII, so the length of the echoed text equals the
    // number of bytes.
    for (int offset = 0; offset < body.size(); offset += 500000)
        client.send(body.mid(offset, 500000));
    Reply reply;
    ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(bodyOf(reply).value("body").toString().size(), body.size());
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredOncePerRequestBeforeTheBody)
{
    startServer();
    Client client;
    connect(client);
    // The second round shows that the interim answer belongs to a request and not to a connection.
    // The odd capitals in "100-Continue" check that case is ignored.
    for (int round = 1; round <= 2; ++round) {
        client.send("POST /api/echo?n=" + QByteArray::number(round)
                    + " HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
        Reply interim;
        ASSERT_TRUE(client.read(&interim)) << round;
        // An interim answer is a status line and nothing more, so the client must not expect a
        // length or a body with it.
        EXPECT_EQ(interim.head, "HTTP/1.1 100 Continue\r\n") << round;
        client.send("ab");
        client.send("cde");
        Reply reply;
        ASSERT_TRUE(client.read(&reply)) << round;
        EXPECT_EQ(reply.status, 200) << round;
        EXPECT_EQ(bodyOf(reply).value("body").toString(), "abcde") << round;
    }
    // read() takes whole answers out of the buffer. A second interim answer sent before the final
    // one would have failed the status check above; one sent after it would be left here.
    EXPECT_FALSE(client.received().contains("100 Continue")) << "one interim answer per request";

    // Not for an HTTP/1.0 client, nor for a request the head already refuses.
    struct Case {
        const char* name;
        QByteArray head;
        int status;
    };
    // The first client sends its three bytes unasked, as HTTP/1.0 knows no interim answer. The
    // other two get their 400 with the body unsent: 40000000 is over the 33554432 allowed, and "x"
    // is no length. None asks for keep-alive, so all three connections end.
    const Case cases[] = {
        {"http/1.0", "POST /api/echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", 200},
        {"too large", "POST /api/echo HTTP/1.1\r\nHost: nas\r\nExpect: 100-continue\r\nContent-Length: 40000000\r\n\r\n", 400},
        {"malformed", "POST /api/echo HTTP/1.1\r\nHost: nas\r\nExpect: 100-continue\r\nContent-Length: x\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        Client other;
        connect(other).send(c.head);
        if (c.status == 200)
            other.send("xyz");
        Reply reply;
        ASSERT_TRUE(other.read(&reply)) << c.name;
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_TRUE(other.waitClosed()) << c.name;
        EXPECT_FALSE(other.received().contains("100 Continue")) << c.name;
    }
}

TEST_F(HttpServerTest, CurlHearsContinueBeforeSendingALargeBody)
{
    startServer();
    const QString body = dir_.filePath("body.bin");
    ASSERT_TRUE(writeFileBytes(body, QByteArray(2 * 1048576, 'c')));
    const QString tooLarge = dir_.filePath("too-large.bin");
    ASSERT_TRUE(writeFileBytes(tooLarge, "x"));
    // Growing the file by resize gives it 33 MiB, one over the limit for a buffered request,
    // without writing them.
    ASSERT_TRUE(QFile::resize(tooLarge, 33 * 1048576));
    const QString url = QStringLiteral("http://127.0.0.1:%1/api/echo").arg(server_->port());
    // curl announces "Expect: 100-continue" for bodies above 1 MiB; the long timeout keeps it
    // from sending the body unasked, so only the server's answer can release it.
    const auto post = [&](const QString& file) {
        // The answer's body goes to /dev/null and -w prints the status, so standard output is the
        // bare code. With -v the conversation goes to standard error, where "> " marks what curl
        // sent and "< " what it received.
        return runProgram("curl", {"-s", "-v", "--expect100-timeout", "60", "-o", "/dev/null", "-w",
                                             "%{http_code}", "--data-binary", "@" + file, url});
    };

    const ProgramResult accepted = post(body);
    EXPECT_EQ(accepted.out, "200") << accepted.err.constData();
    EXPECT_TRUE(accepted.err.contains("> Expect: 100-continue")) << accepted.err.constData();
    EXPECT_TRUE(accepted.err.contains("< HTTP/1.1 100 Continue")) << accepted.err.constData();
    EXPECT_EQ(counters_->echo, 1);

    const ProgramResult refused = post(tooLarge);
    EXPECT_EQ(refused.out, "400") << refused.err.constData();
    EXPECT_FALSE(refused.err.contains("100 Continue")) << refused.err.constData();
    // Still the one from the accepted file: the larger one was refused by its head, before curl
    // sent the body.
    EXPECT_EQ(counters_->echo, 1);
}

TEST_F(HttpServerTest, TransferEncodingIsRefusedAndTheConnectionClosed)
{
    startServer();
    Client client;
    connect(client);
    EXPECT_EQ(client.request(keepAliveGet("/api/echo")).status, 200);
    // The chunk carries a complete request. If the server ignored the encoding and took what
    // follows the head for the next request, it would run the echo; closing the connection leaves
    // no next request to find.
    client.send("POST /api/echo HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                "2c\r\nGET /api/echo?smuggled=1 HTTP/1.1\r\n\r\n\r\n0\r\n\r\n");
    Reply reply;
    ASSERT_TRUE(client.read(&reply));
    // What is wanted: a body with its length.
    EXPECT_EQ(reply.status, 411);
    EXPECT_EQ(reply.body, "{\"error\":\"length_required\",\"ok\":false}");
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_TRUE(client.waitClosed());
    EXPECT_FALSE(client.received().contains("HTTP/1.1")) << "nothing after the refusal";
    EXPECT_EQ(counters_->echo, 1);
}

TEST_F(HttpServerTest, ErrorWithBodyBytesUnreadClosesTheConnection)
{
    startServer();
    const QByteArray smuggled = "GET /api/echo?smuggled=1 HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\n\r\n";
    // Three errors after which the end of the request is unknown or unread: a length over the
    // limit, a length that is no number and a head that is too large. What follows could be body
    // as well as request, so the connection can't be used further, although the client asked to
    // keep it.
    const QByteArray heads[] = {
        "POST /api/echo HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\nContent-Length: 40000000\r\n\r\n",
        "POST /api/echo HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\nContent-Length: 12abc\r\n\r\n",
        "POST /api/echo HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\nX-Pad: " + QByteArray(70000, 'p'),
    };
    for (const QByteArray& head : heads) {
        Client client;
        connect(client);
        EXPECT_EQ(client.request(keepAliveGet("/api/echo")).status, 200);
        client.send(head + "\r\n\r\n" + smuggled);
        Reply reply;
        ASSERT_TRUE(client.read(&reply));
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.header("connection"), "close");
        EXPECT_TRUE(client.waitClosed());
        EXPECT_FALSE(client.received().contains("HTTP/1.1"));
    }
    EXPECT_EQ(counters_->echo, 3) << "only the three honest requests ran";
}

// What the head allows is decided before a byte of the body is read, and the client hears the
// answer even while it goes on sending: the rest is read away until it closes. A body that may
// come is read as usual.
TEST_F(HttpServerTest, TheHeadDecidesWhatItsBodyMayCost)
{
    const QSslConfiguration tls = httptest::makeTlsConfiguration(dir_.path());
    ASSERT_FALSE(tls.localCertificate().isNull());
    // With a TLS configuration the main port speaks https while the LAN port stays plain, which is
    // why the client below is secure exactly when the case isn't on the LAN.
    startServer(true, true, tls);
    struct Case {
        const char* name;
        bool lan;
        QByteArray head;
        int status; // 0: the body is read
    } cases[] = {
        {"no session", false, "POST /api/private HTTP/1.1\r\nHost: nas\r\nContent-Length: 50000000\r\n", 401},
        {"no session, LAN", true, "POST /api/private HTTP/1.1\r\nHost: nas\r\nContent-Length: 50000000\r\n", 401},
        {"a dead session", true, "PUT /api/private HTTP/1.1\r\nHost: nas\r\nAuthorization: Bearer old\r\nContent-Length: 100000\r\n", 401},
        {"open route, large", false, "POST /api/open HTTP/1.1\r\nHost: nas\r\nContent-Length: 65537\r\n", 413},
        {"front end, large", true, "POST /web/dashboard/ HTTP/1.1\r\nHost: nas\r\nContent-Length: 1000000\r\n", 413},
        {"open route, small", true, "POST /api/open HTTP/1.1\r\nHost: nas\r\nContent-Length: 65536\r\n", 0},
        {"session", false, "POST /api/private HTTP/1.1\r\nHost: nas\r\nAuthorization: Bearer good\r\nContent-Length: 1000000\r\n", 0},
    };
    // The heads in the table lack their final blank line, which is added when they are sent. 401
    // comes from the handler's judgeHead, 413 from the size of a body that needs no account: 65536
    // bytes are read, 65537 refused. The account's 1000000 bytes pass.
    for (const Case& c : cases) {
        Client client(!c.lan);
        ASSERT_TRUE(client.connectTo(c.lan ? server_->lanPort() : server_->port())) << c.name;
        client.send(c.head + "\r\n");
        Reply reply;
        if (c.status == 0) {
            // Takes the number back out of the head, 16 being the length of "Content-Length: ".
            // This works because that header is the last one in each case, so nothing but the line
            // end is left to trim.
            const qint64 length = c.head.mid(c.head.indexOf("Content-Length: ") + 16).trimmed().toLongLong();
            client.send(QByteArray(int(length), 'b'));
            ASSERT_TRUE(client.read(&reply)) << c.name;
            EXPECT_EQ(reply.status, 200) << c.name;
            EXPECT_EQ(bodyOf(reply).value("size").toInt(), length) << c.name;
            continue;
        }
        QElapsedTimer clock;
        clock.start();
        bool answered = false;
        // Sends 16 KiB and then listens for 20 ms, over and over, so the answer has to get through
        // while the body is still coming. The client may be closed in the middle, hence the check
        // before each send.
        while (!answered && clock.elapsed() < httptest::kWaitMs) {
            if (client.isOpen())
                client.send(QByteArray(16384, 'b'));
            answered = client.read(&reply, false, 20);
        }
        ASSERT_TRUE(answered) << c.name;
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body.constData();
        EXPECT_EQ(reply.header("connection"), "close") << c.name;
        EXPECT_TRUE(client.waitClosed()) << c.name;
    }
    EXPECT_TRUE(QTest::qWaitFor([this] { return server_->connectionCount() == 0; }, httptest::kWaitMs));

    // A client that writes its whole body before it reads gets it all out and then hears the
    // answer: closing on the unread body would have reset the connection under its writes.
    std::string heard;
    bool sentAll = false;
    // The raw client blocks in its calls, so it needs a thread of its own while this one keeps the
    // event loop turning for the server. `done` ends that wait; `heard` and `sentAll` are plain
    // variables because they are read after join().
    std::atomic<bool> done{false};
    const quint16 lanPort = server_->lanPort();
    std::thread writer([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(lanPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string head = "POST /api/private HTTP/1.1\r\nHost: nas\r\nContent-Length: 20000000\r\n\r\n";
            const std::string body(20000000, 'b');
            ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            // A blocking send may still take just a part of the data, so the loop moves on by what
            // was taken. MSG_NOSIGNAL turns a reset by the server into an error here; otherwise
            // the signal would end the whole test process.
            size_t sent = 0;
            while (sent < body.size()) {
                const ssize_t n = ::send(fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += size_t(n);
            }
            sentAll = sent == body.size();
            char chunk[4096];
            // Reads until the server closes, which gives 0, or until an error. The answer is
            // collected in full even when it comes in pieces.
            for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
                heard.append(chunk, size_t(n));
        }
        ::close(fd);
        done = true;
    });
    QTest::qWaitFor([&] { return done.load(); }, httptest::kWaitMs);
    writer.join();
    EXPECT_TRUE(sentAll);
    // 13 is the length of the status line up to the space after the code. An empty or shorter text
    // compares as different, so no answer fails as well.
    EXPECT_EQ(heard.compare(0, 13, "HTTP/1.1 401 "), 0) << heard;
}

TEST_F(HttpServerTest, RequestArrivingWhileADeferredAnswerIsPendingWaitsForIt)
{
    startServer();
    Client client;
    connect(client);
    client.send(keepAliveGet("/api/slow?ms=400"));
    // The second request must arrive while the first job is running. Without this wait the two
    // could come in together, which is the case of the next test.
    ASSERT_TRUE(QTest::qWaitFor([&] { return counters_->slowStarted == 1; }, httptest::kWaitMs));
    client.send(keepAliveGet("/api/echo?second=1"));
    Reply first;
    Reply second;
    ASSERT_TRUE(client.read(&first));
    ASSERT_TRUE(client.read(&second));
    EXPECT_EQ(bodyOf(first).value("slow").toInt(), 1);
    EXPECT_EQ(bodyOf(second).value("query").toString(), "second=1");
    // Two requests, two answers. A third would mean that the first request stayed in the buffer
    // and was read again once its job had ended.
    EXPECT_FALSE(client.receivesWithin(200));
    EXPECT_EQ(counters_->slowStarted, 1) << "the pending request never runs twice";
    EXPECT_EQ(counters_->slowFinished, 1);
    EXPECT_EQ(counters_->echo, 1);
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder)
{
    startServer();
    Client client;
    connect(client);
    client.send(keepAliveGet("/api/slow?ms=100") + keepAliveGet("/api/echo?n=2") + keepAliveGet("/api/file?name=f.txt")
                + get("/api/echo?n=4"));
    // The file is made after the request for it was sent. That is early enough because the slow
    // job in front takes 100 ms and the file is looked up when its turn comes. It also shows that
    // later requests aren't begun ahead of time.
    ASSERT_TRUE(writeFileBytes(files_ + "/f.txt", "file-body"));
    Reply replies[4];
    for (Reply& reply : replies)
        ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(bodyOf(replies[0]).value("slow").toInt(), 1);
    EXPECT_EQ(bodyOf(replies[1]).value("query").toString(), "n=2");
    EXPECT_EQ(replies[2].body, "file-body");
    EXPECT_EQ(bodyOf(replies[3]).value("query").toString(), "n=4");
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(counters_->slowStarted, 1);
    EXPECT_EQ(counters_->echo, 2);
}

// The client was told to expect 300000 bytes and gets 1000. On a connection that stayed open it
// would take the next answer for the missing part, so closing is the one way to tell it that the
// body ended early, even though the head has already said keep-alive.
TEST_F(HttpServerTest, FileBodyShortOfItsLengthClosesAKeptAliveConnection)
{
    startServer();
    Client client;
    connect(client);
    client.send(keepAliveGet("/api/shrink"));
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(client.received().contains("Content-Length: 300000\r\n"));
    EXPECT_TRUE(client.received().contains("Connection: keep-alive\r\n"));
    EXPECT_TRUE(client.received().endsWith(QByteArray(1000, 's')));
}

TEST_F(HttpServerTest, FileBodiesRangesAndHead)
{
    startServer();
    QByteArray content(5 * 1048576, '\0');
    // The pattern repeats every 251 bytes, which divides no power of two, so a block that is
    // skipped, doubled or out of place changes the content and fails the comparison.
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i % 251);
    ASSERT_TRUE(writeFileBytes(files_ + "/big.bin", content));

    Client client;
    connect(client);
    const Reply whole = client.request(keepAliveGet("/api/file?name=big.bin"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == content);
    // "bytes=-3" asks for the last three bytes. Taking the deferred road here also checks that the
    // job's copy of the request still has its Range header.
    const Reply deferred = client.request(keepAliveGet("/api/file?name=big.bin&deferred=1", "Range: bytes=-3\r\n"));
    EXPECT_EQ(deferred.status, 206);
    EXPECT_EQ(deferred.body, content.right(3));
    // The file has 5242880 bytes, so a range from 9999999 starts beyond its end. The answer then
    // names the real size for the client to ask again.
    const Reply refused = client.request(keepAliveGet("/api/file?name=big.bin", "Range: bytes=9999999-\r\n"));
    EXPECT_EQ(refused.status, 416);
    EXPECT_EQ(refused.header("content-range"), "bytes */5242880");
    const Reply head = client.request(httptest::get("/api/file?name=big.bin", "Connection: keep-alive\r\n", "HEAD"), true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "5242880");
    EXPECT_FALSE(client.receivesWithin(200)) << "no body after a HEAD answer";
    EXPECT_EQ(client.request(keepAliveGet("/api/echo")).status, 200);

    // The same through curl, which checks the framing itself.
    const QString url = QStringLiteral("http://127.0.0.1:%1/api/file?name=big.bin").arg(server_->port());
    // Both ends of the range count, so 100-199 is 100 bytes. With -f curl exits with an error when
    // the status is one.
    const ProgramResult ranged = runProgram("curl", {"-s", "-f", "-r", "100-199", url});
    EXPECT_EQ(ranged.exitCode, 0);
    EXPECT_EQ(ranged.out, content.mid(100, 100));
    const ProgramResult headOnly = runProgram("curl", {"-s", "-f", "-I", url});
    EXPECT_TRUE(headOnly.out.contains("Content-Length: 5242880")) << headOnly.out.constData();
}

TEST_F(HttpServerTest, HeadAnswersDeclareTheBodyAndSendNone)
{
    startServer();
    ASSERT_TRUE(writeFileBytes(files_ + "/h.txt", "0123456789"));
    struct Case {
        QByteArray target;
        QByteArray extra;
        int status;
        const char* length; // nullptr: the length of the GET's body
    };
    // The fixed lengths are those of known bodies: 32 for the JSON of an unknown route, 8 for
    // "Redirect" and 10 for the file written above. For the other two the HEAD is compared with
    // the GET, and the gzip case checks that the length declared is that of the packed body.
    const Case cases[] = {
        {"/api/echo", "", 200, nullptr},
        {"/api/bigjson?n=300&deferred=1", "Accept-Encoding: gzip\r\n", 200, nullptr},
        {"/api/missing", "", 404, "32"},
        {"/api/file?name=h.txt", "", 200, "10"},
        {"/", "", 302, "8"},
        {"/nothing-here", "", 404, "32"},
    };
    Client client;
    connect(client);
    for (const Case& c : cases) {
        // A HEAD and then a GET on one connection: any stray body bytes would spoil the GET's answer.
        client.send(get(c.target, "Connection: keep-alive\r\n" + c.extra, "HEAD")
                    + get(c.target, "Connection: keep-alive\r\n" + c.extra));
        // The second argument of read() says that no body follows whatever the length in the head
        // claims. Without it the client would take the GET's answer for that body.
        Reply head;
        ASSERT_TRUE(client.read(&head, true)) << c.target.constData();
        Reply full;
        ASSERT_TRUE(client.read(&full)) << c.target.constData();
        EXPECT_EQ(head.status, c.status) << c.target.constData();
        EXPECT_EQ(full.status, c.status) << c.target.constData();
        EXPECT_EQ(head.header("content-encoding"), full.header("content-encoding")) << c.target.constData();
        if (c.length) {
            EXPECT_EQ(head.header("content-length"), c.length) << c.target.constData();
        } else if (!c.target.startsWith("/api/echo")) { // the echo names the method, so its length differs
            EXPECT_EQ(head.header("content-length"), full.header("content-length")) << c.target.constData();
        }
        EXPECT_GT(head.header("content-length").toInt(), 0) << c.target.constData();
    }
    EXPECT_FALSE(client.receivesWithin(100));
    EXPECT_TRUE(client.received().isEmpty());
}

TEST_F(HttpServerTest, CurlReusesAKeptAliveConnection)
{
    startServer();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server_->port());
    // Both addresses go to one run of curl, which holds the connection between them. The header
    // has to be given, as the server closes without it.
    const ProgramResult result = runProgram(
        "curl", {"-s", "-v", "-H", "Connection: keep-alive", base + "/api/echo?n=1", base + "/api/echo?n=2"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.err.contains("Re-using existing connection")) << result.err.constData();
    EXPECT_TRUE(result.out.contains("\"query\":\"n=2\""));
}

TEST_F(HttpServerTest, JsonAnswersAreGzippedForGzipClients)
{
    startServer();
    Client client;
    connect(client);
    // The unpacked reference for the two answers below. It also shows that a client which doesn't
    // mention gzip gets none, although the body is large enough.
    const Reply plain = client.request(keepAliveGet("/api/bigjson?n=300"));
    EXPECT_FALSE(plain.headers.contains("content-encoding"));
    for (const QByteArray& target : {QByteArray("/api/bigjson?n=300"), QByteArray("/api/bigjson?n=300&deferred=1")}) {
        // gzip is named second in the list and with a weight, so a search for the bare header
        // value "gzip" wouldn't find it. Vary tells caches that the body depends on this header.
        const Reply packed = client.request(keepAliveGet(target, "Accept-Encoding: br, gzip;q=0.5\r\n"));
        EXPECT_EQ(packed.header("content-encoding"), "gzip");
        EXPECT_EQ(packed.header("vary"), "Accept-Encoding");
        EXPECT_LT(packed.body.size(), plain.body.size());
        const QString file = dir_.filePath("answer.gz");
        ASSERT_TRUE(writeFileBytes(file, packed.body));
        EXPECT_EQ(runProgram("gzip", {"-dc", file}).out, plain.body);
    }
    // Two answers that stay as they are for a gzip client: a JSON body too small to gain from it,
    // and the front end's page, which isn't one of the API's JSON answers.
    const Reply small = client.request(keepAliveGet("/api/echo", "Accept-Encoding: gzip\r\n"));
    EXPECT_FALSE(small.headers.contains("content-encoding"));
    const Reply page = client.request(keepAliveGet("/web/dashboard/", "Accept-Encoding: gzip\r\n"));
    EXPECT_FALSE(page.headers.contains("content-encoding"));
}

TEST_F(HttpServerTest, DeferredJobsOnBothPools)
{
    startServer();
    Client client;
    connect(client);
    EXPECT_TRUE(bodyOf(client.request(keepAliveGet("/api/pool"))).value("offThread").toBool());
    EXPECT_EQ(bodyOf(client.request(keepAliveGet("/api/chain"))).value("hops").toInt(), 2);
    EXPECT_EQ(bodyOf(client.request(keepAliveGet("/api/slow?ms=10"))).value("slow").toInt(), 1);
}

// Eight jobs for a pool of six threads. Six must be seen running at the same moment, the last two
// wait, and maxHolding keeps the peak, so a brief seventh would be noticed even after it ended.
TEST_F(HttpServerTest, ServerPoolRunsSixJobsAtOnceBesideTheGlobalPool)
{
    startServer();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<Client>());
        connect(*clients.back()).send(get("/api/hold"));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return counters_->holding == 6; }, httptest::kWaitMs));
    // Reaching 6 isn't enough, as the count could still be on its way to 8. It has to stay there
    // for a while. This part must remain well below the ten seconds after which held jobs let go
    // by themselves.
    QTest::qWait(300);
    EXPECT_EQ(counters_->holding, 6) << "the other two wait for a thread of the server pool";

    // A full server pool holds up no job of the process-wide pool.
    Client other;
    EXPECT_EQ(bodyOf(connect(other).request(get("/api/slow?ms=10"))).value("slow").toInt(), 1);

    counters_->release = true;
    for (auto& client : clients) {
        Reply reply;
        ASSERT_TRUE(client->read(&reply));
        EXPECT_EQ(reply.status, 200);
    }
    EXPECT_EQ(counters_->maxHolding, 6);
}

TEST_F(HttpServerTest, ServerPoolJobsRunWhileTheGlobalPoolIsFull)
{
    startServer();
    QThreadPool* global = QThreadPool::globalInstance();
    auto blockers = std::make_shared<Counters>(); // `holding` and `release` of the blocking tasks
    // Its destructor also runs when an ASSERT leaves the test early. The global pool belongs to
    // the whole process, so blockers left in it would starve the tests that follow; waiting for
    // them makes sure that they have really ended.
    struct Unblock {
        std::shared_ptr<Counters> counters;
        ~Unblock()
        {
            counters->release = true;
            QThreadPool::globalInstance()->waitForDone();
        }
    } unblock{blockers};
    // One blocking task per thread of the pool, however many this machine has. Once all are seen
    // running, a job on the global pool couldn't start, so the answer below must have come from
    // the server's own threads.
    for (int i = 0; i < global->maxThreadCount(); ++i) {
        global->start([blockers] {
            ++blockers->holding;
            waitFor(blockers->release);
        });
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return blockers->holding == global->maxThreadCount(); }, httptest::kWaitMs));
    Client client;
    const Reply reply = connect(client).request(get("/api/pool"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(bodyOf(reply).value("offThread").toBool());
}

// The handler sets keepAlive on its response, but the client didn't ask for it. If the handler's
// word counted, this client would wait on a connection that it expects to be closed.
TEST_F(HttpServerTest, OnlyTheServerDecidesOnKeepAlive)
{
    startServer();
    Client client;
    const Reply reply = connect(client).request(get("/api/claims-keepalive"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(HttpServerTest, JobOfADepartedClientIsDropped)
{
    startServer();
    {
        // The block ends the client's life while its job still sleeps, so the connection is gone
        // some 300 ms before there is an answer for it.
        Client client;
        connect(client).send(keepAliveGet("/api/slow?ms=300"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return counters_->slowStarted == 1; }, httptest::kWaitMs));
    }
    ASSERT_TRUE(waitConnections(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return counters_->slowFinished == 1; }, httptest::kWaitMs));
    // slowFinished goes up inside the job, before its result gets back to the server's thread. The
    // short wait lets that result arrive and be dropped, and the request after it shows that the
    // server is still in order.
    QTest::qWait(50);
    Client next;
    EXPECT_EQ(connect(next).request(get("/api/echo")).status, 200);
}

TEST_F(HttpServerTest, UnknownApiRoutesAndStaticPaths)
{
    // Without a handler the server itself has to answer the API's paths, with the same JSON 404
    // that the handler would give.
    server_->setApiHandler(nullptr); // no router installed
    startServer();
    struct Case {
        QByteArray request;
        int status;
        QByteArray body;
    };
    // "/API/x" gets the API's JSON answer, so its prefix is matched without regard to case. The
    // two unsafe paths are a doubled slash at the front and dots written as %2e, which have to be
    // decoded before they are judged. An unknown method on a page gives 405.
    const Case cases[] = {
        {get("/api/files/list"), 404, "{\"error\":\"not_found\",\"ok\":false}"},
        {get("/api/anything", QByteArray(), "DELETE"), 404, "{\"error\":\"not_found\",\"ok\":false}"},
        {get("/API/x"), 404, "{\"error\":\"not_found\",\"ok\":false}"},
        {get("/web/dashboard/"), 200, "<html>front end</html>"},
        {get("/"), 302, "Redirect"},
        {get("//etc/passwd"), 400, "{\"error\":\"unsafe_path\",\"ok\":false}"},
        {get("/web/%2e%2e/%2e%2e/x"), 400, "{\"error\":\"unsafe_path\",\"ok\":false}"},
        {get("/web/dashboard/", QByteArray(), "BREW"), 405, "Method Not Allowed"},
    };
    for (const Case& c : cases) {
        Client client;
        const Reply reply = connect(client).request(c.request);
        EXPECT_EQ(reply.status, c.status) << c.request.constData();
        EXPECT_EQ(reply.body, c.body) << c.request.constData();
    }
}

TEST_F(HttpServerTest, ConnectionCap)
{
    server_->setMakeRoomIdleMs(3600000); // no connection rests long enough to give way
    startServer();
    // Every connection is past its head, its body well on pace but not complete: none gives
    // way either.
    const QByteArray waitingForBody = "POST /api/size HTTP/1.1\r\nHost: nas\r\nContent-Length: 65546\r\n\r\n" + QByteArray(65536, 'a');
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 256; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(clients.back()->connectTo(server_->port()));
        clients.back()->send(waitingForBody);
    }
    ASSERT_TRUE(waitConnections(256));
    QTest::qWait(200); // the last heads are read
    Client extra;
    // The 257th connection is still accepted and told why it can't stay, so that a client sees a
    // reason and not just a closed socket.
    const Reply refused = connect(extra).request(get("/api/echo"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "{\"error\":\"too_many_connections\",\"ok\":false}");
    EXPECT_EQ(refused.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_TRUE(extra.waitClosed());

    // The ten bytes that were missing complete the first client's request. It asked for no
    // keep-alive, so its connection ends with the answer and leaves the one free place that the
    // next client takes.
    EXPECT_EQ(clients.front()->request("0123456789").status, 200);
    ASSERT_TRUE(waitConnections(255));
    Client again;
    EXPECT_EQ(connect(again).request(get("/api/echo")).status, 200);
}

// The LAN listener holds at most 192 of the 256 places: devices on the LAN, however many
// connections they keep, leave the rest to the main port.
// A LAN client that finds the LAN listener's share full is served still: the LAN connection
// resting longest after its answer gives way, however briefly it rested.
TEST_F(HttpServerTest, LanPortLeavesPlacesForTheMainPort)
{
    server_->setMakeRoomIdleMs(3600000); // none rests long enough to go before a trickling head
    startServer(true);
    std::vector<std::unique_ptr<Client>> held;
    // The first 192 fill the LAN share. From then on each newcomer pushes out the connection whose
    // answer is oldest, so 256 - 192 = 64 have gone at the end: numbers 0 to 63, with 64 the
    // oldest still open.
    for (int i = 0; i < 256; ++i) {
        held.push_back(std::make_unique<Client>());
        ASSERT_TRUE(held.back()->connectTo(server_->lanPort()));
        ASSERT_EQ(held.back()->request(keepAliveGet("/api/echo")).status, 200) << i;
    }
    ASSERT_TRUE(waitConnections(192));
    for (int i = 0; i < 64; ++i)
        EXPECT_TRUE(held[size_t(i)]->waitClosed()) << i; // the longest resting went first
    EXPECT_TRUE(held[64]->isOpen());
    // The main port serves these although the LAN port is full, since 64 places are kept from it.
    // They come one after another and close, so they need one place at a time.
    for (int i = 0; i < 48; ++i) {
        Client main;
        ASSERT_EQ(connect(main).request(get("/api/echo")).status, 200) << i;
    }
}

// An extra address on the loopback interface for as long as the object lives, so a client can
// connect from a private or a public address without leaving this machine.
class LoopbackAlias {
public:
    // Adds the address for a single host, /32 or /128. "nodad" leaves out the check for duplicates
    // that would keep a new IPv6 address unusable for a moment. It needs the right to change the
    // network, so callers check present().
    explicit LoopbackAlias(const QString& address) : address_(address)
    {
        const bool v6 = address.contains(QLatin1Char(':'));
        const QStringList arguments = v6 ? QStringList{"-6", "addr", "add", address + "/128", "dev", "lo", "nodad"}
                                         : QStringList{"addr", "add", address + "/32", "dev", "lo"};
        const ProgramResult added = runProgram("ip", arguments);
        added_ = added.exitCode == 0;
        // "File exists" means that the address was there before. It can be used just the same, but
        // added_ stays false, so the destructor leaves it alone.
        present_ = added_ || added.err.contains("File exists");
        error_ = QString::fromUtf8(added.err);
    }
    ~LoopbackAlias()
    {
        if (added_) // only what this test added
            runProgram("ip", {"addr", "del", address_ + (address_.contains(QLatin1Char(':')) ? "/128" : "/32"), "dev", "lo"});
    }
    // A copy would remove the address when it goes, while the original still counts on it.
    LoopbackAlias(const LoopbackAlias&) = delete;
    LoopbackAlias& operator=(const LoopbackAlias&) = delete;

    bool present() const { return present_; }
    const QString& error() const { return error_; }

private:
    QString address_;
    QString error_;
    bool added_ = false;
    bool present_ = false;
};

TEST_F(HttpServerTest, LanListenerServesPrivateClientsOnly)
{
    // The private and public addresses below live on the loopback interface of a network
    // namespace of this test process's own, so no traffic to them can leave the machine.
    if (::unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "needs root for a network namespace of its own";
    ASSERT_EQ(runProgram("ip", {"link", "set", "lo", "up"}).exitCode, 0);
    LogCapture log;
    startServer(true);
    ASSERT_NE(server_->lanPort(), 0);
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.3", true},        {"127.0.0.2", false},       {"127.2.9.9", false},   {"10.255.255.254", true},   {"172.16.0.1", true},   {"172.31.255.255", true},
        {"192.168.255.254", true},  {"169.254.7.7", true},      {"fd00:4b:1::7", true},
        {"172.32.0.1", false},      {"172.15.255.254", false},  {"11.0.0.1", false},    {"100.64.0.1", false},
        {"198.51.100.7", false},    {"2001:db8:4b::7", false},
    };
    int served = 0;
    for (const Case& c : cases) {
        const QString text = QString::fromLatin1(c.address);
        const QHostAddress address(text);
        std::unique_ptr<LoopbackAlias> alias;
        if (!address.isLoopback()) {
            alias = std::make_unique<LoopbackAlias>(text);
            ASSERT_TRUE(alias->present()) << c.address << ": " << alias->error().toStdString();
        }
        Client client;
        // The address serves as target and as source, so the server sees the client coming from
        // it.
        ASSERT_TRUE(client.connectTo(server_->lanPort(), address, address)) << c.address;
        const Reply reply = client.request(get("/api/echo"));
        if (c.allowed) {
            ++served;
            EXPECT_EQ(reply.status, 200) << c.address;
            // The tolerant comparison takes an IPv4 address and its IPv6-mapped form for the same,
            // since the handler may be given either.
            EXPECT_TRUE(QHostAddress(bodyOf(reply).value("client").toString()).isEqual(address, QHostAddress::TolerantConversion))
                << c.address << " " << bodyOf(reply).value("client").toString().toStdString();
        } else {
            EXPECT_EQ(reply.status, 403) << c.address;
            EXPECT_EQ(reply.statusLine, "HTTP/1.1 403 Forbidden") << c.address;
            EXPECT_EQ(reply.body, "{\"error\":\"lan_only\",\"ok\":false}") << c.address;
            EXPECT_EQ(reply.header("connection"), "close") << c.address;
            // IPv4 clients are named as people write them, not in their IPv6-mapped form.
            EXPECT_TRUE(log.hasLine("WARN", QStringLiteral("Refused HTTP %1 from %2 (not a private network)")
                                                .arg(server_->lanPort())
                                                .arg(text)))
                << log.text().toStdString();
            EXPECT_EQ(server_->connectionCount(), 0) << c.address << ": refused clients do not count";
            EXPECT_TRUE(client.waitClosed()) << c.address;

            Client mainPort; // the main listener has no address filter
            ASSERT_TRUE(mainPort.connectTo(server_->port(), address, address)) << c.address;
            EXPECT_EQ(mainPort.request(get("/api/echo")).status, 200) << c.address;
            ++served;
        }
    }
    // A case raises `served` once whichever way it goes: an allowed client is served on the LAN
    // port, a refused one on the main port. The refused requests themselves must not have reached
    // the handler.
    EXPECT_EQ(counters_->echo, served);
}

// One port can't have two listeners, so the main one gets it and start() still succeeds. A
// lanPort() of 0 is the sign that no LAN listener is running.
TEST_F(HttpServerTest, LanPortEqualToTheMainPortStartsNoLanListener)
{
    const quint16 port = freeTcpPort();
    ASSERT_TRUE(server_->start(QStringLiteral("127.0.0.1"), port, false, QSslConfiguration(), port));
    EXPECT_EQ(server_->port(), port);
    EXPECT_EQ(server_->lanPort(), 0);
}

TEST_F(HttpServerTest, IdleConnectionsAreReapedButNotWhileAnAnswerIsPending)
{
    // The second number is the limit, 600 ms without anything happening. The slow answer takes
    // 1500 ms, more than twice that, so its connection lives on only because a pending answer
    // doesn't count as rest.
    server_->setIdleLimits(100, 600);
    startServer();
    Client idle;
    connect(idle);
    EXPECT_EQ(idle.request(keepAliveGet("/api/echo")).status, 200);
    // Connects and sends nothing, so it is reaped without ever having had an answer.
    Client silent;
    connect(silent);
    Client waiting;
    connect(waiting).send(keepAliveGet("/api/slow?ms=1500"));

    EXPECT_TRUE(idle.waitClosed(3000));
    EXPECT_TRUE(silent.waitClosed(3000));
    Reply reply;
    ASSERT_TRUE(waiting.read(&reply));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(waiting.isOpen());
    EXPECT_TRUE(waiting.waitClosed(3000)) << "idle again after its answer";
}

// A client on a raw socket with a small receive window, so that what it does not read soon
// backs up into the server.
class RawReader {
public:
    explicit RawReader(quint16 port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Set before connecting, because the window that TCP offers is agreed on while the
        // connection is being made. With a small one the server's data backs up after a short
        // while.
        const int window = 32768;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawReader() { ::close(fd_); }
    bool connected() const { return connected_; }
    // Meant for short requests that fit the socket's buffer: the call may block, and how much was
    // taken isn't looked at.
    void send(const QByteArray& bytes) { ::send(fd_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL); }
    // Takes what has arrived, at most `max` bytes; false once the server has closed or reset.
    bool readSome(qint64 max)
    {
        QByteArray chunk(int(max), Qt::Uninitialized);
        // Must not block, since the test's thread also has to turn the event loop for the server.
        // "Nothing there yet" comes back as EAGAIN and counts as still connected; 0 is the
        // server's close and other errors are its end too.
        const ssize_t n = ::recv(fd_, chunk.data(), size_t(max), MSG_DONTWAIT);
        if (n > 0)
            received += chunk.left(int(n));
        return n > 0 || (n < 0 && errno == EAGAIN);
    }
    QByteArray received;

private:
    int fd_ = -1;
    bool connected_ = false;
};

TEST_F(HttpServerTest, ReaderThatStopsReadingIsCutOffButASlowOneIsNot)
{
    LogCapture log;
    server_->setIdleLimits(100, 2000);
    startServer();
    // 64 MiB is far more than the sockets' buffers take in, so the answer can't leave the server
    // unless the client reads.
    ASSERT_TRUE(writeFileBytes(files_ + "/huge.bin", QByteArray(64 * 1048576, 'h')));
    QByteArray steady(8 * 1048576, '\0');
    for (int i = 0; i < steady.size(); ++i)
        steady[i] = char(i % 253);
    ASSERT_TRUE(writeFileBytes(files_ + "/steady.bin", steady));

    // Kept alive, and closing after the answer: neither holds its socket once its reader stalls.
    RawReader keptAlive(server_->port());
    RawReader closing(server_->port());
    ASSERT_TRUE(keptAlive.connected() && closing.connected());
    keptAlive.send(keepAliveGet("/api/file?name=huge.bin"));
    closing.send(get("/api/file?name=huge.bin"));
    // Both connections must be cut as stalled, the kept-alive one and the one that would close
    // after its answer. Counting the log lines tells this from an ordinary close.
    EXPECT_TRUE(QTest::qWaitFor([&] { return log.text().count(QStringLiteral("[WARN] Stalled HTTP connection closed")) == 2; },
                                15000));
    EXPECT_TRUE(waitConnections(0));

    // A reader that takes a little at a time, for longer than the stall limit, gets it all.
    RawReader slow(server_->port());
    ASSERT_TRUE(slow.connected());
    slow.send(get("/api/file?name=steady.bin"));
    QElapsedTimer clock;
    clock.start();
    // Takes at most 64 KiB and then pauses 20 ms. 8 MiB need at least 128 such rounds, or 2.56 s,
    // so the transfer lasts longer than the limit of 2000 ms while no single pause comes near it.
    // The last check confirms that it did.
    while (slow.readSome(65536) && clock.elapsed() < 60000)
        QTest::qWait(20);
    ASSERT_TRUE(slow.received.contains("\r\n\r\n"));
    EXPECT_TRUE(slow.received.mid(slow.received.indexOf("\r\n\r\n") + 4) == steady);
    EXPECT_GT(clock.elapsed(), 2000) << "the transfer outlasted the stall limit";
    // Still the two from the readers that stopped, so the slow one got its file without being
    // taken for stalled.
    EXPECT_EQ(log.text().count(QStringLiteral("Stalled HTTP connection closed")), 2);
}

TEST_F(HttpServerTest, StopDropsConnectionsAndStartListensAgain)
{
    startServer();
    Client client;
    connect(client);
    ASSERT_TRUE(waitConnections(1));
    // Kept aside because port() goes on naming the last port after the stop, which the check below
    // compares. The start that follows asks the system for a port again and may get another.
    const quint16 port = server_->port();
    server_->stop();
    EXPECT_FALSE(server_->isListening());
    EXPECT_EQ(server_->port(), port);
    EXPECT_EQ(server_->connectionCount(), 0);
    EXPECT_TRUE(client.waitClosed());
    startServer();
    Client next;
    EXPECT_EQ(connect(next).request(get("/api/echo")).status, 200);
}

TEST_F(HttpServerTest, MainListenerWithTls)
{
    const QSslConfiguration tls = httptest::makeTlsConfiguration(dir_.path());
    ASSERT_FALSE(tls.localCertificate().isNull());
    startServer(true, true, tls);
    EXPECT_TRUE(server_->isHttps());

    Client secure(true);
    ASSERT_TRUE(secure.connectTo(server_->port()));
    const Reply reply = secure.request(keepAliveGet("/api/bigjson?n=300", "Accept-Encoding: gzip\r\n"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-encoding"), "gzip");
    QByteArray content(2 * 1048576, 'k');
    ASSERT_TRUE(writeFileBytes(files_ + "/tls.bin", content));
    EXPECT_TRUE(secure.request(keepAliveGet("/api/file?name=tls.bin")).body == content);

    // curl is a second opinion on the TLS side. With -k it accepts a certificate that it can't
    // verify, as the one made for the test is.
    const ProgramResult curl = runProgram(
        "curl", {"-s", "-k", QStringLiteral("https://127.0.0.1:%1/api/echo").arg(server_->port())});
    EXPECT_TRUE(curl.out.contains("\"method\":\"GET\"")) << curl.err.constData();

    Client plain; // plain HTTP on the TLS port never reaches the server: it is told to use https
    connect(plain).send(get("/api/echo"));
    Reply refused;
    ASSERT_TRUE(plain.read(&refused));
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.body.contains("https://")) << refused.body.constData();
    EXPECT_TRUE(plain.waitClosed());
    // Just the secure client. The plain one got its hint and was closed without taking a place
    // among the connections.
    EXPECT_EQ(server_->connectionCount(), 1);

    Client lan; // the LAN listener stays plain
    ASSERT_TRUE(lan.connectTo(server_->lanPort()));
    EXPECT_EQ(lan.request(get("/api/echo")).status, 200);
}

TEST_F(HttpServerTest, StopAlsoDropsConnectionsStillInTheirTlsHandshake)
{
    const QSslConfiguration tls = httptest::makeTlsConfiguration(dir_.path());
    ASSERT_FALSE(tls.localCertificate().isNull());
    startServer(false, true, tls);
    Client silent; // connects but never starts its handshake
    // The system completes the TCP connection by itself, so the client sees it open although no
    // TLS has been spoken. Such a connection isn't yet one of the server's ordinary ones, and
    // stop() has to find it all the same.
    ASSERT_TRUE(connect(silent).isOpen());
    QTest::qWait(200); // accepted, waiting for a handshake that does not come
    server_->stop();
    EXPECT_TRUE(silent.waitClosed(3000)) << "closed by the stop, not by the 15 s handshake limit";
    EXPECT_EQ(server_->connectionCount(), 0);
}

// A restart with another certificate or on another port never cuts a connection that is open:
// it finishes on the listener that took it, which goes after its last connection. Only a real
// stop ends such connections, and then at once.
TEST_F(HttpServerTest, RestartsLetOpenConnectionsFinishAndAStopEndsThem)
{
    // One folder for each certificate, so that making the second leaves the first one's files
    // alone.
    for (const char* folder : {"a", "b"})
        ASSERT_TRUE(QDir().mkpath(dir_.filePath(folder)));
    const QSslConfiguration tls = httptest::makeTlsConfiguration(dir_.filePath("a"));
    const QSslConfiguration renewed = httptest::makeTlsConfiguration(dir_.filePath("b"));
    startServer(false, true, tls);
    const quint16 first = server_->port();
    const auto shownCertificate = [](Client& client) {
        return qobject_cast<QSslSocket*>(client.socket())->peerCertificate();
    };
    // Asks whether the port still takes connections. The system answers for a listening socket by
    // itself, so the blocking wait works without the server's event loop.
    const auto listensOn = [](quint16 port) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        return probe.waitForConnected(3000);
    };
    Client early(true);
    EXPECT_EQ(connect(early).request(keepAliveGet("/api/echo")).status, 200);

    // The same port with a new certificate: the one listener shows it to newcomers only.
    LogCapture log;
    // Same address and port, so the listener stays and only its settings change: nothing is
    // counted as replaced.
    ASSERT_TRUE(server_->start(QStringLiteral("0.0.0.0"), first, true, renewed, 0));
    EXPECT_EQ(server_->replacedListenerCount(), 0);
    Client later(true);
    EXPECT_EQ(connect(later).request(keepAliveGet("/api/echo")).status, 200);
    EXPECT_EQ(shownCertificate(later), renewed.localCertificate());
    // A certificate is shown during the handshake, so the early connection keeps the old one for
    // its whole life, while the later one got the new.
    EXPECT_EQ(shownCertificate(early), tls.localCertificate());
    EXPECT_EQ(early.request(keepAliveGet("/api/echo")).status, 200);
    EXPECT_TRUE(log.hasLine("INFO", QStringLiteral("HTTP listener on 0.0.0.0:%1 keeps its connections; new ones get "
                                                   "the new TLS settings")
                                        .arg(first)))
        << log.text().toStdString();

    // Another port: the new listener serves, the old one takes nobody new and keeps its two.
    ASSERT_TRUE(server_->start(QStringLiteral("0.0.0.0"), freeTcpPort(), true, renewed, 0));
    const quint16 second = server_->port();
    EXPECT_NE(second, first);
    EXPECT_EQ(server_->replacedListenerCount(), 1);
    EXPECT_TRUE(log.hasLine("INFO", QStringLiteral("HTTP listener on 0.0.0.0:%1 replaced; 2 connections finish on it").arg(first)))
        << log.text().toStdString();
    EXPECT_FALSE(listensOn(first));
    Client moved(true);
    EXPECT_EQ(connect(moved).request(keepAliveGet("/api/echo")).status, 200);
    for (Client* client : {&early, &later})
        EXPECT_EQ(client->request(keepAliveGet("/api/echo")).status, 200);
    // The old listener goes when the last of its connections has ended, so both have to leave
    // before the count falls to 0.
    early.socket()->disconnectFromHost();
    later.socket()->disconnectFromHost();
    EXPECT_TRUE(QTest::qWaitFor([&] { return server_->replacedListenerCount() == 0; }, 5000));
    EXPECT_TRUE(log.hasLine("INFO", QStringLiteral("HTTP listener on 0.0.0.0:%1: its last connection ended").arg(first)));

    // Once more with a connection left on the old listener: the stop ends it with the rest.
    ASSERT_TRUE(server_->start(QStringLiteral("0.0.0.0"), freeTcpPort(), true, renewed, 0));
    EXPECT_EQ(server_->replacedListenerCount(), 1);
    Client newest(true);
    EXPECT_EQ(connect(newest).request(keepAliveGet("/api/echo")).status, 200);
    server_->stop();
    // `moved` belongs to the listener that was just replaced and `newest` to the current one. The
    // stop has to reach both.
    for (Client* client : {&moved, &newest})
        EXPECT_TRUE(client->waitClosed(3000));
    EXPECT_EQ(server_->connectionCount(), 0);
    EXPECT_EQ(server_->replacedListenerCount(), 0);
    EXPECT_FALSE(listensOn(second));
}

// start() fails and nothing listens. It doesn't fall back to plain HTTP, which would send in the
// clear what was meant to be encrypted.
TEST_F(HttpServerTest, HttpsWithoutCertificateDoesNotStart)
{
    EXPECT_FALSE(server_->start(QStringLiteral("127.0.0.1"), 0, true, QSslConfiguration(), 0));
    EXPECT_FALSE(server_->isListening());
}

// The log names the address and port that could not be had, so a busy port can be found.
TEST_F(HttpServerTest, BusyPortIsNamedInTheListenError)
{
    const QSslConfiguration tls = httptest::makeTlsConfiguration(dir_.path());
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    const quint16 port = holder.serverPort();
    // The https round has a valid certificate, so the busy port is the one thing left that can
    // fail. `holder` keeps the port for the whole test.
    for (const bool https : {true, false}) {
        LogCapture log;
        EXPECT_FALSE(server_->start(QStringLiteral("127.0.0.1"), port, https, tls, 0));
        const QString expected = QStringLiteral("HTTP%1 listen failed on 127.0.0.1:%2: The bound address is already in use")
                                     .arg(https ? QStringLiteral("S") : QString())
                                     .arg(port);
        EXPECT_TRUE(log.hasLine("ERROR", expected)) << log.text().toStdString();
    }
}

TEST_F(HttpServerTest, UnusableBindAddressFailsTheStart)
{
    // This address is from a range set aside for documentation and isn't one of this machine's, so
    // it can't be bound.
    EXPECT_FALSE(server_->start(QStringLiteral("203.0.113.77"), 0, false, QSslConfiguration(), 0));
    EXPECT_FALSE(server_->isListening());
}


// A client that holds back what it receives: a small read buffer and nobody reading it.
void stopReading(Client& client)
{
    // Qt stops taking data from the system once 16 KiB wait unread, and then the system's buffers
    // and the server's fill up in turn. The readyRead handlers have to go as well, or they would
    // empty the buffer. It works before the client is connected, which is how the tests use it.
    client.socket()->setReadBufferSize(16384);
    QObject::disconnect(client.socket(), &QIODevice::readyRead, nullptr, nullptr);
}

// Reads without limit until one whole answer is in.
bool readEverything(Client& client, Reply* reply, int timeoutMs = 30000)
{
    // 0 means no limit, so the data held back starts to flow again. As stopReading has cut the
    // readyRead handlers, the condition fetches the bytes itself on each round, until a whole
    // answer can be taken from the buffer.
    client.socket()->setReadBufferSize(0);
    return QTest::qWaitFor(
        [&] {
            client.received() += client.socket()->readAll();
            return httptest::takeReply(client.received(), reply);
        },
        timeoutMs);
}

TEST_F(HttpServerTest, ReaderThatStopsReadingIsCutOffOverTlsAsOverPlain)
{
    LogCapture log;
    const QSslConfiguration tls = httptest::makeTlsConfiguration(dir_.path());
    ASSERT_FALSE(tls.localCertificate().isNull());
    ASSERT_TRUE(writeFileBytes(files_ + "/huge.bin", QByteArray(64 * 1048576, 'h')));
    server_->setIdleLimits(100, 3600000); // the idle sweep stays out of the way
    server_->setWriteStallLimits(100, 1000);
    for (const bool secure : {false, true}) {
        const char* scheme = secure ? "https" : "http";
        startServer(false, secure, tls);
        // The log covers both rounds, so the second has to count from what the first left there.
        // Each round adds two lines, one for each client.
        const int before = log.text().count(QStringLiteral("[WARN] Stalled HTTP connection closed"));
        Client keptAlive(secure);
        Client closing(secure);
        for (Client* client : {&keptAlive, &closing}) {
            // Before connecting, so that not even the first bytes are read by the client's usual
            // handlers.
            stopReading(*client);
            connect(*client);
        }
        keptAlive.send(keepAliveGet("/api/file?name=huge.bin"));
        closing.send(get("/api/file?name=huge.bin"));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return log.text().count(QStringLiteral("[WARN] Stalled HTTP connection closed")) == before + 2; },
            15000))
            << scheme;
        EXPECT_TRUE(waitConnections(0)) << scheme;
    }
}

TEST_F(HttpServerTest, KeptAliveAnswerStillGoingOutIsNotIdleOverTlsAsOverPlain)
{
    const QSslConfiguration tls = httptest::makeTlsConfiguration(dir_.path());
    ASSERT_FALSE(tls.localCertificate().isNull());
    server_->setIdleLimits(100, 500);
    server_->setWriteStallLimits(100, 3600000); // the write-stall guard stays out of the way
    // TLS holds data in a layer of its own between server and socket. Bytes waiting there must
    // count as an answer on its way, just as those in a plain socket do; otherwise the secure
    // round would be closed as idle.
    for (const bool secure : {false, true}) {
        const char* scheme = secure ? "https" : "http";
        startServer(false, secure, tls);
        Client client(secure);
        stopReading(client);
        connect(client).send(keepAliveGet("/api/blob?mb=16"));
        QTest::qWait(1500); // takes nothing for three idle limits while the answer waits
        Reply reply;
        ASSERT_TRUE(readEverything(client, &reply)) << scheme;
        EXPECT_EQ(reply.status, 200) << scheme;
        EXPECT_EQ(reply.body.size(), 16 * 1048576) << scheme;
        EXPECT_EQ(reply.header("connection"), "keep-alive") << scheme;
    }
}

TEST_F(HttpServerTest, HeadMustKeepAPace)
{
    // Windows of 20 s and 40 s shortened to 800 ms and 1600 ms; 500 bytes then buy 40 ms.
    qputenv("KOVA_HEAD_PACE_MS", "800,1600");
    server_ = std::make_unique<HttpServer>();
    // The hook is read when the server is made, so it can be removed right after. Left set, it
    // would shorten the windows of the servers in later tests.
    qunsetenv("KOVA_HEAD_PACE_MS");
    server_->setApiHandler(std::make_unique<TestApi>(counters_, files_));
    startServer();
    QElapsedTimer clock;

    // A byte every 100 ms is never quiet for long, and still too slow.
    Client trickle;
    clock.start();
    connect(trickle).send("GET /api/echo HTTP/1.1\r\nHost: nas\r\nX-Slow: ");
    bool closed = false;
    for (int i = 0; i < 60 && !closed; ++i) {
        trickle.send("x");
        closed = trickle.waitClosed(100);
    }
    EXPECT_TRUE(closed) << "a head that trickles in is closed";
    // At this scale a byte buys 0.08 ms, so the slow letters add next to nothing and the first
    // window of 800 ms decides. The bounds leave 100 ms below it and 700 ms above for a busy
    // machine.
    EXPECT_GE(clock.elapsed(), 700);
    EXPECT_LT(clock.elapsed(), 1500);
    EXPECT_TRUE(trickle.received().isEmpty());

    // A connection that says nothing at all is closed after the first window.
    Client silent;
    clock.restart();
    connect(silent);
    EXPECT_TRUE(silent.waitClosed(3000));
    EXPECT_GE(clock.elapsed(), 700);

    // A head arriving at more than the minimal rate may take longer than the first window...
    Client steady;
    clock.restart();
    connect(steady).send("GET /api/echo?steady=1 HTTP/1.1\r\nHost: nas\r\n");
    while (clock.elapsed() < 1200) {
        // Each line is 1209 bytes and buys about 97 ms, while a round takes about 80, so the head
        // stays ahead of its deadline. 1200 ms is past the first window and inside the second.
        steady.send("X-Pad: " + QByteArray(1200, 'p') + "\r\n");
        ASSERT_FALSE(steady.waitClosed(80)) << "closed after " << clock.elapsed() << " ms";
    }
    Reply reply = steady.request("\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(bodyOf(reply).value("query").toString(), "steady=1");

    // ...but never longer than the second.
    Client endless;
    clock.restart();
    connect(endless).send("GET /api/echo HTTP/1.1\r\nHost: nas\r\n");
    closed = false;
    for (int i = 0; i < 60 && !closed; ++i) {
        // The same pace as before, but without an end. After 1600 ms some 20 lines or 24 KB have
        // come, well below the 64 KiB limit for a head, so it is the second window that closes the
        // connection and not the size.
        endless.send("X-Pad: " + QByteArray(1200, 'p') + "\r\n");
        closed = endless.waitClosed(80);
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(clock.elapsed(), 1500);
    EXPECT_LT(clock.elapsed(), 2500);

    // A kept-alive connection's pace starts with the first byte of its next head.
    Client kept;
    EXPECT_EQ(connect(kept).request(keepAliveGet("/api/echo")).status, 200);
    // Longer than the first window of 800 ms. If the clock ran from the last answer, the
    // connection would be gone by now.
    QTest::qWait(1000);
    EXPECT_TRUE(kept.isOpen());
    EXPECT_EQ(kept.request(keepAliveGet("/api/echo")).status, 200);

    // The head rule is not a body's: within its grace a body may arrive slowly as long as it keeps arriving.
    Client slowBody;
    connect(slowBody).send("POST /api/size HTTP/1.1\r\nHost: nas\r\nContent-Length: 20\r\n\r\n");
    // Twenty bytes at 100 ms each take two seconds, longer than both windows of the head. A body
    // judged by the head's rule would be cut off.
    for (int i = 0; i < 20; ++i) {
        QTest::qWait(100);
        slowBody.send("b");
    }
    ASSERT_TRUE(slowBody.read(&reply));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(bodyOf(reply).value("size").toInt(), 20);
    // The steady head and the two requests on the kept-alive connection. The heads that were
    // closed never became requests.
    EXPECT_EQ(counters_->echo, 3);
}

// Buffered bodies share one ceiling of 256 MiB, counted as their bytes arrive: declared lengths
// reserve nothing. An account holds at most a quarter of it, and a small body anybody may send
// (a sign-in) finds room however full it is.
TEST_F(HttpServerTest, BufferedBodiesShareOneCeilingCountedAsTheyArrive)
{
    // The bodies held nearly in wait for their last byte until the end; on a busy machine that
    // is past the body pace's grace and window, which would close the first before the last came.
    const ScopedEnv patientBodies("KOVA_BODY_PACE_MS", "600000,600000");
    makeServer();
    startServer();
    // Chosen to pass the limit of 32 MiB for one request and to fill the shares in few steps: two
    // make 62 of an account's 64 MiB, eight make 248 of the 256 MiB.
    const int bodySize = 31 * 1048576;
    const auto head = [&](const QByteArray& account) {
        return "POST /api/private HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\nExpect: 100-continue\r\nAuthorization: Bearer "
               + account + "\r\nContent-Length: " + QByteArray::number(bodySize) + "\r\n\r\n";
    };
    // The missing byte keeps a body unfinished, and so held in memory, for as long as the test
    // wants.
    const QByteArray allButOne(bodySize - 1, 'b');
    // Heard "100 Continue": the body may come.
    const auto admitted = [&](Client& client, const QByteArray& account) {
        return connect(client).request(head(account)).status == 100;
    };
    const auto refusedOnTheWay = [&](Client& client) {
        client.send(allButOne);
        Reply reply;
        // A body within the limit that finds no room is told to come again, never that it is too large.
        return client.read(&reply, false, 30000) && reply.status == 503
               && reply.body == "{\"error\":\"server_busy\",\"ok\":false}" && client.waitClosed();
    };
    // Sends all of a body but its last byte and waits until the server holds it.
    const auto nearlyIn = [&](Client& client) {
        // Looks for the exact difference, so just one body may be on its way at a time.
        const qint64 before = server_->bufferedBodyBytes();
        client.send(allButOne);
        return QTest::qWaitFor([&] { return server_->bufferedBodyBytes() == before + allButOne.size(); }, 30000);
    };
    const auto signInAnswered = [&] {
        Client client;
        const QByteArray body(600, ' ');
        return connect(client).request("POST /api/open HTTP/1.1\r\nHost: nas\r\nContent-Length: 600\r\n\r\n" + body).status == 200;
    };

    // Nine announced bodies of 31 MiB, each holding a few bytes so far: nothing is full.
    std::vector<std::unique_ptr<Client>> announced;
    // Together they announce 279 MiB, more than the ceiling, but hold 54000 bytes. If announced
    // lengths were reserved, the ninth would be refused.
    for (int i = 0; i < 9; ++i) {
        announced.push_back(std::make_unique<Client>());
        ASSERT_TRUE(admitted(*announced.back(), "good-" + QByteArray::number(i))) << i;
        announced.back()->send(QByteArray(6000, 'b'));
    }
    EXPECT_TRUE(signInAnswered());
    announced.clear();
    // The announced bodies have to be gone before the filling starts, so that their bytes don't
    // count in the sums below.
    ASSERT_TRUE(waitConnections(0));

    // Two bodies nearly in fill an account's quarter: its third is refused on the way, while
    // another account's body still fits.
    std::vector<std::unique_ptr<Client>> filling;
    const auto fill = [&](const QList<QByteArray>& accounts) {
        for (const QByteArray& account : accounts) {
            filling.push_back(std::make_unique<Client>());
            if (!admitted(*filling.back(), account) || !nearlyIn(*filling.back()))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(fill({"good-a", "good-a"}));
    Client third;
    ASSERT_TRUE(admitted(third, "good-a"));
    // The third body's head was let in, since its length reserves nothing. It is refused when its
    // bytes would take the account past 64 MiB, as 62 and 31 make 93.
    EXPECT_TRUE(refusedOnTheWay(third));

    // Three more accounts bring the whole to 248 MiB: a body that would pass the ceiling is
    // refused, a sign-in still finds room.
    ASSERT_TRUE(fill({"good-b", "good-b", "good-c", "good-c", "good-d", "good-d"}));
    Client overTheCeiling;
    ASSERT_TRUE(admitted(overTheCeiling, "good-e"));
    // "good-e" has nothing under way, so its own share can't be the reason: 248 MiB are held and
    // 31 more would make 279. The sign-in's 600 bytes are still taken.
    EXPECT_TRUE(refusedOnTheWay(overTheCeiling));
    EXPECT_TRUE(signInAnswered());

    // An answered body gives its bytes back.
    filling[0]->send("b");
    Reply answer;
    ASSERT_TRUE(filling[0]->read(&answer, false, 30000));
    EXPECT_EQ(bodyOf(answer).value("size").toInt(), bodySize);
    Client next;
    // The answered body has left about 217 MiB in use, so 31 more fit. This is the account that
    // was refused a moment ago.
    ASSERT_TRUE(admitted(next, "good-e"));
    next.send(allButOne + "b");
    ASSERT_TRUE(next.read(&answer, false, 30000));
    EXPECT_EQ(bodyOf(answer).value("size").toInt(), bodySize);
}

// One account holds at most a quarter of the places with bodies under way, whatever their pace;
// another account's body still comes in.
TEST_F(HttpServerTest, OneAccountHoldsAtMostAQuarterOfThePlacesWithBodies)
{
    startServer();
    const auto head = [](const QByteArray& account) {
        return "POST /api/private HTTP/1.1\r\nHost: nas\r\nExpect: 100-continue\r\nAuthorization: Bearer " + account
               + "\r\nContent-Length: 1000000\r\n\r\n";
    };
    std::vector<std::unique_ptr<Client>> bodies;
    // 64 is a quarter of the 256 places. The status 100 shows that the head was accepted, and with
    // no byte of the body sent the request stays under way and holds its place.
    for (int i = 0; i < 64; ++i) {
        bodies.push_back(std::make_unique<Client>());
        ASSERT_EQ(connect(*bodies.back()).request(head("good-a")).status, 100) << i;
    }
    Client beyond;
    const Reply refused = connect(beyond).request(head("good-a"));
    // Most of the server's places are still free, so this 503 is the account's own limit. The
    // other account's body is let in right after it.
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "{\"error\":\"too_many_connections\",\"ok\":false}");
    EXPECT_TRUE(beyond.waitClosed());
    Client other;
    EXPECT_EQ(connect(other).request(head("good-b")).status, 100);

    // A body that ends gives its place back.
    bodies.front().reset();
    // There were 65 connections, the 64 bodies and the other account's; the refused one is already
    // closed. Dropping one body leaves 64, and only when the server has noticed may the account
    // try again.
    ASSERT_TRUE(waitConnections(64));
    Client again;
    EXPECT_EQ(connect(again).request(head("good-a")).status, 100);
}

TEST_F(HttpServerTest, FullServerMakesRoomByClosingTheConnectionRestingLongest)
{
    server_->setMakeRoomIdleMs(300);
    startServer();
    Client inProgress; // oldest of all, but in the middle of a request
    // The blank line is missing, so the request isn't complete and the connection isn't resting,
    // although it is the oldest.
    connect(inProgress).send("GET /api/echo?late=1 HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\n");
    QTest::qWait(50);
    Client resting; // rests longest between requests
    connect(resting);
    QTest::qWait(50);
    std::vector<std::unique_ptr<Client>> others;
    // With the two above, these fill the 256 places. The short waits before them keep the ages
    // apart, so `resting` is clearly the one that has rested longest.
    for (int i = 0; i < 254; ++i) {
        others.push_back(std::make_unique<Client>());
        ASSERT_TRUE(others.back()->connectTo(server_->port()));
    }
    ASSERT_TRUE(waitConnections(256));
    EXPECT_EQ(others.front()->request(keepAliveGet("/api/echo")).status, 200); // active again
    // Longer than the 300 ms after which a resting connection may be closed to make room.
    QTest::qWait(400);

    Client newcomer;
    EXPECT_EQ(connect(newcomer).request(keepAliveGet("/api/echo?new=1")).status, 200);
    EXPECT_TRUE(resting.waitClosed());
    EXPECT_TRUE(inProgress.isOpen());
    inProgress.send("\r\n");
    Reply late;
    ASSERT_TRUE(inProgress.read(&late));
    EXPECT_EQ(bodyOf(late).value("query").toString(), "late=1");

    // Nobody has rested long enough and no head trickles: the connection resting longest after
    // an answer gives way before the silent ones, which may be clients whose request is on its way.
    server_->setMakeRoomIdleMs(3600000);
    ASSERT_TRUE(waitConnections(256));
    Client second;
    EXPECT_EQ(connect(second).request(get("/api/echo?second=1")).status, 200);
    // others[0] had its answer before `newcomer` and `inProgress` had theirs, so it has rested
    // longest after one. others[1] has been silent for longer still, but it never had an answer
    // and is spared.
    EXPECT_TRUE(others[0]->waitClosed());
    EXPECT_TRUE(others[1]->isOpen());
    EXPECT_TRUE(inProgress.isOpen());
    EXPECT_TRUE(newcomer.isOpen());
}

TEST_F(HttpServerTest, ClientThatHalfClosesAfterItsRequestStillGetsTheAnswer)
{
    const QSslConfiguration tls = httptest::makeTlsConfiguration(dir_.path());
    ASSERT_FALSE(tls.localCertificate().isNull());
    QByteArray content(3 * 1048576, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i % 249);
    ASSERT_TRUE(writeFileBytes(files_ + "/half.bin", content));
    struct Case {
        const char* name;
        QByteArray request;
        QByteArray body; // empty: a JSON answer of the slow job
    };
    // Answers of different kinds have to survive the half-close: a job still running, a file sent
    // in parts, a file from a job and a large body from memory. The kept-alive cases check that
    // the client's end of sending doesn't cut the answer either.
    const Case cases[] = {
        {"deferred json", get("/api/slow?ms=300"), QByteArray()},
        {"deferred json, kept alive", keepAliveGet("/api/slow?ms=300"), QByteArray()},
        {"file", get("/api/file?name=half.bin"), content},
        {"deferred file", get("/api/file?name=half.bin&deferred=1"), content},
        {"file, kept alive", keepAliveGet("/api/file?name=half.bin"), content},
        {"large answer", get("/api/blob?mb=8"), QByteArray(8 * 1048576, 'b')},
    };
    for (const bool secure : {false, true}) {
        startServer(false, secure, tls);
        for (const Case& c : cases) {
            const std::string name = std::string(secure ? "https " : "http ") + c.name;
            Client client(secure);
            connect(client).send(c.request);
            // Closes the sending side on the descriptor itself, while the client's socket object
            // goes on reading. The server sees the end of the input, possibly before it has
            // anything to send, and must not take it for a client that has left.
            ASSERT_EQ(::shutdown(int(client.socket()->socketDescriptor()), SHUT_WR), 0) << name;
            Reply reply;
            ASSERT_TRUE(readEverything(client, &reply)) << name;
            EXPECT_EQ(reply.status, 200) << name;
            if (c.body.isEmpty())
                EXPECT_TRUE(bodyOf(reply).value("ok").toBool()) << name;
            else
                EXPECT_TRUE(reply.body == c.body) << name;
            // True for the kept-alive cases as well: the client can send no further request, so
            // the connection has no use once its answer is out.
            EXPECT_TRUE(client.waitClosed()) << name;
        }
        EXPECT_TRUE(waitConnections(0));
    }
}

} // namespace
