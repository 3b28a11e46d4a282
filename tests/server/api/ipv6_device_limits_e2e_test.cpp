// The real kova-service in a network namespace of the test's own, where the loopback interface
// holds many addresses of one IPv6 /64 (and one of another): every limit per caller counts the
// /64 as one device, however many of its addresses it takes, while a device of another /64 keeps
// its own share; and many /64s of one public /48 share a network's TV pairing codes.
#include "router_service_support.h"

#include "server/http/http_test_support.h"
#include "support/process_memory.h"
#include "support/program_run.h"
#include "support/slow_head_flood.h"

#include <sched.h>

using namespace servicetest;

namespace {

const QString kUser = QStringLiteral("bob");
const QString kPassword = QStringLiteral("wonder-42");

// The i-th address of the device's /64 (from 1), and one of a neighbour's /64.
QHostAddress deviceAddress(int i) { return QHostAddress(QStringLiteral("fd00:4b:1:1::%1").arg(i, 0, 16)); }
const QHostAddress kNeighbour(QStringLiteral("fd00:4b:1:2::1"));
// The i-th /64 (from 1) of a network outside the household: one /48 of a public prefix.
QHostAddress outsideAddress(int i) { return QHostAddress(QStringLiteral("2001:db8:77:%1::1").arg(i, 0, 16)); }

class Ipv6DeviceLimitsE2ETest : public ::testing::Test {
protected:
    static constexpr int kDeviceAddresses = 120;
    static constexpr int kOutsideDevices = 80;

    static void SetUpTestSuite()
    {
        // The test process and the service it starts share a network namespace of their own.
        if (::unshare(CLONE_NEWNET) != 0) {
            skipped_ = true;
            return;
        }
        slowheads::raiseDescriptorLimit(16384);
        QByteArray batch = "link set lo up\n";
        for (int i = 1; i <= kDeviceAddresses; ++i)
            batch += "addr add " + deviceAddress(i).toString().toLatin1() + "/64 dev lo nodad\n";
        batch += "addr add " + kNeighbour.toString().toLatin1() + "/64 dev lo nodad\n";
        for (int i = 1; i <= kOutsideDevices; ++i)
            batch += "addr add " + outsideAddress(i).toString().toLatin1() + "/64 dev lo nodad\n";
        const ProgramResult ip = runProgram(QStringLiteral("ip"), {QStringLiteral("-batch"), QStringLiteral("-")}, batch);
        if (ip.exitCode != 0) {
            std::cerr << "ip: " << ip.err.toStdString() << std::endl;
            return;
        }
        service_ = new ServiceRun;
        const bool started = service_->store().createUser(kUser, kPassword, QStringLiteral("kova_users"), -1) && service_->start();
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
        if (skipped_)
            GTEST_SKIP() << "needs root for a network namespace of its own";
        ASSERT_NE(service_, nullptr);
    }

    // Opens one connection from each of the device's addresses `first`..`last` to `port`, each
    // sending part of a head and holding it; returns how many the service still holds a moment
    // later (the rest it refused or closed).
    static int heldFromTheDevice(quint16 port, int first, int last, std::vector<std::unique_ptr<httptest::Client>>* clients)
    {
        for (int i = first; i <= last; ++i) {
            auto client = std::make_unique<httptest::Client>();
            if (client->connectTo(port, deviceAddress(1), deviceAddress(i)))
                client->send("GET /api/health HTTP/1.1\r\nHost: nas\r\n");
            clients->push_back(std::move(client));
            QTest::qWait(5); // within the rate one address may open at
        }
        QTest::qWait(1500);
        int held = 0;
        for (const auto& client : *clients)
            held += client->waitClosed(1) ? 0 : 1;
        return held;
    }

    // The status of a POST of `body` as JSON to `path` on a new connection from `from`; -1 without one.
    static int postJsonFrom(const QHostAddress& from, const QByteArray& path, const QByteArray& body)
    {
        httptest::Client client;
        if (!client.connectTo(service_->port(), deviceAddress(1), from))
            return -1;
        return client
            .request("POST " + path + " HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\nContent-Length: "
                     + QByteArray::number(body.size()) + "\r\n\r\n" + body)
            .status;
    }

    // The status of a poll of a code nobody started, on a new connection from `from`.
    static int poll(const QHostAddress& from)
    {
        httptest::Client client;
        if (!client.connectTo(service_->port(), deviceAddress(1), from))
            return -1;
        QTest::qWait(50); // within the rate one device may open at
        return client.request("GET /api/auth/tv-pair/status?code=000000 HTTP/1.1\r\nHost: nas\r\n\r\n").status;
    }

    static ServiceRun* service_;
    static bool skipped_;
};

ServiceRun* Ipv6DeviceLimitsE2ETest::service_ = nullptr;
bool Ipv6DeviceLimitsE2ETest::skipped_ = false;

// A device holds the connections of one address on the main port (48), and half of WebDAV's
// places (16), from however many of its addresses; its neighbour is served meanwhile.
TEST_F(Ipv6DeviceLimitsE2ETest, ADevicesAddressesShareOneAddressesPlaces)
{
    const quint16 davPort = service_->webdavPort();
    ASSERT_NE(davPort, 0);
    const struct {
        const char* name;
        quint16 port;
        int most;
        QByteArray neighbourAsks;
    } cases[] = {
        {"main port", service_->port(), 48, "GET /api/health HTTP/1.1\r\nHost: nas\r\n\r\n"},
        {"WebDAV", davPort, 16, "OPTIONS /dav/public/ HTTP/1.1\r\nHost: nas\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<httptest::Client>> clients;
        const int held = heldFromTheDevice(c.port, 1, 60, &clients);
        EXPECT_GE(held, 1) << c.name;
        EXPECT_LE(held, c.most) << c.name << ": one device held more than one address may";
        httptest::Client neighbour;
        ASSERT_TRUE(neighbour.connectTo(c.port, deviceAddress(1), kNeighbour)) << c.name;
        EXPECT_EQ(neighbour.request(c.neighbourAsks).status, 200) << c.name << ": the neighbouring /64 was refused";
    }
}

// Ten failed sign-ins from ten addresses of the device hold its next sign-in back, from an
// eleventh address too; its neighbour signs in.
TEST_F(Ipv6DeviceLimitsE2ETest, TheSignInThrottleCountsTheDevice)
{
    const auto signIn = [&](const QHostAddress& from, const QString& password) {
        return postJsonFrom(from, "/api/auth/login",
                            QJsonDocument(QJsonObject{{QStringLiteral("username"), kUser}, {QStringLiteral("password"), password}})
                                .toJson(QJsonDocument::Compact));
    };
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(signIn(deviceAddress(100 + i), QStringLiteral("not-it")), 401) << i;
    EXPECT_EQ(signIn(deviceAddress(110), kPassword), 429) << "the device's eleventh address was not held back";
    EXPECT_EQ(signIn(kNeighbour, kPassword), 200);
}

// Thirty polls of codes nobody started, from thirty addresses of the device, hold its next poll
// back, from another of its addresses too; its neighbour is still answered.
TEST_F(Ipv6DeviceLimitsE2ETest, TheCodeWalkingThrottleCountsTheDevice)
{
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(poll(deviceAddress(40 + i)), 404) << i;
    EXPECT_EQ(poll(deviceAddress(70)), 429) << "the device's thirty-first address walked on";
    EXPECT_EQ(poll(kNeighbour), 404);
}

// Eighty /64s of one /48 outside the household each poll a code nobody started: the /48 is one
// network, held back past sixty; the household's own devices are still answered.
TEST_F(Ipv6DeviceLimitsE2ETest, TheCodeWalkingThrottleCountsTheNetwork)
{
    int answered = 0;
    int held = 0;
    for (int i = 1; i <= kOutsideDevices; ++i) {
        const int status = poll(outsideAddress(i));
        answered += status == 404 ? 1 : 0;
        held += status == 429 ? 1 : 0;
    }
    EXPECT_EQ(answered, 60);
    EXPECT_EQ(held, kOutsideDevices - 60);
    EXPECT_EQ(poll(kNeighbour), 404);
}

// Eighty /64s of one /48 outside the household each ask for a TV pairing code: the /48 is one
// network and holds 64 of them, the rest are refused; a TV of the household's own network (a ULA
// address) is given its code all the same.
TEST_F(Ipv6DeviceLimitsE2ETest, PairingCodesAreSharedOutByNetwork)
{
    const auto startPairing = [&](const QHostAddress& from) {
        return postJsonFrom(from, "/api/auth/tv-pair/start", R"({"terminalName":"TV"})");
    };
    const qint64 pid = service_->process()->processId();
    const qint64 beforeKiB = testprocess::processMemoryKiB(pid, "VmRSS");
    int given = 0;
    int refused = 0;
    for (int i = 1; i <= kOutsideDevices; ++i) {
        const int status = startPairing(outsideAddress(i));
        given += status == 200 ? 1 : 0;
        refused += status == 429 ? 1 : 0;
    }
    EXPECT_EQ(given, 64);
    EXPECT_EQ(refused, kOutsideDevices - 64);
    EXPECT_EQ(startPairing(kNeighbour), 200) << "the household's TV was crowded out";
    const qint64 afterKiB = testprocess::processMemoryKiB(pid, "VmRSS");
    std::cout << "pairing codes from one /48: " << given << " given, " << refused << " refused; service "
              << beforeKiB / 1024 << " -> " << afterKiB / 1024 << " MiB" << std::endl;
    EXPECT_LT(afterKiB - beforeKiB, 32 * 1024) << "KiB";
}

} // namespace
