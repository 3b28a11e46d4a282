// Loopback is spared the per-address limits (the relay client speaks for every phone from
// there), yet it is no free pass to WebDAV's places: downloads read at a crawl by a caller
// without an account, and one account's uploads on pace, each from 127.0.0.1 alone, leave a
// normal client on loopback its answers.
#include "webdav_fixture.h"
#include "support/slow_head_flood.h"

namespace {

using namespace davtest;

constexpr int kPlaces = 32;

class DavLoopbackFloods : public WebDavFixture {};

TEST_F(DavLoopbackFloods, ANormalClientIsAnsweredWhileLoopbackHoldsThePlaces)
{
    ASSERT_TRUE(qEnvironmentVariableIsEmpty("KOVA_ADDRESS_LIMITS"));
    slowheads::raiseDescriptorLimit(16384);
    {
        QFile big(path(QStringLiteral("public/big.bin")));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly) && big.resize(100 << 20));
    }
    const struct {
        const char* what;
        QByteArray head;
        int lineMs;
        qint64 readBuffer;
        int held;
    } cases[] = {
        {"crawling downloads", "GET /dav/public/big.bin HTTP/1.1\r\nHost: nas\r\n\r\n", 1000, 4096, kPlaces},
        {"one account's uploads on pace",
         "PUT /dav/public/slow.bin HTTP/1.1\r\nHost: nas\r\nAuthorization: " + basic("admin", "maple735")
             + "\r\nContent-Length: 100000\r\n\r\n" + QByteArray(6000, ' '),
         40, 0, kPlaces / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        slowheads::Flood flood(dav.port(), false, 40, c.lineMs, c.head);
        flood.setReadBufferSize(c.readBuffer);
        flood.start();
        slowheads::Turner turn{[this] { return dav.connectionCount(); }};
        turn.untilFull(c.held, 20000);
        const slowheads::Tally tally = slowheads::runClientWhile(
            dav.port(), false, "OPTIONS /dav/public/ HTTP/1.1\r\nHost: nas\r\nContent-Length: 0\r\n\r\n", 40, 250,
            [&] { turn(); }, QHostAddress(QStringLiteral("127.0.0.3")));
        flood.stop();
        EXPECT_GE(turn.most, c.held) << "the attack never took its places";
        EXPECT_GE(tally.answered2xx * 100, tally.sent * 95) << tally.statusList();
        ASSERT_TRUE(QTest::qWaitFor([this] { return dav.connectionCount() == 0; }, httptest::kWaitMs));
    }
}

} // namespace
