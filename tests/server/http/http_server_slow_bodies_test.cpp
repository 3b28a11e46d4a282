// Request bodies keep a pace as heads do, on the main port and the LAN port: a body that
// trickles is closed after its grace, and a server filled with trickling bodies still serves a
// normal client, because such a body gives way to a newcomer as a slow head does.
#include <gtest/gtest.h>

#include "server/http/front_end_server.h"
#include "support/slow_head_flood.h"

namespace {

using httptest::Client;
using httptest::Reply;

// Shortened windows, read when the server is made: heads 1.5 s and 3 s; bodies a grace of 1 s,
// then windows of 500 ms. The floor of 256 bytes a second stays as it is.
const bool kShortPace = qputenv("KOVA_HEAD_PACE_MS", "1500,3000") && qputenv("KOVA_BODY_PACE_MS", "1000,500");

class HttpServerSlowBodies : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kShortPace);
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(httptest::initFrontEndPaths(dir_));
        server = std::make_unique<HttpServer>();
        ASSERT_TRUE(httptest::startWithLanPort(*server, QStringLiteral("127.0.0.1"), false));
        ASSERT_NE(server->lanPort(), 0);
    }

    QTemporaryDir dir_;
    std::unique_ptr<HttpServer> server; // made once the web root is known
};

// The head of a request whose body is declared and then sent slowly, or not at all. Bodies this
// large go only to the API (the server without a router reads them and answers 404).
const QByteArray kPostHead = "POST /api/upload-later HTTP/1.1\r\nHost: nas\r\nContent-Length: 100000\r\n\r\n";

TEST_F(HttpServerSlowBodies, ATricklingBodyIsClosedAndAFastOneIsRead)
{
    for (const quint16 port : {server->port(), server->lanPort()}) {
        // Ten bytes a second: never quiet for long, and far below the floor.
        Client trickle;
        ASSERT_TRUE(trickle.connectTo(port));
        trickle.send(kPostHead);
        QElapsedTimer clock;
        clock.start();
        bool closed = false;
        while (!closed && clock.elapsed() < 8000) {
            trickle.send("x");
            closed = trickle.waitClosed(100);
        }
        EXPECT_TRUE(closed) << "port " << port << ": a trickling body holds its connection";
        EXPECT_GE(clock.elapsed(), 900) << "closed before its grace";
        // It hears why, in a status line, before the close.
        EXPECT_TRUE(trickle.received().startsWith("HTTP/1.1 408 ")) << "port " << port << ": " << trickle.received().left(80).toStdString();

        // Fifty kilobytes a second over two seconds, well past the grace: read whole.
        Client steady;
        ASSERT_TRUE(steady.connectTo(port));
        steady.send("POST /api/upload-later HTTP/1.1\r\nHost: nas\r\nContent-Length: 100000\r\n\r\n");
        for (int i = 0; i < 20; ++i) {
            steady.send(QByteArray(5000, 'b'));
            QTest::qWait(100);
        }
        Reply reply;
        ASSERT_TRUE(steady.read(&reply)) << "port " << port;
        EXPECT_EQ(reply.status, 404) << "port " << port; // the body was read
    }
}

TEST_F(HttpServerSlowBodies, MainAndLanPortsServeANormalClientThroughTrickingBodies)
{
    slowheads::raiseDescriptorLimit(16384);
    struct Case {
        quint16 port;
        int cap; // what the listener may hold
    } cases[] = {{server->port(), 256}, {server->lanPort(), 192}};
    for (const Case& c : cases) {
        // A whole head, then a dozen body bytes a second on each of a thousand sockets.
        slowheads::Flood flood(c.port, false, 1000, 1000, kPostHead);
        flood.start();
        slowheads::Turner turn{[this] { return server->connectionCount(); }};
        turn.untilFull(c.cap, 20000);
        const slowheads::Tally tally = slowheads::runClientWhile(
            c.port, false, "GET /web/dashboard/ HTTP/1.1\r\nHost: nas\r\n\r\n", 40, 250, [&] { turn(); });
        flood.stop();
        EXPECT_EQ(turn.most, c.cap) << "port " << c.port << ": the attack never filled the listener";
        EXPECT_GE(tally.answered2xx * 100, tally.sent * 95) << "port " << c.port << ": " << tally.statusList();
        ASSERT_TRUE(QTest::qWaitFor([this] { return server->connectionCount() == 0; }, 15000));
    }
}

} // namespace
