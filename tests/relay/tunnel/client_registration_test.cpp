// The HELLO exchange: what registers, what is rejected and how long the client waits,
// silent and unreachable relays, and stops that arrive meanwhile.
#include <gtest/gtest.h>

#include "relay_test_support.h"
#include "support/free_port.h"

using namespace relaytest;

namespace {

// Joined to the text of the refused answer, so each expected line also proves that the long wait
// was chosen, not the 5-second one that name_in_use gets.
const char kRejected30[] = ", retry in 30s...";

// Starts a client whose relay answers every HELLO with `reply`, and waits for `line`.
struct RejectionCase {
    // The bytes the relay sends back for the HELLO, line ending included. An answer without a
    // newline would test something else: the client's wait for the rest of the line.
    std::string reply;
    std::string line;
};

} // namespace

// The answer is the text before the first newline, less one carriage return. It must then equal OK
// exactly: case, a trailing space and a second carriage return all count.
TEST(PortixClientRegistration, OnlyAnExactOkRegisters)
{
    {
        RelayRig rig([](const std::string&, int) { return std::string("OK\r\n"); });
        // Nothing has to listen on port 7000, because this test opens no stream; the number only
        // shows up in the log line.
        ASSERT_TRUE(rig.startClient(7000));
        EXPECT_TRUE(rig.relay->nextLink(15000)) << rig.client->log();
        EXPECT_TRUE(rig.client->waitLog("' registered, target 127.0.0.1:7000", 3000));
    }
    // Each expected line shows what the client took as the answer. "OK\r\r\n" loses one carriage
    // return and the other is logged as "?". After "ERR bad serial\n" the OK on the next line is
    // not looked at. In the last case the 4097 x's are logged without the OK behind them, so an
    // overlong answer is cut there and its tail never counts as a registration.
    const RejectionCase cases[] = {
        {"OK \n", "[client] registration rejected: OK " + std::string(kRejected30)},
        {"ok\n", "[client] registration rejected: ok" + std::string(kRejected30)},
        {"OK\r\r\n", "[client] registration rejected: OK?" + std::string(kRejected30)},
        {"ERR bad serial\nOK\n", "[client] registration rejected: ERR bad serial" + std::string(kRejected30)},
        {std::string(4097, 'x') + "OK\n", "[client] registration rejected: " + std::string(4097, 'x') + kRejected30},
    };
    for (const RejectionCase& c : cases) {
        // Capturing by reference works because the array outlives the rig, which is destroyed at
        // the end of each pass.
        RelayRig rig([&c](const std::string&, int) { return c.reply; });
        ASSERT_TRUE(rig.startClient(7000));
        // Only 60 characters of the expected line go into the failure message, since the last case
        // is over 4000 long.
        EXPECT_TRUE(rig.client->waitLog("ERROR " + c.line, 15000)) << c.line.substr(0, 60) << "\n" << rig.client->log();
        // A stop during the 30-second wait ends the program at once.
        const auto stopAt = Clock::now();
        // Starts at -1 so that an exit code that was never filled in cannot pass for the 0
        // expected below.
        int exitCode = -1;
        EXPECT_TRUE(rig.client->stop(3000, &exitCode));
        EXPECT_LT(msSince(stopAt), 1000);
        EXPECT_EQ(exitCode, 0);
        // A single HELLO shows that the client was still waiting when it was stopped and had not
        // retried early.
        EXPECT_EQ(rig.relay->hellos().size(), 1u);
    }
}

TEST(PortixClientRegistration, NameInUseRetriesAfterFiveSeconds)
{
    // The index counts HELLOs from 0, so the first is refused and the second registers.
    RelayRig rig([](const std::string&, int index) {
        return index == 0 ? std::string("ERR name_in_use\n") : std::string("OK\n");
    });
    ASSERT_TRUE(rig.startClient(7000));
    // The limit has to cover startup, the refused attempt, the 5-second wait and the second
    // attempt. The rejection was logged before this link came up, so the next check needs only a
    // short limit.
    ASSERT_TRUE(rig.relay->nextLink(25000)) << rig.client->log();
    EXPECT_TRUE(rig.client->waitLog("ERROR [client] registration rejected: ERR name_in_use \xE2\x80\x94 another client "
                                    "still holds this serial on the server, retry in 5s...",
                                    1000));
    const std::vector<long long> times = rig.relay->helloTimesMs();
    ASSERT_EQ(times.size(), 2u);
    // The gap is measured at the relay, so it may differ a little from the client's own 5 seconds;
    // 4800 allows for that, and 8000 still rules out the 30-second wait.
    EXPECT_GE(times[1] - times[0], 4800);
    EXPECT_LT(times[1] - times[0], 8000);
    EXPECT_TRUE(rig.client->stop(3000));
}

// A relay that keeps silent after the HELLO, and one that drops the connection: both
// are a rejection without a response, followed by the 30-second wait.
TEST(PortixClientRegistration, SilentOrDroppingRelayIsANoResponseRejection)
{
    // The silent relay must use up the 15-second answer wait, hence 14 to 20 seconds. The dropped
    // connection must be noticed without that wait, hence under 3.
    const struct {
        const char* name;
        std::string reply;
        long long minWaitMs;
        long long maxWaitMs;
    } cases[] = {
        {"silent", RelayStandIn::kSilent, 14000, 20000},
        {"dropped", "", 0, 3000},
    };
    for (const auto& c : cases) {
        RelayRig rig([&c](const std::string&, int) { return c.reply; });
        ASSERT_TRUE(rig.startClient(7000));
        ASSERT_TRUE(rig.relay->waitHellos(1, 15000)) << c.name;
        // Timing starts when the relay has the HELLO, which leaves out startup and lookup. That is
        // slightly after the client sent it, so the lower bound stays below 15 seconds.
        const auto helloAt = Clock::now();
        EXPECT_TRUE(rig.client->waitLog("ERROR [client] registration rejected: (no response) ", 20000)) << c.name;
        EXPECT_GE(msSince(helloAt), c.minWaitMs) << c.name;
        EXPECT_LT(msSince(helloAt), c.maxWaitMs) << c.name;
        EXPECT_TRUE(rig.client->waitLog(kRejected30, 1000)) << c.name;
        EXPECT_EQ(rig.client->countLog("registered, target"), 0) << c.name;
        EXPECT_TRUE(rig.client->stop(3000)) << c.name;
        EXPECT_EQ(rig.relay->hellos().size(), 1u) << c.name;
    }
}

// A stop that arrives while the relay has not answered the HELLO yet ends the session
// at once instead of after the 15-second answer wait.
TEST(PortixClientRegistration, StopWhileRegisteringEndsPromptly)
{
    RelayRig rig([](const std::string&, int) { return std::string(RelayStandIn::kSilent); });
    ASSERT_TRUE(rig.startClient(7000));
    // Without this wait the stop could land in the lookup or the connect, and the answer wait
    // would go untested.
    ASSERT_TRUE(rig.relay->waitHellos(1, 15000));
    const auto stopAt = Clock::now();
    int exitCode = -1;
    ASSERT_TRUE(rig.client->stop(5000, &exitCode));
    EXPECT_LT(msSince(stopAt), 1000);
    EXPECT_EQ(exitCode, 0);
    // A stopped exchange is abandoned, not reported as a rejection.
    EXPECT_EQ(rig.client->countLog("registration rejected"), 0);
    EXPECT_EQ(rig.client->countLog("registered, target"), 0);
}

TEST(PortixClientRegistration, UnreachableRelayWaitsThirtySeconds)
{
    TempSystemDrive drive;
    TestCa ca(drive.path() + "/ca");
    // A port with no listener makes the connect fail at once with a refusal instead of a timeout.
    // The rig is not used here because its relay would be listening.
    const int closedPort = testports::freeTcpPort();
    LookupStandIn lookup(ca, [closedPort](const std::string&) {
        return LookupStandIn::jsonResponse(200, "{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(closedPort) + "}");
    });
    PortixProcess client(drive);
    // The CA must be in place before the start; otherwise the HTTPS lookup fails and the client
    // never learns the relay address.
    std::system(("cp '" + ca.caPem + "' '" + client.programDir() + "/cacert.pem'").c_str());
    client.setEnv("PORTIX_LOOKUP_ENDPOINT", lookup.endpoint());
    // The empty second argument is the kova id, which leads to the serial-only message checked
    // below.
    client.writeIdentity(kSerial, "");
    ASSERT_TRUE(client.start({"--console"}));
    EXPECT_TRUE(client.waitLog("ERROR [client] cannot reach server 127.0.0.1:" + std::to_string(closedPort)
                                   + " WSAECONNREFUSED, retry in 30s...",
                               15000))
        << client.log();
    EXPECT_TRUE(client.waitLog("[client] auth-sn.json has no kovaId; registering by serial only", 1000));
    const auto stopAt = Clock::now();
    EXPECT_TRUE(client.stop(3000));
    EXPECT_LT(msSince(stopAt), 1000);
}
