// The real kova-service in a network namespace of the test's own while slow readers hold the main
// port: each connection sends thousands of pipelined requests for a stylesheet at once and then
// reads a kilobyte a second, so its answers wait in full socket buffers for hours. They come
// from strangers (routed-looking addresses, a few /16s) or through the relay client (127.0.0.2
// for the relay server's tunnel, 127.2.x.y for phones of its own). The household (10.77.0.2,
// and 127.0.0.1 on the box itself) asks the main and the LAN port four times a second, requests
// and sign-ins, and is answered every time; a phone through the relay still signs in. The
// service runs under `ulimit -n 512`, so its ports hold 64 places and the floods stay small.
#include "slow_readers_service.h"

#include "support/household_rounds.h"
#include "support/slow_head_flood.h"
#include "support/slow_readers.h"

#include <QTemporaryDir>


using namespace servicetest;

namespace {

const QString kUser = QStringLiteral("bob");
const QString kPassword = QStringLiteral("wonder-42");
const QHostAddress kHousehold(QStringLiteral("10.77.0.2"));
const QHostAddress kBox(QStringLiteral("127.0.0.1"));
const QHostAddress kRelayedPhone(QStringLiteral("127.2.200.7"));
constexpr int kPipelined = 3000;
constexpr int kSlowReaders = 72; // more than the main port's 64 places

// The i-th stranger (from 0): six addresses, each in a /16 of its own.
QHostAddress stranger(int i) { return QHostAddress(QStringLiteral("100.%1.0.1").arg(64 + i % 6)); }

std::vector<QHostAddress> strangers()
{
    std::vector<QHostAddress> addresses;
    for (int i = 0; i < 6; ++i)
        addresses.push_back(stranger(i));
    return addresses;
}

// The relay client's callers: the relay server's tunnel and 40 phones of its own.
std::vector<QHostAddress> relayed()
{
    std::vector<QHostAddress> addresses{QHostAddress(QStringLiteral("127.0.0.2"))};
    for (int i = 1; i <= 40; ++i)
        addresses.emplace_back(QStringLiteral("127.2.%1.%2").arg(i).arg(1 + i % 250));
    return addresses;
}

QByteArray signInRequest() { return signInRequestFor(kUser, kPassword); }

const QByteArray kHealth = "GET /api/health HTTP/1.1\r\nHost: nas\r\n\r\n";

// Connections that each send `kPipelined` requests for the stylesheet at once and read a
// kilobyte a second of the answers.
std::unique_ptr<slowreaders::SlowReaders> slowReaders(quint16 port, std::vector<QHostAddress> sources)
{
    const QByteArray pipelined =
        QByteArray("GET /web/assets/style.css HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\n\r\n").repeated(kPipelined);
    return std::make_unique<slowreaders::SlowReaders>(port, std::move(sources), kSlowReaders, pipelined);
}

using householdrounds::Ask;

// Twenty rounds on plain connections, each ask from the address it names.
void expectHouseholdServed(const std::vector<Ask>& asks)
{
    householdrounds::expectHouseholdServed(asks, 20, false);
}

class SlowReadersFloodsE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::vector<QHostAddress> addresses{kHousehold};
        for (const QHostAddress& address : strangers())
            addresses.push_back(address);
        const SlowReadersService run = startSlowReadersService(addresses, 32768, QJsonObject(), kUser, kPassword);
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

    // The slow readers from `sources` on the main port, once every one of them got in.
    static std::unique_ptr<slowreaders::SlowReaders> flood(std::vector<QHostAddress> sources)
    {
        auto readers = slowReaders(service_->port(), std::move(sources));
        readers->start();
        QElapsedTimer clock;
        clock.start();
        while (readers->established.load() < kSlowReaders && clock.elapsed() < 30000)
            QTest::qWait(20);
        EXPECT_GE(readers->established.load(), kSlowReaders) << "the slow readers never got in";
        QTest::qWait(1500); // their answers fill the buffers, and their first window passes
        return readers;
    }

    // The lines that tell of places lost at the main port's limit, and how many they count.
    static void expectLossesLoggedNowAndThen(qint64 elapsedMs)
    {
        const QByteArray said = "Port " + QByteArray::number(service_->port()) + " at its limit";
        const int lines = int(service_->output().count(said));
        std::cout << "  " << lines << " lines of places lost in " << elapsedMs << " ms" << std::endl;
        EXPECT_GE(lines, 1) << service_->output().right(3000).toStdString();
        EXPECT_LE(lines, elapsedMs / 10000 + 1) << "one line every 10 s at most";
    }

    static ServiceRun* service_;
    static QTemporaryDir* folder_;
    static bool skipped_;
};

ServiceRun* SlowReadersFloodsE2ETest::service_ = nullptr;
QTemporaryDir* SlowReadersFloodsE2ETest::folder_ = nullptr;
bool SlowReadersFloodsE2ETest::skipped_ = false;

// Strangers from six addresses hold every place of the main port with slow readers; the household
// asks the main and the LAN port, and signs in on both.
TEST_F(SlowReadersFloodsE2ETest, StrangersReadingSlowlyLeaveTheHouseholdServed)
{
    QElapsedTimer clock;
    clock.start();
    const auto readers = flood(strangers());
    expectHouseholdServed({{"main port", service_->port(), kHealth, kHousehold},
                           {"sign-in", service_->port(), signInRequest(), kHousehold},
                           {"LAN port", service_->lanPort(), kHealth, kHousehold},
                           {"sign-in on the LAN port", service_->lanPort(), signInRequest(), kHousehold}});
    std::cout << "  slow readers connected " << readers->established.load() << " times, closed "
              << readers->closedByServer.load() << " times" << std::endl;
    readers->stop();
    expectLossesLoggedNowAndThen(clock.elapsed());
    EXPECT_TRUE(service_->running());
}

// The same through the relay client: its callers are strangers, each phone's address a device of
// its own, while the box's own loopback stays the household's.
TEST_F(SlowReadersFloodsE2ETest, RelayedSlowReadersLeaveTheHouseholdServed)
{
    const auto readers = flood(relayed());
    expectHouseholdServed({{"main port from the box", service_->port(), kHealth, kBox},
                           {"sign-in from the box", service_->port(), signInRequest(), kBox},
                           {"LAN port", service_->lanPort(), kHealth, kHousehold},
                           {"a relayed phone's sign-in", service_->port(), signInRequest(), kRelayedPhone}});
    std::cout << "  slow readers connected " << readers->established.load() << " times, closed "
              << readers->closedByServer.load() << " times" << std::endl;
    readers->stop();
    EXPECT_TRUE(service_->running());
}

} // namespace
