// The real kova-service under callers without an account who announce a megabyte of sign-in
// and send it on the body's pace (six kilobytes, then 320 bytes a second), reconnecting at
// once whenever they are closed, from a few addresses or from many, with the per-address
// limits on: the main port and the LAN port keep serving a normal client.
#include "router_service_support.h"

#include "support/slow_head_flood.h"

using namespace servicetest;

namespace {

constexpr int kAttackSockets = 300;

class OpenRouteFloodE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        slowheads::raiseDescriptorLimit(16384);
        // The limits every other address gets, laid on loopback too; bodies a grace of 1 s,
        // then windows of 500 ms. Read by the service when it starts.
        qputenv("KOVA_ADDRESS_LIMITS", "48,24");
        qputenv("KOVA_HEAD_PACE_MS", "1500,3000");
        qputenv("KOVA_BODY_PACE_MS", "1000,500");
        service_ = new ServiceRun;
        const bool started = service_->start(QJsonObject(), true);
        for (const char* hook : {"KOVA_ADDRESS_LIMITS", "KOVA_HEAD_PACE_MS", "KOVA_BODY_PACE_MS"})
            qunsetenv(hook);
        ASSERT_TRUE(started) << service_->output().toStdString();
        ASSERT_NE(service_->lanPort(), 0);
    }
    static void TearDownTestSuite()
    {
        delete service_;
        service_ = nullptr;
    }

    static ServiceRun* service_;
};

ServiceRun* OpenRouteFloodE2ETest::service_ = nullptr;

TEST_F(OpenRouteFloodE2ETest, ANormalClientIsServedThroughSignInBodiesOnPace)
{
    const QByteArray signIn = "POST /api/auth/login HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\n"
                              "Content-Length: 1000000\r\n\r\n"
                              + QByteArray(6000, ' ');
    struct Case {
        const char* port;
        int addresses;
    } cases[] = {{"main", 6}, {"LAN", 6}, {"main", kAttackSockets}, {"LAN", kAttackSockets}};
    for (const Case& c : cases) {
        const quint16 port = qstrcmp(c.port, "main") == 0 ? service_->port() : service_->lanPort();
        SCOPED_TRACE(std::string(c.port) + " port, " + std::to_string(c.addresses) + " addresses");
        slowheads::Flood flood(port, false, kAttackSockets, 100, signIn);
        flood.setTrickle(QByteArray(32, ' '));
        flood.setSources(slowheads::attackAddresses(c.addresses));
        flood.start();
        QElapsedTimer clock;
        clock.start();
        while (flood.established.load() < kAttackSockets && clock.elapsed() < 20000)
            QTest::qWait(20);
        const slowheads::Tally tally =
            slowheads::runClientWhile(port, false, "GET /api/health HTTP/1.1\r\nHost: nas\r\n\r\n", 40, 250,
                                      [] { QTest::qWait(20); }, QHostAddress(QStringLiteral("127.0.0.3")));
        flood.stop();
        EXPECT_GE(flood.established.load(), kAttackSockets) << "the attack never got going";
        EXPECT_GE(tally.answered2xx * 100, tally.sent * 95) << tally.statusList();
        EXPECT_TRUE(service_->running());
    }
}

} // namespace
