// The relay session in process, against the relay stand-in: retry delays, the HELLO line,
// and what the session asks of the direct path (its hooks are recorded here).
#include "relay/tunnel/client_config.h"
#include "relay/tunnel/client_log.h"
#include "relay/tunnel/direct_path_hooks.h"
#include "relay/tunnel/relay_session.h"
#include "relay/tunnel/stream.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "relay_test_support.h"

using namespace portix;
using relaytest::RelayLink;
using relaytest::RelayStandIn;

namespace {

// A direct path that starts, and records every call the session makes.
class RecordingDirectPath : public DirectPathHooks {
public:
    bool start(DirectFrameCallback, DirectClosedCallback) override
    {
        record("start");
        return true;
    }
    int localUdpPort() const override { return 40000; }
    void setPunchKey(const std::string& key) override { record("key:" + key); }
    void onPeer(const uint8_t* payload, uint16_t len) override
    {
        record("peer:" + std::string(reinterpret_cast<const char*>(payload), len));
    }
    void setRendezvous6(const std::string& text) override { record("via:" + text); }
    void stop() override { record("stop"); }
    void startRouterIfIdle() override { record("router-start"); }
    void wakeRouter(const std::string& reason) override { record("wake:" + reason); }

    int count(const std::string& event) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count(events_.begin(), events_.end(), event));
    }
    bool waitFor(const std::string& event, int times, int timeoutMs) const
    {
        return relaytest::waitUntil([&] { return count(event) >= times; }, timeoutMs);
    }

private:
    void record(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Runs runRelaySession on a thread of its own.
class SessionThread {
public:
    SessionThread()
        : thread_([this] { result_ = runRelaySession(); })
    {
    }
    ~SessionThread()
    {
        stopRelaySession();
        thread_.join();
    }
    // Stops the session; true when it returned 0 within the time limit.
    bool stop(int timeoutMs)
    {
        stopRelaySession();
        const bool ended = relaytest::waitUntil([this] { return result_.load() >= 0; }, timeoutMs, 5);
        return ended && result_.load() == 0;
    }

private:
    std::atomic<int> result_{-1};
    std::thread thread_;
};

bool logged(const std::string& needle)
{
    for (const std::string& line : recentLines()) {
        if (line.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

TEST(PortixRelaySession, RejectionDelays)
{
    const struct {
        const char* answer;
        int delayMs;
    } steps[] = {
        {"ERR name_in_use", 5000}, {"ERR name_in_use", 5000}, {"name_in_use", 5000},
        {"ERR name_in_use", 5000}, {"ERR name_in_use", 5000}, {"ERR name_in_use", 5000},
        {"ERR name_in_use", 30000}, // the seventh in a row
        {"ERR name_in_use", 30000},
        {"ERR bad serial", 30000},  // a different rejection starts the count again
        {"ERR name_in_use", 5000},
        {"", 30000},                // no response
        {"ERR name_in_use", 5000},
    };
    int nameInUse = 0;
    int step = 0;
    for (const auto& s : steps)
        EXPECT_EQ(rejectionDelayMs(s.answer, nameInUse), s.delayMs) << "step " << step++ << ": " << s.answer;
}

TEST(PortixRelaySession, HelloLineNamesTheDeviceIdOnlyWhenThereIsOne)
{
    EXPECT_EQ(helloLine("ABCDEFGHJKLMNPQRSTUVWX23", ""), "HELLO role=client auth-sn=ABCDEFGHJKLMNPQRSTUVWX23\n");
    EXPECT_EQ(helloLine("ABCDEFGHJKLMNPQRSTUVWX23", "00ff"),
              "HELLO role=client auth-sn=ABCDEFGHJKLMNPQRSTUVWX23 kova-id=00ff\n");
}

TEST(PortixRelaySession, IncompleteSettingsEndAtOnce)
{
    PortixClientCfg cfg;
    cfg.authSn = relaytest::kSerial; // no server
    applyClientConfig(cfg);
    EXPECT_EQ(runRelaySession(), 1);
    EXPECT_TRUE(logged("ERROR [client] missing server/auth-sn/target"));
}

// The router thread is woken by every registration that follows a lost relay tunnel,
// also in a later session, and never before the first loss.
TEST(PortixRelaySession, DirectPathHooksAndRouterWakes)
{
    auto direct = std::make_shared<RecordingDirectPath>();
    setDirectPathHooks(direct);
    const bool lostBefore = healthCounters().reconnects.load() > 0;
    RelayStandIn relay;
    PortixClientCfg cfg;
    cfg.server = "127.0.0.1";
    cfg.ctlPort = relay.port();
    cfg.authSn = relaytest::kSerial;
    applyClientConfig(cfg);
    {
        SessionThread session;
        std::shared_ptr<RelayLink> first = relay.nextLink(5000);
        ASSERT_TRUE(first);
        EXPECT_TRUE(direct->waitFor("router-start", 1, 1000));
        EXPECT_EQ(direct->count("start"), 1);
        EXPECT_EQ(direct->count("key:"), 1); // cleared before registering
        EXPECT_FALSE(logged("direct path disabled"));

        // KEY, VIA and PEER go to the direct path.
        first->send(relaytest::kKey, 0, "punch-key");
        first->send(relaytest::kVia, 0, "[2001:db8::1]:6190");
        first->send(relaytest::kPeer, 0, "PEER 198.51.100.7:40000");
        EXPECT_TRUE(direct->waitFor("key:punch-key", 1, 3000));
        EXPECT_TRUE(direct->waitFor("via:[2001:db8::1]:6190", 1, 1000));
        EXPECT_TRUE(direct->waitFor("peer:PEER 198.51.100.7:40000", 1, 1000));
        if (!lostBefore) {
            EXPECT_EQ(direct->count("wake:relay reconnect"), 0);
        }

        first->close();
        std::shared_ptr<RelayLink> second = relay.nextLink(8000);
        ASSERT_TRUE(second);
        EXPECT_TRUE(direct->waitFor("wake:relay reconnect", lostBefore ? 2 : 1, 3000));
        EXPECT_EQ(direct->count("key:"), 2); // a new KEY is needed after every registration
        EXPECT_TRUE(session.stop(1000));
        EXPECT_TRUE(second->waitClosed(2000));
        EXPECT_GE(direct->count("stop"), 1);
    }
    // With no relay tunnel the health line ends in " tunnel=none".
    ::testing::internal::CaptureStdout();
    healthEvent("periodic");
    const std::string line = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(line.find(" INFO  [health] periodic active="), std::string::npos) << line;
    ASSERT_GE(line.size(), 13u);
    EXPECT_EQ(line.substr(line.size() - 13), " tunnel=none\n") << line;

    // A later session: its first registration wakes the router too.
    const int wakes = direct->count("wake:relay reconnect");
    applyClientConfig(cfg);
    {
        SessionThread session;
        std::shared_ptr<RelayLink> third = relay.nextLink(5000);
        ASSERT_TRUE(third);
        EXPECT_TRUE(direct->waitFor("wake:relay reconnect", wakes + 1, 3000));
        EXPECT_TRUE(session.stop(1000));
    }
    setDirectPathHooks(nullptr);
}

// A relay that registers the client and then says nothing (no PONG, no frame) is
// dropped at the idle limit and connected again after 5 s.
TEST(PortixRelaySession, SilentRelayIsDroppedAtTheIdleLimitAndReconnected)
{
    detail::setRelayIdleSecondsForTests(1);
    RelayStandIn relay;
    relay.setAnswerPings(false);
    PortixClientCfg cfg;
    cfg.server = "127.0.0.1";
    cfg.ctlPort = relay.port();
    cfg.authSn = relaytest::kSerial;
    applyClientConfig(cfg);
    const uint64_t reconnects = healthCounters().reconnects.load();
    {
        SessionThread session;
        std::shared_ptr<RelayLink> first = relay.nextLink(5000);
        ASSERT_TRUE(first);
        EXPECT_GE(first->waitType(relaytest::kPing, 0, 1000), 0); // the keepalive pings at once
        EXPECT_TRUE(first->waitClosed(3000)); // the client gave up on it
        EXPECT_TRUE(relaytest::waitUntil(
            [] { return logged("ERROR [client] tunnel lost (idle 1s, three pings unanswered), reconnect in 5s..."); },
            1000));
        EXPECT_TRUE(logged("ERROR [mux] tunnel closing: idle 1s, three pings unanswered rx=0 tx="));
        EXPECT_EQ(healthCounters().reconnects.load(), reconnects + 1);
        const auto lostAt = relaytest::Clock::now();
        std::shared_ptr<RelayLink> second = relay.nextLink(8000);
        ASSERT_TRUE(second);
        EXPECT_GE(relaytest::msSince(lostAt), 4500);
        EXPECT_TRUE(session.stop(1000));
    }
    detail::setRelayIdleSecondsForTests(45);
}
