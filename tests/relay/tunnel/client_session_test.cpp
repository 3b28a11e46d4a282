// The real portix-client against a relay stand-in: registration, frames, streams to a
// local service, keepalive, reconnects and stop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "relay_test_support.h"

using namespace relaytest;

namespace {

// Compared as a whole line, so the order of the fields and the spacing between them are part of
// the check.
const std::string kHello = std::string("HELLO role=client auth-sn=") + kSerial + " kova-id=00ff00ff";

std::string relayAddress(const RelayRig& rig) { return "127.0.0.1:" + std::to_string(rig.relay->port()); }

} // namespace

TEST(PortixClientSession, RegistersAndCarriesHttpToTheLocalService)
{
    RelayRig rig;
    LocalTarget target(answerHttp);
    ASSERT_TRUE(rig.ca.ok);
    ASSERT_TRUE(rig.startClient(target.port()));
    // Everything below relies on this link: once it exists, the lookup has been answered and the
    // client has connected, so the recorded request and portix.json can be read without polling.
    auto link = rig.relay->nextLink(15000);
    ASSERT_TRUE(link) << rig.client->log();
    EXPECT_EQ(rig.relay->hellos().at(0), kHello);

    // The lookup asked for this serial, and its answer went into portix.json.
    const std::vector<std::string> requests = rig.lookup->requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string body = std::string("{\"auth_sn\":\"") + kSerial + "\"}";
    // The request is compared byte for byte. Content-Length is the serial's length plus the 14
    // characters of JSON around it, and Host carries no port although the endpoint has one.
    EXPECT_EQ(requests[0], "POST /api/portix HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_TRUE(rig.client->waitLog(std::string("[client] relay lookup ok auth-sn=") + kSerial + " server="
                                        + relayAddress(rig), 1000));
    // With exceptions turned off, a missing or damaged file gives a discarded value, which fails
    // the is_object check instead of throwing out of the test.
    const nlohmann::json runtime = nlohmann::json::parse(readFile(rig.client->dataDir() + "/portix.json"), nullptr, false);
    ASSERT_TRUE(runtime.is_object());
    EXPECT_EQ(runtime["server"], "127.0.0.1");
    EXPECT_EQ(runtime["ctlPort"], rig.relay->port());
    EXPECT_EQ(runtime["authSn"], kSerial);

    EXPECT_TRUE(rig.client->waitLog(std::string("[client] '") + kSerial + "' registered, target 127.0.0.1:"
                                        + std::to_string(target.port()), 3000));
    EXPECT_TRUE(rig.client->waitLog("[health] registered active=0 ", 3000));
    // The expected text stops at "threads=" so that the thread count is not fixed here; the end of
    // the line is checked separately.
    EXPECT_TRUE(rig.client->waitLog(std::string("INFO  [client] starting: server=") + relayAddress(rig) + " auth-sn="
                                        + kSerial + " target=127.0.0.1:" + std::to_string(target.port())
                                        + " verbose=0 threads=",
                                    1000));
    EXPECT_NE(rig.client->log().find(" tunnel=none\n"), std::string::npos);
    // ERROR lines go to standard error only, the others to standard output.
    // The direct path runs beside the relay; a loopback relay leaves the router nothing to map.
    EXPECT_TRUE(rig.client->waitLog("INFO  [p2p] punching 127.0.0.1:" + std::to_string(rig.relay->port()) + " ipv6=", 1000));
    EXPECT_TRUE(rig.client->waitLog("ERROR [p2p] router forward failed: no lan address", 5000));
    EXPECT_NE(rig.client->stderrText().find(" ERROR [p2p] router forward failed: no lan address"), std::string::npos);
    EXPECT_EQ(rig.client->stderrText().find(" INFO "), std::string::npos);
    EXPECT_EQ(rig.client->stdoutText().find(" ERROR "), std::string::npos);

    // The keepalive pings at once; a ping from the relay, whatever its sid, gets PONG 0.
    EXPECT_GE(link->waitType(kPing, 0, 3000), 0);
    link->send(kPing, 7);
    EXPECT_GE(link->waitType(kPong, 0, 3000), 0);

    const std::string request = "GET /api/ping HTTP/1.1\r\nHost: phone\r\n\r\n";
    link->send(kOpen, 21);
    // Sent right behind the OPEN, without waiting for the local connection, so the client has to
    // keep these bytes until the service can take them.
    link->send(kData, 21, request);
    const RelayLink::StreamResult answer = link->collect(21, 5000);
    // The end of the service's answer has to cross the tunnel as well as its bytes. The relay ends
    // its own direction only afterwards.
    EXPECT_TRUE(answer.eof);
    EXPECT_NE(answer.data.find("served GET /api/ping HTTP/1.1"), std::string::npos);
    link->send(kEof, 21);
    ASSERT_EQ(target.peers().size(), 1u);
    EXPECT_EQ(target.peers()[0], "127.0.0.2");

    int exitCode = -1;
    const auto stopAt = Clock::now();
    ASSERT_TRUE(rig.client->stop(5000, &exitCode));
    EXPECT_LT(msSince(stopAt), 2000);
    EXPECT_EQ(exitCode, 0);
    EXPECT_NE(rig.client->log().find("[mux] tunnel closing locally"), std::string::npos);
    EXPECT_TRUE(link->waitClosed(2000));
}

// Three links in a row, each ended differently: closed by the relay, a wrong magic, and a length
// that is too large. Each bad frame costs the whole connection, because after a header that cannot
// be trusted the start of the next frame is unknown.
TEST(PortixClientSession, ReconnectsAfterADroppedConnectionAndAMalformedFrame)
{
    RelayRig rig;
    LocalTarget target(answerHttp);
    ASSERT_TRUE(rig.startClient(target.port()));
    auto first = rig.relay->nextLink(15000);
    ASSERT_TRUE(first) << rig.client->log();
    // A stream still open when the relay drops the connection is aborted with it.
    first->send(kOpen, 5);
    // The stream must have reached the service before the drop; otherwise the counts expected
    // below, one opened and one aborted, would depend on timing.
    ASSERT_TRUE(waitUntil([&] { return target.accepted() == 1; }, 3000));

    first->close();
    EXPECT_TRUE(rig.client->waitLog("[client] tunnel lost (peer closed), reconnect in 5s...", 3000));
    // An aborted stream is counted as aborted only, so closed stays at 0.
    EXPECT_TRUE(rig.client->waitLog("INFO  [client] stream 5 aborted (tunnel teardown) opened=1 closed=0 aborted=1", 3000));
    EXPECT_TRUE(rig.client->waitLog(" reconnects=1 ", 1000));
    EXPECT_NE(rig.client->log().find("[health] tunnel-lost active="), std::string::npos);
    // Eight seconds cover the 5-second reconnect wait and a new registration.
    auto second = rig.relay->nextLink(8000);
    ASSERT_TRUE(second);

    second->sendRaw(frameBytes(kData, 1, "", 0xBEEF));
    const std::string malformed = "malformed frame (magic=0xBEEF type=2 len=0), peer may be an older build";
    EXPECT_TRUE(rig.client->waitLog("ERROR [mux] " + malformed, 3000));
    EXPECT_TRUE(rig.client->waitLog("[client] tunnel lost (" + malformed + "), reconnect in 5s...", 3000));
    EXPECT_TRUE(second->waitClosed(3000));
    auto third = rig.relay->nextLink(8000);
    ASSERT_TRUE(third);
    // The magic is right, but the header announces 16385 bytes, one more than 16 KiB, and none
    // follow. The client has to refuse on the header alone; if it waited for the payload, this
    // line would never be logged.
    third->sendRaw(frameBytes(kData, 1, "", 0xD1A5, 16385));
    EXPECT_TRUE(rig.client->waitLog("malformed frame (magic=0xD1A5 type=2 len=16385)", 3000));
    // One HELLO for each link: the stop comes before the third reconnect wait is over.
    EXPECT_EQ(rig.relay->hellos().size(), 3u);
    EXPECT_TRUE(rig.client->stop(5000));
}

TEST(PortixClientSession, BadFramesGetResetAndDirectPathFramesAreLogged)
{
    RelayRig rig;
    // The service reads and never answers, which keeps stream 1 open while the second OPEN for it
    // arrives.
    LocalTarget target([](int fd) { readAll(fd, 5000); });
    // The DEBUG lines checked below need the verbose flag.
    ASSERT_TRUE(rig.startClient(target.port(), {"--verbose", "1"}));
    auto link = rig.relay->nextLink(15000);
    ASSERT_TRUE(link) << rig.client->log();

    link->send(kData, 9, "x");
    // No frame type has the number 42 here; the log shows it as "?" and the sid is reset like that
    // of an unknown stream.
    link->send(42, 10);
    link->send(kKey, 11, std::string(65, 'k'));
    // A RESET for an unknown sid must stay unanswered, or two ends could go on resetting each
    // other.
    link->send(kReset, 12);
    link->send(kOpen, 1);
    // Makes sure the first OPEN has taken effect, so that the next one is a true duplicate.
    ASSERT_TRUE(waitUntil([&] { return target.accepted() == 1; }, 3000));
    link->send(kOpen, 1);
    // On sid 0, KEY and VIA concern the direct path and not a stream: they are logged under p2p,
    // while the KEY on sid 11 above is refused.
    link->send(kKey, 0, "punch-key");
    link->send(kVia, 0, "[2001:db8::1]:6190");
    link->send(kWindow, 1, "toolong");
    for (const uint32_t sid : {9u, 10u, 11u, 1u})
        EXPECT_GE(link->waitType(kReset, sid, 3000), 0) << sid;
    EXPECT_TRUE(rig.client->waitLog("DEBUG [client] DATA for unknown sid 9", 3000));
    EXPECT_TRUE(rig.client->waitLog("DEBUG [client] ? for unknown sid 10", 1000));
    EXPECT_TRUE(rig.client->waitLog("DEBUG [client] KEY for unknown sid 11", 1000));
    EXPECT_TRUE(rig.client->waitLog("DEBUG [client] duplicate open for sid 1", 1000));
    EXPECT_TRUE(rig.client->waitLog("INFO  [p2p] punch key ready", 1000));
    EXPECT_TRUE(rig.client->waitLog("INFO  [p2p] ipv6 rendezvous [2001:db8::1]:6190", 1000));
    // The resets for frames sent after this one have already arrived, so a short wait is enough to
    // show that none is coming for sid 12.
    EXPECT_EQ(link->waitType(kReset, 12, 200), -1);
    EXPECT_FALSE(link->isClosed()); // none of this ends the tunnel
    EXPECT_EQ(rig.client->countLog("[client] tunnel lost"), 0);
    EXPECT_TRUE(rig.client->stop(5000));
}
