// The real portix-client behind a home router: a LAN namespace (client, lookup,
// service), a router namespace with nftables masquerade and Debian's miniupnpd, and a
// WAN namespace with the relay (frames and UDP rendezvous) and a phone stand-in.
#include <gtest/gtest.h>

#include "direct_test_support.h"
#include "netlab.h"
#include "relay/tunnel/relay_test_support.h"
#include "relay_standin.h"

using namespace directtest;
using relaytest::LocalTarget;
using relaytest::LookupStandIn;
using relaytest::PortixProcess;
using relaytest::RelayLink;
using relaytest::TestCa;

namespace {

const char kRelayAddress[] = "11.22.0.10";
const char kPhoneAddress[] = "11.22.0.20";
const char kRouterWan[] = "11.22.0.1";
const char kClientLan[] = "10.77.1.2";
const std::string kPhoneKey = "phone-e2e-key-0001";
constexpr size_t kBigBody = 3 * 1024 * 1024;

std::string bigBody()
{
    std::string body(kBigBody, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return body;
}

// The local service: "/big" gets a 3 MiB body, anything else names its request line.
void serve(int fd)
{
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 10000) <= 0)
            return;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        request.append(buffer, static_cast<size_t>(n));
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    const std::string body = line.find("/big") != std::string::npos ? bigBody() : "served " + line;
    relaytest::sendBytes(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size())
                                 + "\r\nConnection: close\r\n\r\n" + body);
    ::shutdown(fd, SHUT_WR);
    relaytest::readAll(fd, 2000);
}

std::string mappings(const NetLab& lab) { return lab.in(lab.lan(), "upnpc -l"); }

// The line of a mapping list for one external port, or empty.
std::string mappingLine(const std::string& listed, int port)
{
    const std::string needle = " " + std::to_string(port) + "->";
    const size_t at = listed.find(needle);
    if (at == std::string::npos)
        return std::string();
    const size_t start = listed.rfind('\n', at) + 1;
    return listed.substr(start, listed.find('\n', at) - start);
}

// A UDP mapping of that port to that host, described "LUMO portix".
bool mapped(const std::string& listed, int port, const std::string& host)
{
    const std::string line = mappingLine(listed, port);
    return line.find("UDP") != std::string::npos && line.find("->" + host + ":" + std::to_string(port)) != std::string::npos
        && line.find("'LUMO portix'") != std::string::npos;
}

} // namespace

TEST(DirectPathAcrossRouter, PhoneReachesTheServiceAndTheRouterMapsThePunchPort)
{
    NetLab lab;
    ASSERT_TRUE(lab.ok()) << "network namespaces with nftables and miniupnpd are needed";
    // Another LAN host already holds a mapping with our description: it must survive.
    const std::string other = lab.in(lab.lan(), "upnpc -m 10.77.1.3 -e 'LUMO portix' -a 10.77.1.3 5555 5555 UDP");
    ASSERT_NE(other.find("is redirected to internal 10.77.1.3:5555"), std::string::npos) << other;

    TempSystemDrive drive;
    TestCa ca(drive.path() + "/ca");
    ASSERT_TRUE(ca.ok);
    std::unique_ptr<WanRelay> relay;
    std::unique_ptr<PhoneStandIn> phone;
    {
        NetnsScope wan(lab.wan());
        ASSERT_TRUE(wan.ok());
        relay = std::make_unique<WanRelay>(kRelayAddress);
        phone = std::make_unique<PhoneStandIn>(kPhoneKey, kPhoneAddress);
    }
    std::unique_ptr<LookupStandIn> lookup;
    std::unique_ptr<LocalTarget> target;
    PortixProcess client(drive);
    {
        NetnsScope lan(lab.lan());
        const int relayPort = relay->port();
        lookup = std::make_unique<LookupStandIn>(ca, [relayPort](const std::string&) {
            return LookupStandIn::jsonResponse(200, std::string("{\"ip\":\"") + kRelayAddress
                                                        + "\",\"port\":" + std::to_string(relayPort) + "}");
        });
        target = std::make_unique<LocalTarget>(serve);
        std::system(("cp '" + ca.caPem + "' '" + client.programDir() + "/cacert.pem'").c_str());
        client.setEnv("PORTIX_LOOKUP_ENDPOINT", lookup->endpoint());
        client.writeIdentity();
        ASSERT_TRUE(client.start({"--console", "--target", "127.0.0.1:" + std::to_string(target->port())}));
    }

    auto link = relay->nextLink(20000);
    ASSERT_TRUE(link) << client.log();
    const std::string serial = relaytest::kSerial;
    // The router forwards the punch port to this machine.
    ASSERT_TRUE(client.waitLog(std::string("INFO  [p2p] router forwards udp "), 15000)) << client.log();
    const std::string log = client.log();
    const size_t at = log.find("[p2p] router forwards udp ") + 26;
    const int punchPort = std::atoi(log.c_str() + at);
    ASSERT_GT(punchPort, 0);
    EXPECT_NE(log.find("[p2p] router forwards udp " + std::to_string(punchPort) + " wan=" + kRouterWan + " lan="
                       + kClientLan),
              std::string::npos);
    std::string listed = mappings(lab);
    EXPECT_TRUE(mapped(listed, punchPort, kClientLan)) << listed;
    EXPECT_TRUE(mapped(listed, 5555, "10.77.1.3")) << listed;

    // PUNCH texts carry the key and the LAN part, and come through the NAT.
    link->send(relaytest::kKey, 0, "punch-key-1");
    std::string punch;
    sockaddr_storage from{};
    ASSERT_TRUE(waitUntil(
        [&] {
            const Bytes d = relay->rendezvous().receive(100, &from);
            punch.assign(d.begin(), d.end());
            return punch.find("key=punch-key-1") != std::string::npos;
        },
        6000));
    EXPECT_EQ(punch, "PUNCH role=client auth-sn=" + serial + " key=punch-key-1 lan=" + kClientLan + ":"
                         + std::to_string(punchPort));
    char source[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(from).sin_addr, source, sizeof source);
    EXPECT_STREQ(source, kRouterWan);

    // The relay introduces the phone; the holes open and the direct tunnel comes up.
    link->send(relaytest::kPeer, 0, std::string(kPhoneAddress) + " " + std::to_string(phone->port()) + " " + kPhoneKey);
    ASSERT_TRUE(client.waitLog("INFO  [p2p] direct path up " + std::string(kPhoneAddress) + ":"
                                   + std::to_string(phone->port()),
                               10000))
        << client.log();
    ASSERT_TRUE(phone->waitFrame([](const PhoneFrame& f) { return f.type == 6; }, 5000));

    // A stream over the direct tunnel reaches the service from the phone's own relayed address.
    phone->sendFrame(1, 3);
    phone->sendFrame(2, 3, "GET /direct HTTP/1.1\r\nHost: nas\r\n\r\n");
    ASSERT_TRUE(phone->waitFrame([](const PhoneFrame& f) { return f.type == 3 && f.sid == 3; }, 10000));
    EXPECT_NE(phone->streamData(3).find("served GET /direct HTTP/1.1"), std::string::npos);
    ASSERT_FALSE(target->peers().empty());
    EXPECT_EQ(target->peers().back().rfind("127.2.", 0), 0u) << target->peers().back();

    // 10 % loss each way in the router: the byte stream still arrives whole.
    lab.loss(10);
    phone->sendFrame(1, 5);
    phone->sendFrame(2, 5, "GET /big HTTP/1.1\r\nHost: nas\r\n\r\n");
    // The phone must return stream credit as the relay client grants it.
    bool eof = false;
    std::string body;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    uint64_t credited = 0;
    while (!eof && Clock::now() < deadline) {
        body = phone->streamData(5, &eof);
        if (body.size() > credited + 65536) {
            const uint32_t credit = static_cast<uint32_t>(body.size() - credited);
            std::string window(4, '\0');
            for (int i = 0; i < 4; ++i)
                window[i] = static_cast<char>(credit >> (8 * i));
            phone->sendFrame(5, 5, window);
            credited = body.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Every stream of one phone reaches the service from the phone's one address.
    const std::vector<std::string> peers = target->peers();
    ASSERT_GE(peers.size(), 2u);
    EXPECT_EQ(peers[peers.size() - 1], peers[peers.size() - 2]);
    lab.loss(0);
    if (!eof)
        relaytest::writeFile("/tmp/kova-direct-e2e-failed.log", client.log());
    ASSERT_TRUE(eof) << "received " << body.size() << ", client log in /tmp/kova-direct-e2e-failed.log";
    const size_t headerEnd = body.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_TRUE(body.substr(headerEnd + 4) == bigBody()) << body.size();

    // A relay reconnect wakes the router thread; the health line shows both paths.
    link.reset();
    auto second = relay->nextLink(20000);
    ASSERT_TRUE(second) << client.log();
    EXPECT_TRUE(client.waitLog("[p2p] router still forwards udp " + std::to_string(punchPort) + " wan=" + kRouterWan
                                   + " lan=" + kClientLan + " (relay reconnect)",
                               15000))
        << client.log();
    EXPECT_TRUE(client.waitLog(" direct=up cwnd=", 5000)) << client.log();
    EXPECT_TRUE(client.waitLog(" router=" + std::to_string(punchPort) + "@" + kRouterWan, 1000));

    // Stopping removes our mapping and leaves the other host's.
    int exitCode = -1;
    ASSERT_TRUE(client.stop(20000, &exitCode));
    EXPECT_EQ(exitCode, 0);
    listed = mappings(lab);
    EXPECT_EQ(mappingLine(listed, punchPort), "") << listed;
    EXPECT_TRUE(mapped(listed, 5555, "10.77.1.3")) << listed;
}
