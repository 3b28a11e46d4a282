// What one client address may cost the server: with the limits tightened for the test (and
// laid on loopback, which they spare otherwise), a flood of TLS slow heads from one address
// holds a few places and pays for a few handshakes a second, while a client from another
// address is served as usual. The LAN listener holds each address to the same limits.
#include <gtest/gtest.h>

#include "server/http/front_end_server.h"
#include "support/slow_head_flood.h"

namespace {

constexpr int kPerAddress = 8;
constexpr int kNewPerSecond = 16;
// Read when the listeners are made.
const bool kLimits = qputenv("KOVA_ADDRESS_LIMITS", QByteArray::number(kPerAddress) + "," + QByteArray::number(kNewPerSecond))
                     && qputenv("KOVA_HEAD_PACE_MS", "4000,8000");

class HttpServerAddressLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kLimits);
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(httptest::initFrontEndPaths(dir_));
        server = std::make_unique<HttpServer>();
        tls_ = httptest::makeTlsConfiguration(dir_.path());
        ASSERT_FALSE(tls_.localCertificate().isNull());
        ASSERT_TRUE(httptest::startWithLanPort(*server, QStringLiteral("0.0.0.0"), true, tls_));
        ASSERT_NE(server->lanPort(), 0);
    }

    QTemporaryDir dir_;
    QSslConfiguration tls_;
    std::unique_ptr<HttpServer> server; // made once the web root is known
};

TEST_F(HttpServerAddressLimits, OneAddressFloodingTheTlsPortCannotTakeTheServer)
{
    slowheads::raiseDescriptorLimit(16384);
    slowheads::Flood flood(server->port(), true, 1000, 1000, "GET / HTTP/1.1\r\nHost: nas\r\n");
    QElapsedTimer clock;
    clock.start();
    flood.start();
    slowheads::Turner turn{[this] { return server->connectionCount(); }};
    while (flood.established.load() < kPerAddress && clock.elapsed() < 20000)
        turn();
    const slowheads::Tally tally =
        slowheads::runClientWhile(server->port(), true, "GET /web/dashboard/ HTTP/1.1\r\nHost: nas\r\n\r\n", 40, 250,
                                  [&] { turn(); }, QHostAddress(QStringLiteral("127.0.0.3")));
    flood.stop();
    const qint64 seconds = clock.elapsed() / 1000 + 1;

    EXPECT_GE(flood.established.load(), kPerAddress);
    // The flooding address's places, and the client's one at a time (closed a moment late).
    EXPECT_LE(turn.most, kPerAddress + 2);
    // A burst of twice the rate, then the rate.
    EXPECT_LE(flood.established.load(), 2 * kNewPerSecond + kNewPerSecond * seconds);
    EXPECT_GE(tally.answered2xx * 100, tally.sent * 95) << tally.statusList();
}

TEST_F(HttpServerAddressLimits, TheLanPortHoldsEachAddressToItsShare)
{
    std::vector<std::unique_ptr<httptest::Client>> clients;
    for (int i = 0; i < kPerAddress + 4; ++i) {
        clients.push_back(std::make_unique<httptest::Client>());
        ASSERT_TRUE(clients.back()->connectTo(server->lanPort()));
    }
    // The ones over the limit are closed at once; the others stay.
    for (int i = kPerAddress; i < kPerAddress + 4; ++i)
        EXPECT_TRUE(clients[size_t(i)]->waitClosed()) << i;
    ASSERT_TRUE(QTest::qWaitFor([this] { return server->connectionCount() == kPerAddress; }, httptest::kWaitMs));
    // Another address has a share of its own.
    httptest::Client other;
    ASSERT_TRUE(other.connectTo(server->lanPort(), QHostAddress::LocalHost, QHostAddress(QStringLiteral("127.0.0.3"))));
    EXPECT_EQ(other.request(httptest::get("/web/dashboard/")).status, 200);
    // A place given back is a place for the same address again.
    clients.front().reset();
    ASSERT_TRUE(QTest::qWaitFor([this] { return server->connectionCount() == kPerAddress - 1; }, httptest::kWaitMs));
    httptest::Client again;
    ASSERT_TRUE(again.connectTo(server->lanPort()));
    EXPECT_EQ(again.request(httptest::get("/web/dashboard/")).status, 200);
}

} // namespace
