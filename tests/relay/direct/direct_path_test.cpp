// The direct path in process against a phone stand-in on loopback: punching, HOLE and
// PROBE checks, PEER frames, the direct tunnel and its path-down rules.
#include <gtest/gtest.h>

#include "direct_test_support.h"

using namespace portix;
using namespace directtest;

namespace {

const std::string kKey = "phone-key-000001";

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// A DATA datagram from the phone carrying relay frames at a stream offset.
Bytes dataDatagram(const PhoneKeys& keys, uint32_t offset, uint32_t epoch, uint64_t sequence, const std::string& frames)
{
    return keys.seal(1, offset, epoch, sequence, bytesOf(frames));
}

} // namespace

TEST(DirectPath, StartsPunchesAndStops)
{
    DirectRig rig;
    rig.path.setRendezvous6("[::1]:1"); // a VIA before start is parsed with the relay port at start
    UdpSocket relay6("::1", AF_INET6);
    ASSERT_TRUE(rig.start());
    const int port = rig.clientPort();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(rig.log.wait("INFO  [p2p] punching 127.0.0.1:" + std::to_string(rig.relay.port()) + " ipv6=on", 2000));
    // PUNCH every 2 s, without a LAN part towards a loopback relay.
    sockaddr_storage from{};
    const Bytes punch = rig.relay.receive(3000, &from);
    EXPECT_EQ(std::string(punch.begin(), punch.end()), "PUNCH role=client auth-sn=TESTSERIAL");
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in&>(from).sin_port), port);

    // A second start changes nothing.
    EXPECT_TRUE(rig.start());
    EXPECT_EQ(rig.clientPort(), port);

    rig.path.stop();
    EXPECT_EQ(rig.clientPort(), 0);
    EXPECT_FALSE(rig.path.running());
    ASSERT_TRUE(rig.start());
    EXPECT_NE(rig.clientPort(), 0);
    EXPECT_TRUE(rig.path.peersSnapshot().empty());
}

TEST(DirectPath, RendezvousSixGetsPunchesToo)
{
    // The relay's UDP port serves both families; the VIA's own port is ignored.
    UdpSocket relay6("::1", AF_INET6);
    DirectRig rig;
    ASSERT_TRUE(rig.path.start("127.0.0.1", relay6.port(), "PUNCH role=client auth-sn=X", nullptr, nullptr));
    rig.path.setRendezvous6("[::1]:9");
    rig.path.setRendezvous6("not an address"); // keeps the previous one
    const Bytes punch = relay6.receive(4500);
    EXPECT_EQ(std::string(punch.begin(), punch.end()), "PUNCH role=client auth-sn=X");
}

TEST(DirectPath, ThreadThatCannotStartLeavesNothingBehind)
{
    DirectRig rig;
    detail::failThreadStartForTests(2);
    EXPECT_FALSE(rig.start());
    EXPECT_TRUE(rig.log.wait("ERROR [p2p] cannot start punch threads: ", 1000));
    EXPECT_FALSE(rig.path.running());
    EXPECT_EQ(rig.clientPort(), 0);
    // The next start really starts.
    ASSERT_TRUE(rig.start());
    EXPECT_GT(rig.clientPort(), 0);
    EXPECT_FALSE(rig.relay.receive(3000).empty());
}

TEST(DirectPath, PeerFramesCreateMoveAndReplacePeers)
{
    DirectRig rig;
    DirectTimings timings;
    timings.probeWindowMs = 400;
    detail::setDirectTimingsForTests(timings);
    ASSERT_TRUE(rig.start());
    UdpSocket phone;
    // The advertised port one below the phone's, so the spray reaches the phone.
    rig.peer(phone.port() - 1, kKey, " inst=A");
    EXPECT_TRUE(rig.log.wait("INFO  [p2p] peer " + addr(phone.port() - 1) + " spraying nearby ports", 1000));
    const std::vector<std::string> texts = phone.collect(600);
    EXPECT_GE(std::count(texts.begin(), texts.end(), "PROBE"), 1);
    EXPECT_TRUE(rig.log.wait("INFO  [p2p] probe window closed " + addr(phone.port() - 1), 2000));

    // The same PEER again changes nothing; a new port restarts the PROBE window.
    const std::string before = rig.log.text();
    rig.peer(phone.port() - 1, kKey, " inst=A");
    EXPECT_EQ(rig.log.text(), before);
    rig.peer(phone.port() + 1, kKey, " inst=A lan=192.168.7.7:4000");
    EXPECT_TRUE(rig.log.wait("INFO  [p2p] peer moved " + addr(phone.port() + 1) + " spraying nearby ports", 1000));
    EXPECT_TRUE(rig.log.wait("INFO  [p2p] peer lan 192.168.7.7:4000", 1000));

    // A new key with the same instance closes the old peer.
    rig.peer(phone.port(), "phone-key-000002", " inst=A");
    EXPECT_TRUE(rig.log.wait("INFO  [p2p] peer replaced, closing " + addr(phone.port() + 1), 1000));
    EXPECT_TRUE(waitUntil([&] { return rig.path.peersSnapshot().size() == 1; }, 2000)); // reaped

    // Keys of 7 characters and bad addresses are ignored.
    rig.peer(phone.port(), "1234567");
    rig.peer(0, "phone-key-000003");
    rig.peer(phone.port(), "phone-key-000004", "", "999.1.1.1");
    EXPECT_EQ(rig.path.peersSnapshot().size(), 1u);

    // At most 32 peers, closing ones included.
    for (int i = 0; i < 31; ++i)
        rig.peer(40000 + i, "bulk-peer-key-" + std::to_string(i));
    EXPECT_EQ(rig.path.peersSnapshot().size(), 32u);
    rig.peer(41000, "bulk-peer-key-one-more", "", "198.51.100.9");
    EXPECT_TRUE(rig.log.wait("ERROR [p2p] too many direct peers, ignoring 198.51.100.9", 1000));
    EXPECT_EQ(rig.path.peersSnapshot().size(), 32u);
}

TEST(DirectPath, HoleAndProbeChecks)
{
    DirectRig rig;
    ASSERT_TRUE(rig.start());
    UdpSocket phone;
    UdpSocket stranger("127.0.0.2");
    const PhoneKeys keys(kKey);
    rig.peer(phone.port(), kKey);
    ASSERT_TRUE(rig.onlyPeer());
    const int client = rig.clientPort();
    const std::string id = keys.hole(1).substr(5, 16);

    struct Case {
        const char* name;
        std::string text;
        bool fromStranger;
    };
    const std::vector<Case> bad = {
        {"wrong mac", "HOLE " + id + " 1 " + std::string(32, '0'), false},
        {"our own letter", keys.hole(1, 'S'), false},
        {"15-digit id", "HOLE " + id.substr(1) + " 1 " + keys.hole(1).substr(24), false},
        {"unknown id", PhoneKeys("somebody-else-key").hole(1), false},
        {"wrong source address", keys.hole(1), true},
        {"no mac", "HOLE " + id + " 1", false},
    };
    for (const Case& c : bad) {
        (c.fromStranger ? stranger : phone).sendText(client, c.text);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(rig.withPeer([](DirectPath::Peer& p) { return p.learnedV4; })) << c.name;
    }

    // A good HOLE at epoch 5 is learned; a later one at epoch 4 is ignored.
    phone.sendText(client, keys.hole(5));
    ASSERT_TRUE(rig.log.wait("INFO  [p2p] learned " + addr(phone.port()), 1000));
    EXPECT_EQ(rig.withPeer([](DirectPath::Peer& p) { return p.epoch; }), 5u);
    phone.sendText(client, keys.hole(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.withPeer([](DirectPath::Peer& p) { return p.epoch; }), 5u);

    // Our HOLEs carry S and the current epoch.
    bool sawOurs = false;
    for (const std::string& text : phone.collect(2500)) // every second or two once the tunnel runs
        sawOurs = sawOurs || text == keys.hole(5, 'S');
    EXPECT_TRUE(sawOurs);

    // PROBE from the advertised address gets a HOLE; PROBEX does not.
    UdpSocket prober; // same address as the phone, another port
    prober.sendText(client, "PROBEX");
    EXPECT_TRUE(prober.receive(300).empty());
    prober.sendText(client, "PROBE\nmore");
    const Bytes answer = prober.receive(1000);
    EXPECT_EQ(std::string(answer.begin(), answer.end()), keys.hole(5, 'S'));
    stranger.sendText(client, "PROBE");
    EXPECT_TRUE(stranger.receive(300).empty());
}

TEST(DirectPath, PhoneReachesTheFrameDispatchOverTheDirectTunnel)
{
    DirectRig rig;
    const std::string big(2 * 1024 * 1024, 'z');
    rig.reply = [&](const std::shared_ptr<Tunnel>& tunnel, const SeenFrame& f) {
        if (f.type == 1 && f.sid == 5) {
            tunnel->sendFrame(FrameType::Data, 5, reinterpret_cast<const uint8_t*>("hello phone"), 11);
            tunnel->sendFrame(FrameType::Eof, 5);
        }
        if (f.type == 1 && f.sid == 9) {
            for (size_t at = 0; at < big.size(); at += 16384)
                tunnel->sendFrame(FrameType::Data, 9, reinterpret_cast<const uint8_t*>(big.data() + at), 16384);
            tunnel->sendFrame(FrameType::Eof, 9);
        }
    };
    ASSERT_TRUE(rig.start());
    PhoneStandIn phone(kKey);
    rig.peer(phone.port(), kKey);
    EXPECT_TRUE(rig.log.wait("INFO  [p2p] direct path up " + addr(phone.port()), 5000));
    // The keepalive pings over the path; the phone's PONG makes the tunnel live.
    EXPECT_TRUE(phone.waitFrame([](const PhoneFrame& f) { return f.type == 6; }, 3000));
    EXPECT_TRUE(waitUntil([&] { return rig.path.activeTunnel() != nullptr; }, 3000));
    EXPECT_EQ(rig.path.transportStats().rfind(" cwnd=", 0), 0u);
    EXPECT_TRUE(rig.path.anyPipeUp());

    phone.sendFrame(1, 5);
    phone.sendFrame(2, 5, "GET / HTTP/1.1\r\nHost: nas\r\n\r\n");
    ASSERT_TRUE(phone.waitFrame([](const PhoneFrame& f) { return f.type == 3 && f.sid == 5; }, 5000));
    EXPECT_EQ(phone.streamData(5), "hello phone");
    EXPECT_EQ(rig.countFrames(2, 5), 1);

    phone.sendFrame(1, 9);
    ASSERT_TRUE(phone.waitFrame([](const PhoneFrame& f) { return f.type == 3 && f.sid == 9; }, 20000));
    EXPECT_EQ(phone.streamData(9), big);

    // PEER, KEY and VIA on a direct tunnel never reach the dispatch nor change peers.
    phone.sendFrame(8, 0, "198.51.100.1 5000 injected-peer-key");
    phone.sendFrame(9, 0, "stolen-key");
    phone.sendFrame(10, 0, "[2001:db8::66]");
    phone.sendFrame(2, 5, "after");
    EXPECT_TRUE(waitUntil([&] { return rig.countFrames(2, 5) == 2; }, 3000));
    for (uint8_t type : {8, 9, 10})
        EXPECT_EQ(rig.countFrames(type, 0), 0) << int(type);
    EXPECT_EQ(rig.path.peersSnapshot().size(), 1u);
}

TEST(DirectPath, DatagramsNeedTheCurrentEpochAndAreDeliveredOnce)
{
    DirectRig rig;
    ASSERT_TRUE(rig.start());
    UdpSocket phone;
    const PhoneKeys keys(kKey);
    rig.peer(phone.port(), kKey);
    const int client = rig.clientPort();
    phone.sendText(client, keys.hole(1));
    ASSERT_TRUE(rig.log.wait("INFO  [p2p] direct path up " + addr(phone.port()), 3000));

    const std::string open7 = frameBytes(1, 7);
    const Bytes first = dataDatagram(keys, 0, 1, 1000, open7);
    phone.sendTo(client, first);
    ASSERT_TRUE(waitUntil([&] { return rig.countFrames(1, 7) == 1; }, 2000));
    // A replay authenticates, is acknowledged again, and is not delivered twice.
    phone.sendTo(client, first);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.countFrames(1, 7), 1);

    const std::string open8 = frameBytes(1, 8);
    const uint32_t next = static_cast<uint32_t>(open7.size());
    struct Case {
        const char* name;
        Bytes datagram;
    };
    Bytes flipped = dataDatagram(keys, next, 1, 1002, open8);
    flipped[9] ^= 1;
    const std::vector<Case> refused = {
        {"old epoch", dataDatagram(keys, next, 0, 1001, open8)},
        {"future epoch", dataDatagram(keys, next, 2, 1001, open8)},
        {"flipped value", flipped},
        {"unknown id", PhoneKeys("another-phone-key").seal(1, next, 1, 1003, bytesOf(open8))},
        {"31 bytes", Bytes(first.begin(), first.begin() + 31)},
    };
    for (const Case& c : refused)
        phone.sendTo(client, c.datagram);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(rig.countFrames(1, 8), 0);
    phone.sendTo(client, dataDatagram(keys, next, 1, 1004, open8));
    EXPECT_TRUE(waitUntil([&] { return rig.countFrames(1, 8) == 1; }, 2000));

    // Acknowledgements come back sealed with S for the current epoch.
    bool sawAck = false;
    for (int i = 0; i < 50 && !sawAck; ++i) {
        const Bytes d = phone.receive(100);
        Bytes body;
        sawAck = d.size() >= 48 && d[4] == 2 && keys.open(d.data(), d.size(), 0, body) && get32(d.data() + 20) == 1;
    }
    EXPECT_TRUE(sawAck);
}

TEST(DirectPath, HigherEpochHoleRestartsTheTunnel)
{
    DirectRig rig;
    ASSERT_TRUE(rig.start());
    PhoneStandIn phone(kKey);
    rig.peer(phone.port(), kKey);
    ASSERT_TRUE(rig.log.wait("INFO  [p2p] direct path up " + addr(phone.port()), 5000));
    ASSERT_TRUE(phone.waitFrame([](const PhoneFrame& f) { return f.type == 6; }, 3000));
    phone.setEpoch(5);
    EXPECT_TRUE(rig.log.wait("INFO  [p2p] direct path up " + addr(phone.port()), 5000, 2));
    EXPECT_EQ(rig.withPeer([](DirectPath::Peer& p) { return p.epoch; }), 5u);
    EXPECT_GE(rig.closedCalls.load(), 1);
    // An epoch change is a quiet "closed": no down line.
    EXPECT_EQ(rig.log.count("[p2p] direct path down"), 0);
}

TEST(DirectPath, StallTakesThePathDownUnderANewEpochAndItComesBack)
{
    DirectRig rig;
    DirectTimings timings;
    timings.stallMs = 3000;
    timings.silenceMs = 6000;
    timings.suppressMs = 1500;
    timings.liveBusyMs = 600;
    timings.liveIdleMs = 900;
    detail::setDirectTimingsForTests(timings);
    ASSERT_TRUE(rig.start());
    std::atomic<bool> mute{false};
    PhoneOptions options;
    options.mute = &mute;
    PhoneStandIn phone(kKey, "127.0.0.1", options);
    rig.peer(phone.port(), kKey);
    ASSERT_TRUE(rig.log.wait("INFO  [p2p] direct path up " + addr(phone.port()), 5000));
    ASSERT_TRUE(waitUntil([&] { return rig.path.activeTunnel() != nullptr; }, 3000));

    mute = true; // the keepalive's PINGs stay in flight
    // Silent for longer than the live limit: no longer reported live, though still up.
    EXPECT_TRUE(waitUntil([&] { return rig.path.activeTunnel() == nullptr; }, 2500));
    EXPECT_TRUE(rig.path.anyPipeUp());
    EXPECT_EQ(rig.log.count("[p2p] direct path down"), 0);
    ASSERT_TRUE(rig.log.wait("INFO  [p2p] direct path down (stalled) " + addr(phone.port()), 10000));
    EXPECT_EQ(rig.withPeer([](DirectPath::Peer& p) { return p.epoch; }), 2u);
    EXPECT_EQ(rig.path.activeTunnel(), nullptr);
    EXPECT_GE(rig.closedCalls.load(), 1);
    EXPECT_FALSE(rig.withPeer([](DirectPath::Peer& p) { return p.closing.load(); })); // it carried frames

    // The phone follows with the new epoch and the path comes back.
    phone.setEpoch(2);
    mute = false;
    EXPECT_TRUE(rig.log.wait("INFO  [p2p] direct path up " + addr(phone.port()), 5000, 2));
    EXPECT_TRUE(waitUntil([&] { return rig.path.activeTunnel() != nullptr; }, 5000));
}

TEST(DirectPath, PathThatNeverCarriedAFrameIsAbandoned)
{
    DirectRig rig;
    DirectTimings timings;
    timings.stallMs = 1000;
    detail::setDirectTimingsForTests(timings);
    ASSERT_TRUE(rig.start());
    UdpSocket phone; // opens the hole, never answers
    const PhoneKeys keys(kKey);
    rig.peer(phone.port(), kKey);
    phone.sendText(rig.clientPort(), keys.hole(1));
    ASSERT_TRUE(rig.log.wait("INFO  [p2p] direct path up " + addr(phone.port()), 3000));
    EXPECT_TRUE(rig.log.wait("INFO  [p2p] direct path down (stalled) " + addr(phone.port()), 6000));
    EXPECT_TRUE(waitUntil([&] { return rig.path.peersSnapshot().empty(); }, 3000));
}

TEST(DirectPath, PumpFailureStillTakesThePathDown)
{
    DirectRig rig;
    ASSERT_TRUE(rig.start());
    PhoneStandIn phone(kKey);
    rig.peer(phone.port(), kKey);
    ASSERT_TRUE(rig.log.wait("INFO  [p2p] direct path up " + addr(phone.port()), 5000));
    const int closedBefore = rig.closedCalls.load();
    detail::failPumpPassForTests();
    ASSERT_TRUE(rig.log.wait("ERROR [p2p] pump: injected pump failure", 3000));
    // The tunnel closed and the dispatch was told, so the keepalive ended and the
    // reaper could start a new tunnel.
    EXPECT_TRUE(waitUntil([&] { return rig.closedCalls.load() > closedBefore; }, 2000));
    EXPECT_TRUE(rig.log.wait("INFO  [p2p] direct path up " + addr(phone.port()), 5000, 2));
    EXPECT_EQ(highResolutionTimerUsers(), 1);
    rig.path.stop();
    EXPECT_EQ(highResolutionTimerUsers(), 0);
}

TEST(DirectPath, PhoneOverIpv6)
{
    DirectRig rig;
    ASSERT_TRUE(rig.start());
    PhoneStandIn phone(kKey, "::1");
    rig.peer(phone.port(), kKey, "", "[::1]");
    EXPECT_TRUE(rig.log.wait("INFO  [p2p] peer [::1]:" + std::to_string(phone.port()), 1000));
    EXPECT_EQ(rig.log.count("spraying nearby ports"), 0);
    ASSERT_TRUE(rig.log.wait("INFO  [p2p] direct path up [::1]:" + std::to_string(phone.port()), 5000));
    ASSERT_TRUE(phone.waitFrame([](const PhoneFrame& f) { return f.type == 6; }, 3000));
    EXPECT_TRUE(waitUntil([&] { return rig.path.activeTunnel() != nullptr; }, 3000));
    EXPECT_TRUE(rig.withPeer([](DirectPath::Peer& p) { return p.useV6 && p.pathChosen && p.learnedV6; }));
    phone.sendFrame(1, 5);
    EXPECT_TRUE(waitUntil([&] { return rig.countFrames(1, 5) == 1; }, 3000));
}

// A dual-stack phone whose IPv4 side falls silent: the stall moves the path to IPv6
// once, and the tunnel lives on there.
TEST(DirectPath, StallTriesTheOtherFamilyFirst)
{
    DirectRig rig;
    DirectTimings timings;
    timings.stallMs = 1500;
    timings.silenceMs = 8000;
    detail::setDirectTimingsForTests(timings);
    ASSERT_TRUE(rig.start());
    std::atomic<bool> muteV4{false};
    // The IPv6 side stays silent until the path is up, so the path starts on IPv4 whichever
    // answer would have come first.
    std::atomic<bool> muteV6{true};
    PhoneOptions options;
    options.muteV4 = &muteV4;
    options.muteV6 = &muteV6;
    options.alsoV6 = "::1";
    PhoneStandIn phone(kKey, "127.0.0.1", options);
    rig.peer(phone.port(), kKey);
    rig.peer(phone.port6(), kKey, "", "[::1]");
    ASSERT_TRUE(rig.log.wait("INFO  [p2p] direct path up ", 5000));
    ASSERT_TRUE(waitUntil([&] { return rig.path.activeTunnel() != nullptr; }, 3000));
    ASSERT_FALSE(rig.withPeer([](DirectPath::Peer& p) { return p.useV6; })) << rig.log.text();

    muteV6 = false;
    muteV4 = true;
    ASSERT_TRUE(rig.log.wait("INFO  [p2p] stall, trying ipv6", 6000));
    // The phone answers over IPv6 and the tunnel carries on.
    phone.sendFrame(1, 21);
    EXPECT_TRUE(waitUntil([&] { return rig.countFrames(1, 21) == 1; }, 5000));
    EXPECT_TRUE(rig.withPeer([](DirectPath::Peer& p) { return p.useV6 && p.pipeUp; }));
    EXPECT_EQ(rig.log.count("[p2p] direct path down"), 0);
}
