#include "relay/tunnel/client_config.h"
#include "relay/tunnel/client_log.h"
#include "relay/tunnel/relay_session.h"
#include "relay/tunnel/stream.h"
#include "relay/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include "relay_test_support.h"

using namespace portix;
using relaytest::Frame;
using relaytest::LocalTarget;
using relaytest::RelayLink;

namespace {

// A tunnel with the client's frame dispatcher on one end and a relay-side link on the
// other; streams reach the given local target.
struct StreamRig {
    std::shared_ptr<Tunnel> tunnel;
    std::unique_ptr<RelayLink> relay;

    explicit StreamRig(int targetPort, bool relayReturnsCredit = true)
    {
        PortixClientCfg cfg;
        cfg.targetPort = targetPort;
        applyClientConfig(cfg);
        int port = 0;
        const int listener = relaytest::listenOn("127.0.0.1", &port);
        const int clientEnd = relaytest::connectTo(port);
        const int relayEnd = relaytest::acceptWithin(listener, 2000);
        ::close(listener);
        tunnel = std::make_shared<Tunnel>(clientEnd);
        std::weak_ptr<Tunnel> weak = tunnel;
        tunnel->start([weak](uint8_t type, uint32_t sid, const uint8_t* payload, uint16_t len) {
            if (auto self = weak.lock())
                onRelayFrame(self, type, sid, payload, len);
        });
        relay = std::make_unique<RelayLink>(relayEnd, relayReturnsCredit);
    }
    ~StreamRig()
    {
        teardownStreams(tunnel.get(), "test over");
        relaytest::waitUntil([this] { return streamsOfTunnel() == 0; }, 5000);
        tunnel->close();
        tunnel->joinThreads();
    }
    size_t streamsOfTunnel() const
    {
        size_t count = 0;
        for (uint32_t sid = 0; sid < 64; ++sid)
            count += findStream(tunnel.get(), sid) ? 1 : 0;
        return count;
    }
};

bool logged(const std::string& needle)
{
    for (const std::string& line : recentLines()) {
        if (line.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

std::string pattern(size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i * 7 % 251);
    return bytes;
}

// Reads everything the stream delivers and answers with `reply` once the peer is done.
LocalTarget::Handler readAllThenReply(std::string* received, std::mutex* mutex, const std::string& reply)
{
    return [received, mutex, reply](int fd) {
        const std::string data = relaytest::readAll(fd, 10000);
        {
            std::lock_guard<std::mutex> lock(*mutex);
            *received += data;
        }
        relaytest::sendBytes(fd, reply);
    };
}

// Size and FNV-1a hash of bytes, as a local target reports what it received.
std::string summary(const std::string& bytes)
{
    uint64_t hash = 14695981039346656037ull;
    for (const char c : bytes)
        hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    return std::to_string(bytes.size()) + " " + std::to_string(hash);
}

// A target that reads until the stream's end (after `release`, when given) and answers
// with the summary of what it read.
LocalTarget::Handler summariseAfter(const std::atomic<bool>* release = nullptr)
{
    return [release](int fd) {
        if (release)
            relaytest::waitUntil([release] { return release->load(); }, 20000, 5);
        relaytest::sendBytes(fd, summary(relaytest::readAll(fd, 20000)));
    };
}

// Sends body on sid within the credit, in frames of at most maxFrame bytes, then EOF.
std::thread sendBody(RelayLink& relay, uint32_t sid, const std::string& body, size_t maxFrame = 16384)
{
    return std::thread([&relay, sid, &body, maxFrame] {
        relay.send(relaytest::kOpen, sid);
        EXPECT_TRUE(relay.sendWithCredit(sid, body, 15000, maxFrame)) << "sid " << sid;
        relay.send(relaytest::kEof, sid);
    });
}

} // namespace

TEST(PortixStreams, BridgeAnHttpExchangeFromTheRelaySourceAddress)
{
    LocalTarget target(relaytest::answerHttp);
    StreamRig rig(target.port());
    HealthCounters& counters = healthCounters();
    const uint64_t closedBefore = counters.closed.load();
    const std::string request = "GET /api/health HTTP/1.1\r\nHost: kova\r\n\r\n";
    rig.relay->send(relaytest::kOpen, 5);
    rig.relay->send(relaytest::kData, 5, request);
    const RelayLink::StreamResult result = rig.relay->collect(5, 5000);
    EXPECT_TRUE(result.eof);
    EXPECT_FALSE(result.reset);
    EXPECT_NE(result.data.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(result.data.find("served GET /api/health HTTP/1.1"), std::string::npos);
    EXPECT_EQ(rig.relay->creditReturned(5), request.size());
    rig.relay->send(relaytest::kEof, 5);
    ASSERT_TRUE(relaytest::waitUntil([&] { return counters.closed.load() == closedBefore + 1; }, 5000));
    EXPECT_EQ(findStream(rig.tunnel.get(), 5), nullptr);
    ASSERT_EQ(target.peers().size(), 1u);
    EXPECT_EQ(target.peers()[0], "127.0.0.2");
}

TEST(PortixStreams, DeliverQueuedChunksBeforeTheFinalCreditAndHalfClose)
{
    std::string received;
    std::mutex mutex;
    LocalTarget target(readAllThenReply(&received, &mutex, "done"));
    StreamRig rig(target.port());
    const std::string body = pattern(300000, 'a');
    rig.relay->send(relaytest::kOpen, 9);
    std::string burst;
    for (size_t offset = 0; offset < body.size(); offset += 16384)
        burst += relaytest::frameBytes(relaytest::kData, 9, body.substr(offset, 16384));
    rig.relay->sendRaw(burst + relaytest::frameBytes(relaytest::kEof, 9));
    const RelayLink::StreamResult result = rig.relay->collect(9, 10000);
    EXPECT_EQ(result.data, "done"); // the target saw the end of the upload, then answered
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(received, body);
    EXPECT_EQ(rig.relay->creditReturned(9), body.size());
}

TEST(PortixStreams, SmallDeliveryReturnsItsCreditAtOnce)
{
    LocalTarget target([](int fd) { relaytest::readAll(fd, 3000); });
    StreamRig rig(target.port());
    rig.relay->send(relaytest::kOpen, 3);
    rig.relay->send(relaytest::kData, 3, std::string(1000, 'z'));
    Frame window;
    ASSERT_GE(rig.relay->waitType(relaytest::kWindow, 3, 3000, 0, &window), 0);
    EXPECT_EQ(relaytest::windowValue(window.payload), 1000u);
    rig.relay->send(relaytest::kReset, 3);
}

TEST(PortixStreams, UploadWaitsForCredit)
{
    const std::string body = pattern(2 * 1048576, 'k');
    LocalTarget target([&body](int fd) {
        relaytest::sendBytes(fd, body);
        ::shutdown(fd, SHUT_WR);
        relaytest::readAll(fd, 10000);
    });
    StreamRig rig(target.port(), false);
    rig.relay->send(relaytest::kOpen, 4);
    auto dataBytes = [&] {
        size_t total = 0;
        for (const Frame& f : rig.relay->frames())
            total += f.sid == 4 && f.type == relaytest::kData ? f.payload.size() : 0;
        return total;
    };
    ASSERT_TRUE(relaytest::waitUntil([&] { return dataBytes() == 1048576; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(dataBytes(), 1048576u); // window spent: nothing more without credit
    rig.relay->send(relaytest::kWindow, 4, relaytest::windowPayload(2 * 1048576));
    const RelayLink::StreamResult result = rig.relay->collect(4, 5000);
    EXPECT_TRUE(result.eof);
    EXPECT_EQ(result.data, body);
    rig.relay->send(relaytest::kEof, 4);
}

TEST(PortixStreams, FramesForMissingOrDuplicateStreams)
{
    LocalTarget target([](int fd) { relaytest::readAll(fd, 3000); });
    StreamRig rig(target.port());
    const uint64_t openedBefore = healthCounters().opened.load();
    rig.relay->send(relaytest::kOpen, 1);
    ASSERT_TRUE(relaytest::waitUntil([&] { return target.accepted() == 1; }, 3000));
    rig.relay->send(relaytest::kOpen, 1); // duplicate: RESET, the first stream goes on
    ASSERT_GE(rig.relay->waitType(relaytest::kReset, 1, 3000), 0);
    EXPECT_EQ(healthCounters().opened.load(), openedBefore + 1);
    ASSERT_NE(findStream(rig.tunnel.get(), 1), nullptr);

    rig.relay->send(relaytest::kWindow, 1, "abc");             // wrong length: ignored
    rig.relay->send(relaytest::kData, 1, "");                  // empty: dropped
    rig.relay->send(relaytest::kData, 2, "x");                 // unknown sid: RESET
    rig.relay->send(relaytest::kReset, 3);                     // unknown sid: nothing
    rig.relay->send(99, 4);                                    // unknown type, unknown sid: RESET
    rig.relay->send(99, 1, "zz");                              // unknown type, open stream: ignored
    rig.relay->send(relaytest::kKey, 6, std::string(65, 'k')); // too long for a key: stream rule
    EXPECT_GE(rig.relay->waitType(relaytest::kReset, 2, 3000), 0);
    EXPECT_GE(rig.relay->waitType(relaytest::kReset, 4, 3000), 0);
    EXPECT_GE(rig.relay->waitType(relaytest::kReset, 6, 3000), 0);
    rig.relay->send(relaytest::kPing, 7);
    Frame pong;
    ASSERT_GE(rig.relay->waitType(relaytest::kPong, 0, 3000, 0, &pong), 0);
    EXPECT_EQ(rig.relay->waitType(relaytest::kReset, 3, 0), -1);
    ASSERT_NE(findStream(rig.tunnel.get(), 1), nullptr);
    size_t resetsForOne = 0; // the one answering the duplicate OPEN
    for (const Frame& f : rig.relay->frames())
        resetsForOne += f.type == relaytest::kReset && f.sid == 1 ? 1 : 0;
    EXPECT_EQ(resetsForOne, 1u);
    rig.relay->send(relaytest::kReset, 1);
    ASSERT_TRUE(relaytest::waitUntil([&] { return findStream(rig.tunnel.get(), 1) == nullptr; }, 3000));
    EXPECT_TRUE(logged("[client] stream 1 aborted (peer RESET)"));
}

TEST(PortixStreams, UnreachableTargetCountsADialFailureAndResets)
{
    int port = 0;
    ::close(relaytest::listenOn("127.0.0.1", &port));
    StreamRig rig(port);
    HealthCounters& counters = healthCounters();
    const uint64_t dialFail = counters.dialFail.load();
    const uint64_t aborted = counters.aborted.load();
    rig.relay->send(relaytest::kOpen, 8);
    ASSERT_GE(rig.relay->waitType(relaytest::kReset, 8, 5000), 0);
    EXPECT_EQ(counters.dialFail.load(), dialFail + 1);
    EXPECT_TRUE(relaytest::waitUntil([&] { return counters.aborted.load() == aborted + 1; }, 2000));
    EXPECT_TRUE(logged("[client] cannot reach local target 127.0.0.1:" + std::to_string(port)
                       + " WSAECONNREFUSED sid=8"));
}

// A local connection that breaks is an abort: the remote end gets RESET, never EOF.
TEST(PortixStreams, BrokenLocalConnectionIsResetNotEof)
{
    LocalTarget target([](int fd) {
        relaytest::sendBytes(fd, "partial answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const linger abortive{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    });
    StreamRig rig(target.port());
    rig.relay->send(relaytest::kOpen, 11);
    const RelayLink::StreamResult result = rig.relay->collect(11, 5000);
    EXPECT_TRUE(result.reset);
    EXPECT_FALSE(result.eof);
    EXPECT_EQ(result.data, "partial answer");
    EXPECT_TRUE(relaytest::waitUntil([] { return logged("(local recv WSAECONNRESET)"); }, 2000));
}

// A peer that ignores its credit is reset; the queue never holds more than the window.
TEST(PortixStreams, PeerOverrunningTheWindowIsReset)
{
    std::atomic<bool> release{false};
    LocalTarget target([&release](int fd) { relaytest::waitUntil([&] { return release.load(); }, 20000); (void)fd; });
    StreamRig rig(target.port());
    rig.relay->send(relaytest::kOpen, 12);
    ASSERT_TRUE(relaytest::waitUntil([&] { return target.accepted() == 1; }, 3000));
    const std::string frame = relaytest::frameBytes(relaytest::kData, 12, std::string(16384, 'o'));
    std::string flood;
    for (int i = 0; i < 64; ++i)
        flood += frame;
    bool reset = false;
    for (int round = 0; round < 24 && !reset; ++round) { // at most 24 MiB
        rig.relay->sendRaw(flood);
        reset = rig.relay->waitType(relaytest::kReset, 12, 50) >= 0;
    }
    release = true;
    EXPECT_TRUE(reset || rig.relay->waitType(relaytest::kReset, 12, 3000) >= 0);
    EXPECT_TRUE(relaytest::waitUntil([] { return logged("(receive window overrun)"); }, 3000));
}

// Many streams uploading to a relay that stops reading for a while: the streams slow
// down, the tunnel stays up, and every byte arrives once the relay reads again.
TEST(PortixStreams, BusyUploadsBackOffInsteadOfDroppingTheTunnel)
{
    const size_t streams = 12;
    const std::string body = pattern(1048576, 'u');
    LocalTarget target([&body](int fd) {
        relaytest::sendBytes(fd, body);
        ::shutdown(fd, SHUT_WR);
        relaytest::readAll(fd, 20000);
    });
    StreamRig rig(target.port());
    rig.relay->pauseReading(true);
    for (uint32_t sid = 1; sid <= streams; ++sid)
        rig.relay->send(relaytest::kOpen, sid);
    ASSERT_TRUE(relaytest::waitUntil([&] { return target.accepted() == static_cast<int>(streams); }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(rig.tunnel->closed());
    EXPECT_LE(rig.tunnel->totalQueuedBytes(), 8388608u);
    rig.relay->pauseReading(false);
    for (uint32_t sid = 1; sid <= streams; ++sid) {
        const RelayLink::StreamResult result = rig.relay->collect(sid, 10000);
        EXPECT_TRUE(result.eof) << sid;
        EXPECT_TRUE(result.data == body) << sid << " got " << result.data.size();
        rig.relay->send(relaytest::kEof, sid);
    }
    EXPECT_FALSE(rig.tunnel->closed());
}

// The same sid on two tunnels (the relay's and a direct one) names two streams.
TEST(PortixStreams, SameSidOnTwoTunnelsNamesTwoStreams)
{
    LocalTarget target(relaytest::answerHttp);
    StreamRig relayRig(target.port());
    StreamRig directRig(target.port());
    relayRig.relay->send(relaytest::kOpen, 5);
    directRig.relay->send(relaytest::kOpen, 5);
    ASSERT_TRUE(relaytest::waitUntil([&] { return target.accepted() == 2; }, 3000));
    const std::shared_ptr<Stream> viaRelay = findStream(relayRig.tunnel.get(), 5);
    const std::shared_ptr<Stream> viaDirect = findStream(directRig.tunnel.get(), 5);
    ASSERT_TRUE(viaRelay && viaDirect);
    EXPECT_NE(viaRelay, viaDirect);

    relayRig.relay->send(relaytest::kData, 5, "GET /one HTTP/1.1\r\nHost: nas\r\n\r\n");
    directRig.relay->send(relaytest::kData, 5, "GET /two HTTP/1.1\r\nHost: nas\r\n\r\n");
    const RelayLink::StreamResult one = relayRig.relay->collect(5, 5000);
    const RelayLink::StreamResult two = directRig.relay->collect(5, 5000);
    EXPECT_NE(one.data.find("served GET /one"), std::string::npos);
    EXPECT_NE(two.data.find("served GET /two"), std::string::npos);
    EXPECT_EQ(one.data.find("/two"), std::string::npos);

    // Ending one leaves the other alone.
    relayRig.relay->send(relaytest::kReset, 5);
    ASSERT_TRUE(relaytest::waitUntil([&] { return findStream(relayRig.tunnel.get(), 5) == nullptr; }, 3000));
    EXPECT_EQ(findStream(directRig.tunnel.get(), 5), viaDirect);
    EXPECT_FALSE(viaDirect->isAborted());
    EXPECT_EQ(directRig.relay->waitType(relaytest::kReset, 5, 200), -1);
    directRig.relay->send(relaytest::kEof, 5);
    EXPECT_TRUE(relaytest::waitUntil([&] { return findStream(directRig.tunnel.get(), 5) == nullptr; }, 3000));
    EXPECT_FALSE(viaDirect->isAborted());
}

// Clean ends log only in verbose mode, except every 50th ended stream, which logs the
// counters at INFO.
TEST(PortixStreams, EveryFiftiethEndedStreamLogsASummary)
{
    LocalTarget target([](int fd) {
        ::shutdown(fd, SHUT_WR);
        relaytest::readAll(fd, 5000);
    });
    StreamRig rig(target.port()); // not verbose
    HealthCounters& counters = healthCounters();
    const auto ended = [&counters] { return counters.closed.load() + counters.aborted.load(); };
    uint32_t sid = 1000;
    const auto endOneStream = [&] {
        const uint64_t before = ended();
        rig.relay->send(relaytest::kOpen, sid);
        rig.relay->send(relaytest::kEof, sid);
        const bool done = relaytest::waitUntil([&] { return ended() == before + 1; }, 5000, 2);
        return done ? sid++ : 0;
    };
    uint32_t quiet = 0;
    while (ended() % 50 != 49)
        ASSERT_NE(quiet = endOneStream(), 0u);
    const uint64_t closedBefore = counters.closed.load();
    const uint32_t fiftieth = endOneStream();
    ASSERT_NE(fiftieth, 0u);
    EXPECT_EQ(counters.closed.load(), closedBefore + 1); // a clean end
    const std::string summary = "[client] stream " + std::to_string(fiftieth) + " closed opened="
        + std::to_string(counters.opened.load()) + " closed=" + std::to_string(counters.closed.load())
        + " aborted=" + std::to_string(counters.aborted.load());
    EXPECT_TRUE(relaytest::waitUntil([&] { return logged("INFO  " + summary); }, 1000)) << summary;
    if (quiet != 0) {
        EXPECT_FALSE(logged("[client] stream " + std::to_string(quiet) + " closed"));
    }
}

// Downloads of every awkward size, interleaved on one tunnel: each target receives exactly
// the bytes sent, and all credit comes back.
TEST(PortixStreams, DownloadsArriveWholeWhateverTheFrameSizes)
{
    struct Case {
        const char* name;
        size_t bytes;
        size_t frame;
    };
    const Case cases[] = {
        {"nothing", 0, 16384},
        {"one byte", 1, 16384},
        {"a frame less one", 16383, 16384},
        {"one full frame", 16384, 16384},
        {"a frame and one", 16385, 16384},
        {"several MiB in full frames", 3 * 1048576 + 5, 16384},
        {"frames that straddle every buffer edge", 1048576 + 333, 1000},
        {"odd frames near the limit", 2 * 1048576, 16383},
    };
    LocalTarget target(summariseAfter());
    StreamRig rig(target.port());
    std::vector<std::string> bodies;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        bodies.push_back(pattern(cases[i].bytes, static_cast<char>('a' + i)));
    std::vector<std::thread> senders;
    for (size_t i = 0; i < bodies.size(); ++i)
        senders.push_back(sendBody(*rig.relay, static_cast<uint32_t>(20 + i), bodies[i], cases[i].frame));
    for (auto& sender : senders)
        sender.join();
    for (size_t i = 0; i < bodies.size(); ++i) {
        const uint32_t sid = static_cast<uint32_t>(20 + i);
        const RelayLink::StreamResult result = rig.relay->collect(sid, 15000);
        EXPECT_TRUE(result.eof) << cases[i].name;
        EXPECT_EQ(result.data, summary(bodies[i])) << cases[i].name;
        EXPECT_EQ(rig.relay->creditReturned(sid), bodies[i].size()) << cases[i].name;
    }
    EXPECT_FALSE(rig.tunnel->closed());
}

// Targets that read nothing for a while: each stream's sender stops at the window, nothing is
// reset, and once the targets read, every byte arrives. Six held windows are more than the
// reader shares its buffer for, so part of the data is copied on the way.
TEST(PortixStreams, SlowTargetsExhaustTheCreditAndTheStreamsResume)
{
    const size_t streams = 6;
    std::atomic<bool> release{false};
    LocalTarget target(summariseAfter(&release));
    StreamRig rig(target.port());
    std::vector<std::string> bodies;
    for (size_t i = 0; i < streams; ++i)
        bodies.push_back(pattern(8 * 1048576, static_cast<char>('k' + i)));
    std::vector<std::thread> senders;
    for (size_t i = 0; i < streams; ++i)
        senders.push_back(sendBody(*rig.relay, static_cast<uint32_t>(40 + i), bodies[i]));
    // A target that reads nothing still lets the socket buffers on its way fill, so a sender
    // stops once those and the window are full: past one window, well short of the body.
    const auto sentSoFar = [&] {
        std::vector<uint64_t> sent;
        for (size_t i = 0; i < streams; ++i)
            sent.push_back(rig.relay->sentWithCredit(static_cast<uint32_t>(40 + i)));
        return sent;
    };
    std::vector<uint64_t> before = sentSoFar();
    const auto stalled = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::vector<uint64_t> now = sentSoFar();
        const bool still = now == before;
        before = now;
        return still;
    };
    ASSERT_TRUE(relaytest::waitUntil(stalled, 10000, 0));
    for (size_t i = 0; i < streams; ++i) {
        EXPECT_GE(before[i], RelayLink::kInitialWindow) << i;
        EXPECT_LT(before[i], bodies[i].size()) << i;
    }
    for (size_t i = 0; i < streams; ++i)
        EXPECT_EQ(rig.relay->waitType(relaytest::kReset, static_cast<uint32_t>(40 + i), 0), -1);
    release = true;
    for (auto& sender : senders)
        sender.join();
    for (size_t i = 0; i < streams; ++i) {
        const RelayLink::StreamResult result = rig.relay->collect(static_cast<uint32_t>(40 + i), 15000);
        EXPECT_TRUE(result.eof) << i;
        EXPECT_EQ(result.data, summary(bodies[i])) << i;
    }
    EXPECT_FALSE(rig.tunnel->closed());
}

// A target that drops its connection in the middle of a download: that stream is reset,
// the one beside it finishes intact on the same tunnel.
TEST(PortixStreams, TargetClosingMidDownloadResetsOnlyItsStream)
{
    std::atomic<int> connections{0};
    LocalTarget target([&connections](int fd) {
        if (connections++ == 0) {
            char buffer[65536];
            size_t got = 0;
            while (got < 100000) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            const linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            return;
        }
        summariseAfter()(fd);
    });
    StreamRig rig(target.port());
    const std::string dropped = pattern(4 * 1048576, 'd');
    const std::string kept = pattern(2 * 1048576 + 77, 'w');
    rig.relay->send(relaytest::kOpen, 60);
    ASSERT_TRUE(relaytest::waitUntil([&] { return target.accepted() == 1; }, 3000));
    std::thread toDropped([&] { rig.relay->sendWithCredit(60, dropped, 5000); });
    std::thread toKept = sendBody(*rig.relay, 61, kept);
    EXPECT_TRUE(rig.relay->collect(60, 10000).reset);
    toKept.join();
    const RelayLink::StreamResult whole = rig.relay->collect(61, 10000);
    EXPECT_TRUE(whole.eof);
    EXPECT_EQ(whole.data, summary(kept));
    rig.relay->close(); // ends the credit wait of the reset stream's sender
    toDropped.join();
}

// Uploads of every awkward size, interleaved on one tunnel: the relay receives exactly what
// each local connection sent, then its EOF.
TEST(PortixStreams, UploadsArriveWholeWhateverTheirSizes)
{
    const size_t sizes[] = {0, 1, 16383, 16384, 16385, 4 * 16384 + 7, 3 * 1048576 + 5};
    const size_t count = sizeof sizes / sizeof sizes[0];
    std::vector<std::string> bodies;
    for (size_t i = 0; i < count; ++i)
        bodies.push_back(pattern(sizes[i], static_cast<char>('p' + i)));
    std::atomic<size_t> started{0};
    LocalTarget target([&](int fd) {
        const size_t index = started++;
        relaytest::sendBytes(fd, bodies[index]);
        ::shutdown(fd, SHUT_WR);
        relaytest::readAll(fd, 15000);
    });
    StreamRig rig(target.port());
    for (size_t i = 0; i < count; ++i) { // one at a time, so connection i serves stream 70 + i
        rig.relay->send(relaytest::kOpen, static_cast<uint32_t>(70 + i));
        ASSERT_TRUE(relaytest::waitUntil([&] { return started.load() == i + 1; }, 3000));
    }
    for (size_t i = 0; i < count; ++i) {
        const uint32_t sid = static_cast<uint32_t>(70 + i);
        const RelayLink::StreamResult result = rig.relay->collect(sid, 15000);
        EXPECT_TRUE(result.eof) << sizes[i];
        EXPECT_FALSE(result.reset) << sizes[i];
        EXPECT_TRUE(result.data == bodies[i]) << sizes[i] << " bytes sent, " << result.data.size() << " received";
        rig.relay->send(relaytest::kEof, sid);
    }
}
