// The real kova-service in a network namespace of the test's own while devices of the household
// read slowly: five of them (192.168.77.1 to .5) hold more connections than the port has places,
// each connection sending 3,000 pipelined requests for a 64 KiB stylesheet at once and reading a
// kilobyte a second, and one closed comes back at once. A sixth device (192.168.77.6) asks four
// times a second, a request and a sign-in, and is answered every time: on the LAN port, and on
// the main port with TLS. The service runs under `ulimit -n 512`, so the main port holds 64
// places and the LAN port 48.
#include "slow_readers_service.h"

#include "support/household_rounds.h"
#include "support/slow_readers.h"

#include <QTemporaryDir>


using namespace servicetest;

namespace {

const QString kUser = QStringLiteral("bob");
const QString kPassword = QStringLiteral("wonder-42");
const QHostAddress kSixthDevice(QStringLiteral("192.168.77.6"));

std::vector<QHostAddress> slowDevices()
{
    std::vector<QHostAddress> addresses;
    for (int i = 1; i <= 5; ++i)
        addresses.emplace_back(QStringLiteral("192.168.77.%1").arg(i));
    return addresses;
}

QByteArray signInRequest() { return signInRequestFor(kUser, kPassword); }

const QByteArray kHealth = "GET /api/health HTTP/1.1\r\nHost: nas\r\n\r\n";

class HouseholdSlowReadersE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::vector<QHostAddress> addresses = slowDevices();
        addresses.push_back(kSixthDevice);
        const QJsonObject tls{{QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), true}}}};
        const SlowReadersService run = startSlowReadersService(addresses, 65536, tls, kUser, kPassword);
        skipped_ = run.noNamespace;
        folder_ = run.folder;
        service_ = run.service;
    }
    static void TearDownTestSuite()
    {
        delete service_;
        service_ = nullptr;
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override
    {
        if (skipped_)
            GTEST_SKIP() << "needs root for a network namespace of its own";
        ASSERT_NE(service_, nullptr);
        ASSERT_NE(service_->lanPort(), 0);
    }

    // `perDevice` slow readers from each of the five devices on `port` hold its places for a few
    // windows; then the sixth device asks twenty times.
    static void expectSixthDeviceServed(quint16 port, bool tls, int perDevice)
    {
        const QByteArray pipelined =
            QByteArray("GET /web/assets/style.css HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\n\r\n").repeated(3000);
        const int connections = 5 * perDevice;
        slowreaders::SlowReaders readers(port, slowDevices(), connections, pipelined, tls);
        readers.start();
        QElapsedTimer clock;
        clock.start();
        while (readers.established.load() < connections && clock.elapsed() < 30000)
            QTest::qWait(20);
        EXPECT_GE(readers.established.load(), connections) << "the slow readers never got in";
        QTest::qWait(5000); // their answers fill the buffers, and a few windows pass
        householdrounds::expectHouseholdServed({{"a request", port, kHealth, kSixthDevice},
                                                {"a sign-in", port, signInRequest(), kSixthDevice}},
                                               20, tls);
        std::cout << "  slow readers connected " << readers.established.load() << " times, closed "
                  << readers.closedByServer.load() << " times" << std::endl;
        readers.stop();
        EXPECT_TRUE(service_->running());
    }

    static ServiceRun* service_;
    static QTemporaryDir* folder_;
    static bool skipped_;
};

ServiceRun* HouseholdSlowReadersE2ETest::service_ = nullptr;
QTemporaryDir* HouseholdSlowReadersE2ETest::folder_ = nullptr;
bool HouseholdSlowReadersE2ETest::skipped_ = false;

// Sixty readers for the LAN port's 48 places.
TEST_F(HouseholdSlowReadersE2ETest, ASixthDeviceIsServedOnTheLanPort)
{
    expectSixthDeviceServed(service_->lanPort(), false, 12);
}

// Eighty readers for the main port's 64 places, over TLS.
TEST_F(HouseholdSlowReadersE2ETest, ASixthDeviceIsServedOnTheMainPortWithTls)
{
    expectSixthDeviceServed(service_->port(), true, 16);
}

} // namespace
