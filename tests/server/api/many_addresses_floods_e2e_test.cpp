// The real kova-service with TLS on the main and WebDAV ports while many addresses each hold a
// little: one stalled handshake, idle kept-alive connections, a sign-in head that promised a body
// and sends none, a sign-in body that crawls. The household, on an address of its own, asks four
// times a second on several connections at once (a request, a sign-in, a WebDAV request) and is
// answered every time. The per-address limits other addresses get are laid on loopback, where the
// attack's addresses live.
#include "router_service_support.h"
#include "stream_e2e_support.h"

#include "support/household_rounds.h"
#include "support/slow_head_flood.h"

#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

using namespace servicetest;

namespace {

const QString kUser = QStringLiteral("bob");
const QString kPassword = QStringLiteral("wonder-42");
const QHostAddress kHousehold(QStringLiteral("127.0.0.3"));

QByteArray signInRequest()
{
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("username"), kUser}, {QStringLiteral("password"), kPassword}})
                                .toJson(QJsonDocument::Compact);
    return "POST /api/auth/login HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

const QByteArray kHealth = "GET /api/health HTTP/1.1\r\nHost: nas\r\n\r\n";
const QByteArray kDavOptions = "OPTIONS /dav/public/ HTTP/1.1\r\nHost: nas\r\nContent-Length: 0\r\n\r\n";

using householdrounds::Ask;

// Forty rounds on TLS, from the household's address.
void expectHouseholdServed(std::vector<Ask> asks)
{
    for (Ask& ask : asks)
        ask.from = kHousehold;
    householdrounds::expectHouseholdServed(asks, 40, true);
}

class ManyAddressesFloodsE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        slowheads::raiseDescriptorLimit(16384);
        service_ = new ServiceRun;
        const bool started = service_->store().createUser(kUser, kPassword, QStringLiteral("kova_users"), -1)
                             && startTlsWithLoopbackLimits(*service_);
        if (!started) {
            std::cerr << service_->output().toStdString() << std::endl;
            delete service_;
            service_ = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(service_, nullptr);
        ASSERT_NE(service_->webdavPort(), 0);
    }

    // Floods `port` from `addresses` addresses, `perAddress` sockets each, every socket sending
    // `first` once connected (over TLS with `tls`), then `trickle` every 100 ms when given;
    // waits until every socket got in once.
    static std::unique_ptr<slowheads::Flood> flood(quint16 port, bool tls, int addresses, int perAddress,
                                                   const QByteArray& first, const QByteArray& trickle = QByteArray())
    {
        auto attack = std::make_unique<slowheads::Flood>(port, tls, addresses * perAddress, trickle.isEmpty() ? 0 : 100, first);
        attack->setTrickle(trickle);
        attack->setSources(slowheads::attackAddresses(addresses));
        attack->setReconnectDelayMs(50);
        attack->start();
        QElapsedTimer clock;
        clock.start();
        while (attack->established.load() < addresses * perAddress && clock.elapsed() < 30000)
            QTest::qWait(20);
        EXPECT_GE(attack->established.load(), addresses * perAddress) << "the attack never got going";
        return attack;
    }

    static std::vector<Ask> householdAsks()
    {
        return {{"main port", service_->port(), kHealth},
                {"sign-in", service_->port(), signInRequest()},
                {"WebDAV", service_->webdavPort(), kDavOptions}};
    }

    static ServiceRun* service_;
};

ServiceRun* ManyAddressesFloodsE2ETest::service_ = nullptr;

// 300 addresses each hold one handshake that sent its ClientHello and fell silent, on the main
// and WebDAV ports, and come back 50 ms after being closed.
TEST_F(ManyAddressesFloodsE2ETest, OneStalledHandshakeFromEachOfManyAddressesLeavesTheHouseholdIn)
{
    const QByteArray hello = slowheads::tlsClientHello();
    ASSERT_GT(hello.size(), 5);
    const auto main = flood(service_->port(), false, 300, 1, hello);
    const auto dav = flood(service_->webdavPort(), false, 300, 1, hello);
    expectHouseholdServed(householdAsks());
    EXPECT_FALSE(service_->output().contains("Refused connections from 127.0.0.3")) << "the household was refused";
    EXPECT_TRUE(service_->running());
}

// The same under a shell's default descriptor limit (`ulimit -n 1024`), where the handshakes
// under way are held to far fewer places than the 300 addresses take: once the flood is under
// way, the stalled ones give way to the household. A handshake whose ClientHello comes a byte
// every half second has stalled as surely as a silent one, though it never falls silent for long.
TEST(ManyAddressesUnderAShellLimitE2ETest, StalledHandshakesFromManyAddressesLeaveTheHouseholdIn)
{
    slowheads::raiseDescriptorLimit(16384);
    const QByteArray hello = slowheads::tlsClientHello();
    ASSERT_GT(hello.size(), 5);
    const struct {
        const char* what;
        QByteArray first;
        QByteArray trickle; // a byte of the ClientHello's body every 500 ms, when given
    } cases[] = {
        {"silent after the ClientHello", hello, QByteArray()},
        {"ClientHello a byte at a time", hello.left(5), QByteArray(1, '\x01')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir wrapperFolder;
        const QString wrapper = underShellDescriptorLimit(wrapperFolder.path());
        ASSERT_FALSE(wrapper.isEmpty());
        ServiceRun service(wrapper);
        const bool started = service.store().createUser(kUser, kPassword, QStringLiteral("kova_users"), -1)
                             && startTlsWithLoopbackLimits(service);
        ASSERT_TRUE(started) << service.output().toStdString();
        const qint64 pid = service.process()->processId();
        slowheads::Flood attack(service.port(), false, 300, c.trickle.isEmpty() ? 0 : 500, c.first);
        attack.setTrickle(c.trickle);
        attack.setSources(slowheads::attackAddresses(300));
        attack.setReconnectDelayMs(50);
        attack.start();
        QElapsedTimer clock;
        clock.start();
        // Under way: every address holds a handshake, and the first have been under way for seconds.
        while ((attack.established.load() < 300 || clock.elapsed() < 5000) && clock.elapsed() < 30000)
            QTest::qWait(20);
        EXPECT_GE(attack.established.load(), 300) << "the attack never got going";
        expectHouseholdServed({{"main port", service.port(), kHealth}, {"sign-in", service.port(), signInRequest()}});
        const qint64 peakKiB = streamtest::processMemoryKiB(pid, "VmHWM");
        std::cout << "  " << c.what << ": " << attack.established.load() << " connections, service peak memory "
                  << peakKiB / 1024 << " MiB" << std::endl;
        EXPECT_LT(peakKiB, 512 * 1024) << "KiB";
        EXPECT_TRUE(service.output().contains("too many handshakes under way")) << service.output().right(3000).toStdString();
        EXPECT_FALSE(service.output().contains("Refused connections from 127.0.0.3")) << "the household was refused";
        EXPECT_TRUE(service.running());
    }
}

// 300 addresses each keep four connections alive after one answer and fall silent.
TEST_F(ManyAddressesFloodsE2ETest, IdleKeptAliveConnectionsOfManyAddressesLeaveTheHouseholdIn)
{
    const auto idle = flood(service_->port(), true, 300, 4, "GET /api/health HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\n\r\n");
    expectHouseholdServed(householdAsks());
    EXPECT_TRUE(service_->running());
}

// 200 addresses each send a sign-in head that asks to continue and never send its body, and 100
// more each send a sign-in body of 60,000 bytes a byte at a time.
TEST_F(ManyAddressesFloodsE2ETest, SignInBodiesThatDoNotComeLeaveTheHouseholdIn)
{
    const QByteArray expecting = "POST /api/auth/login HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\n"
                                 "Expect: 100-continue\r\nContent-Length: 60\r\n\r\n";
    const QByteArray crawling = "POST /api/auth/login HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\n"
                                "Content-Length: 60000\r\n\r\n{\"username\":\"";
    const auto waiting = flood(service_->port(), true, 200, 1, expecting);
    const auto slow = flood(service_->port(), true, 100, 1, crawling, "x");
    expectHouseholdServed(householdAsks());
    EXPECT_TRUE(service_->running());
}

} // namespace
