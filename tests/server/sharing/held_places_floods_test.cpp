// Places held by callers who keep them well never lock a newcomer out. Two accounts' uploads on
// pace, each at its account's share, leave WebDAV room for a third caller, plain and over TLS;
// crawling downloads of a site's large file from six addresses leave the site room for a
// visitor's page. The per-address limits are laid on loopback, at the figures every other
// address gets.
#include "site_fixture.h"
#include "support/slow_head_flood.h"

#include <QTemporaryDir>

namespace {

using namespace davtest;

const bool kLimits = qputenv("KOVA_ADDRESS_LIMITS", "48,24");

// Addresses of their own for each round: the address limits keep no memory of an earlier one.
std::vector<QHostAddress> loopbackAddresses(int round, int count)
{
    std::vector<QHostAddress> addresses;
    for (int i = 1; i <= count; ++i)
        addresses.emplace_back(QStringLiteral("127.0.%1.%2").arg(round).arg(i));
    return addresses;
}

class HeldPlacesFloods : public SiteFixture {
protected:
    // Runs the floods, waits until they hold `held` places, then asks `request` forty times
    // from 127.0.0.3 and expects nearly every answer to be a success.
    void expectNewcomerServed(quint16 port, bool tls, std::vector<slowheads::Flood*> floods, int held,
                              const QByteArray& request, const std::function<int()>& count)
    {
        for (slowheads::Flood* flood : floods)
            flood->start();
        slowheads::Turner turn{count};
        turn.untilFull(held, 20000);
        const slowheads::Tally tally = slowheads::runClientWhile(port, tls, request, 40, 250, [&] { turn(); },
                                                                 QHostAddress(QStringLiteral("127.0.0.3")));
        for (slowheads::Flood* flood : floods)
            flood->stop();
        std::cout << "newcomer answered " << tally.answered2xx << " of " << tally.sent << ", the attack held up to "
                  << turn.most << " places" << std::endl;
        EXPECT_GE(turn.most, held) << "the attack never took its places";
        EXPECT_GE(tally.answered2xx * 100, tally.sent * 95) << tally.statusList();
        ASSERT_TRUE(QTest::qWaitFor([&] { return count() == 0; }, httptest::kWaitMs));
    }
};

// Sixteen uploads of alice and sixteen of bob, each body on pace (6,000 bytes, then a line every
// 40 ms); the administrator's PROPFIND is answered, over plain HTTP and over TLS.
TEST_F(HeldPlacesFloods, TwoAccountsLeaveWebDavRoomForAThird)
{
    ASSERT_TRUE(kLimits);
    slowheads::raiseDescriptorLimit(16384);
    QTemporaryDir certificates;
    const QSslConfiguration tlsConfiguration = httptest::makeTlsConfiguration(certificates.path());
    ASSERT_FALSE(tlsConfiguration.localCertificate().isNull());
    ASSERT_TRUE(accounts.createUser(QStringLiteral("bob"), QStringLiteral("builder-7"), QStringLiteral("kova_users"), -1));
    const auto upload = [](const char* user, const char* password) {
        return "PUT /dav/homes/slow-" + QByteArray(user) + ".bin HTTP/1.1\r\nHost: nas\r\nAuthorization: "
               + basic(user, password) + "\r\nContent-Length: 100000\r\n\r\n" + QByteArray(6000, ' ');
    };
    const QByteArray xml = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";
    const QByteArray propfind = "PROPFIND /dav/public/ HTTP/1.1\r\nHost: nas\r\nDepth: 0\r\nAuthorization: "
                                + basic("admin", "maple735") + "\r\nContent-Type: application/xml\r\nContent-Length: "
                                + QByteArray::number(xml.size()) + "\r\n\r\n" + xml;
    int round = 0;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        dav.stop();
        dav.configure(true, freeTcpPort(), tls, QStringLiteral("127.0.0.1"), tls ? tlsConfiguration : QSslConfiguration());
        ASSERT_TRUE(dav.start()) << dav.message().toStdString();
        slowheads::Flood alice(dav.port(), tls, 16, 40, upload("alice", "wonder-42"));
        alice.setSources(loopbackAddresses(++round, 4));
        slowheads::Flood bob(dav.port(), tls, 16, 40, upload("bob", "builder-7"));
        bob.setSources(loopbackAddresses(++round, 4));
        expectNewcomerServed(dav.port(), tls, {&alice, &bob}, 24, propfind, [this] { return dav.connectionCount(); });
    }
}

// 288 readers of a site's 100 MB file from six addresses, each holding 4 KiB of the answer and
// reading no more: a visitor asking for the site's page is answered.
TEST_F(HeldPlacesFloods, CrawlingReadersLeaveASiteRoomForAVisitor)
{
    ASSERT_TRUE(kLimits);
    slowheads::raiseDescriptorLimit(16384);
    CustomHttpSite site;
    ASSERT_NO_FATAL_FAILURE(startSite(site));
    {
        QFile big(path(QStringLiteral("www/site/big.bin")));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly) && big.resize(100 << 20));
    }
    slowheads::Flood readers(site.config().port, false, 288, 1000, "GET /big.bin HTTP/1.1\r\nHost: nas\r\n\r\n");
    readers.setSources(loopbackAddresses(9, 6));
    readers.setReadBufferSize(4096);
    expectNewcomerServed(site.config().port, false, {&readers}, 256, "GET /index.html HTTP/1.1\r\nHost: nas\r\n\r\n",
                         [&site] { return site.connectionCount(); });
}

} // namespace
