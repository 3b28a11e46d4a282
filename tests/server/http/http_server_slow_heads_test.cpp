// The TLS main port stays open to a normal client while two thousand sockets, each through its
// handshake, send their request heads one line at a time.
#include <gtest/gtest.h>

#include "server/http/front_end_server.h"
#include "support/slow_head_flood.h"

namespace {

// Windows for the head pace (first bytes, most), read when the server is made: longer than the
// service's own 20 s and 40 s, so that the attack, paying a handshake for every connection, can
// fill the server even on a busy machine, where each of its connections must last while the next
// hundreds come (a few a second there).
const bool kShortPace = qputenv("KOVA_HEAD_PACE_MS", "60000,240000");

TEST(HttpServerSlowHeads, TlsMainPortServesANormalClientThroughTwoThousandSlowHeads)
{
    ASSERT_TRUE(kShortPace);
    slowheads::raiseDescriptorLimit(16384);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(httptest::initFrontEndPaths(dir));
    const QSslConfiguration tls = httptest::makeTlsConfiguration(dir.path());
    ASSERT_FALSE(tls.localCertificate().isNull());
    HttpServer server;
    ASSERT_TRUE(server.start(QStringLiteral("127.0.0.1"), 0, true, tls, 0));

    slowheads::Flood flood(server.port(), true, 2000, 1000, "GET / HTTP/1.1\r\nHost: nas\r\n");
    flood.start();
    slowheads::Turner turn{[&server] { return server.connectionCount(); }};
    turn.untilFull(256, 240000);
    const slowheads::Tally tally
        = slowheads::runClientWhile(server.port(), true, "GET /web/dashboard/ HTTP/1.1\r\nHost: nas\r\n\r\n", 40, 250, [&] { turn(); });
    flood.stop();

    EXPECT_EQ(turn.most, 256) << "the attack never filled the server";
    EXPECT_GT(flood.established.load(), 256);
    EXPECT_GE(tally.answered2xx * 100, tally.sent * 95) << tally.statusList();
}

} // namespace
