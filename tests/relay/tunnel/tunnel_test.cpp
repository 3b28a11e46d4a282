/*
 * Checks the tunnel's framing, reader, writer, limits and closing, and its receive buffer, mostly
 * over loopback TCP. A test usually gives one end of a socket pair to a Tunnel and drives the
 * other end as raw bytes, so what is compared is the wire itself. Incoming frames reach the test
 * on the tunnel's reader thread through the handler given to start(), which is why shared results
 * sit behind a mutex or an atomic and are waited for. The queue-limit tests instead use a tunnel
 * that is never started, so nothing drains. Started tunnels are joined at the end, before the
 * locals their handlers refer to go away.
 */
#include "relay/tunnel/client_log.h"
#include "relay/tunnel/frame.h"
#include "relay/tunnel/receive_buffer.h"
#include "relay/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "relay_test_support.h"

using namespace portix;
using relaytest::Frame;
using relaytest::frameBytes;

namespace {

// A connected loopback TCP pair: the tunnel's end and the test's peer end.
struct SocketPair {
    // Handed to a Tunnel by each test and not closed by the destructor, which looks after the peer
    // end alone.
    int tunnelEnd = -1;
    int peerEnd = -1;
    SocketPair()
    {
        int port = 0;
        const int listener = relaytest::listenOn("127.0.0.1", &port);
        tunnelEnd = relaytest::connectTo(port);
        // Accepting after connecting on the same thread works because the kernel completes the
        // handshake from the listen backlog.
        peerEnd = relaytest::acceptWithin(listener, 2000);
        ::close(listener);
    }
    ~SocketPair()
    {
        if (peerEnd >= 0)
            ::close(peerEnd);
    }
};

// Filled on the reader thread and polled by the test. Reading frames without the lock is sound
// only once size() has reached the expected count and no further frame is on its way.
struct Received {
    std::mutex mutex;
    std::vector<Frame> frames;
    void add(uint8_t type, uint32_t sid, const uint8_t* payload, uint16_t len)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Copies the payload, so the record does not depend on the reader's buffer after the
        // handler returns.
        frames.push_back(Frame{type, sid, std::string(reinterpret_cast<const char*>(payload), len)});
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
};

// The handler holds a reference, so received must outlive the reader thread. A test that declares
// it after the tunnel destroys it first and therefore has to call joinThreads() before returning.
FrameHandler recorder(Received& received)
{
    return [&received](uint8_t type, uint32_t sid, const uint8_t* payload, uint16_t len) {
        received.add(type, sid, payload, len);
    };
}

// Frames as the peer reads them off the wire.
std::vector<Frame> readFramesAtPeer(int fd, size_t count)
{
    std::vector<Frame> frames;
    // A timeout, a closed socket or a short read ends the loop early and returns the frames read
    // so far, so callers check the size before looking at the content.
    while (frames.size() < count) {
        char header[9];
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 3000) <= 0 || ::recv(fd, header, 9, MSG_WAITALL) != 9)
            break;
        Frame frame;
        frame.type = static_cast<uint8_t>(header[2]);
        // Takes just the low byte of the four-byte little-endian sid, enough for sids below 256;
        // 0x01020304 would come out as 4.
        frame.sid = static_cast<uint8_t>(header[3]);
        // The length is little-endian too: bytes 0x00 0x40 give 0 | (0x40 << 8) = 16384. The casts
        // keep bytes of 0x80 and above from being sign-extended.
        const size_t len = static_cast<uint8_t>(header[7]) | (static_cast<uint8_t>(header[8]) << 8);
        frame.payload.resize(len);
        if (len > 0 && ::recv(fd, &frame.payload[0], len, MSG_WAITALL) != static_cast<ssize_t>(len))
            break;
        frames.push_back(frame);
    }
    return frames;
}

// Counts matching lines, not matches, so a line holding the needle twice adds one.
int countRecent(const std::string& needle)
{
    int count = 0;
    for (const std::string& line : recentLines())
        count += line.find(needle) != std::string::npos ? 1 : 0;
    return count;
}

} // namespace

TEST(PortixFrameFormat, HeaderCodecAndNames)
{
    const std::vector<uint8_t> encoded = encodeFrame(2, 0x01020304, reinterpret_cast<const uint8_t*>("hi"), 2);
    // Nine header bytes (magic 2, type 1, sid 4, length 2) plus the two payload bytes.
    ASSERT_EQ(encoded.size(), 11u);
    // The magic 0xD1A5 goes out low byte first.
    EXPECT_EQ(encoded[0], 0xA5);
    EXPECT_EQ(encoded[1], 0xD1);
    const FrameHeader header = decodeFrameHeader(encoded.data());
    EXPECT_EQ(header.magic, kFrameMagic);
    EXPECT_EQ(header.type, 2);
    EXPECT_EQ(header.sid, 0x01020304u);
    EXPECT_EQ(header.len, 2);
    // An empty reason is how a well-formed header is reported.
    EXPECT_EQ(malformedFrameReason(header), "");

    const std::string swapped = frameBytes(2, 1, "", 0xA5D1);
    EXPECT_EQ(malformedFrameReason(decodeFrameHeader(reinterpret_cast<const uint8_t*>(swapped.data()))),
              "malformed frame (magic=0xA5D1 type=2 len=0), peer may be an older build");

    // Indexed by type code, with the unassigned codes 0 and 11 on either side of the known range
    // to pin both its edges.
    const char* names[] = {"?", "OPEN", "DATA", "EOF", "RESET", "WINDOW", "PING", "PONG", "PEER", "KEY", "VIA", "?"};
    for (uint8_t code = 0; code <= 11; ++code)
        EXPECT_STREQ(frameTypeName(code), names[code]);
    EXPECT_STREQ(frameTypeName(255), "?");
}

TEST(PortixTunnelReader, AcceptsEmptyAndFullFramesAndRejectsOversize)
{
    SocketPair pair;
    auto tunnel = std::make_shared<Tunnel>(pair.tunnelEnd);
    Received received;
    tunnel->start(recorder(received));
    const std::string full(kMaxFramePayload, 'x');
    // Both frames go out in one send, so the reader has to find the frame boundary itself rather
    // than rely on one read per frame. The first has no payload and the second has the largest one
    // allowed.
    relaytest::sendBytes(pair.peerEnd, frameBytes(3, 7) + frameBytes(2, 7, full));
    ASSERT_TRUE(relaytest::waitUntil([&] { return received.size() == 2; }, 3000));
    EXPECT_EQ(received.frames[0].payload.size(), 0u);
    EXPECT_EQ(received.frames[1].payload, full);

    // The header announces 16385 bytes, one over the limit, and no payload follows. The reader
    // must therefore refuse on the header alone; waiting for the payload first would run into the
    // timeout below.
    relaytest::sendBytes(pair.peerEnd, frameBytes(2, 7, "", 0xD1A5, 16385));
    ASSERT_TRUE(tunnel->waitClosedFor(3000));
    EXPECT_EQ(tunnel->closeReason(), "malformed frame (magic=0xD1A5 type=2 len=16385), peer may be an older build");
    // The refused frame is not counted, just the two delivered ones.
    EXPECT_EQ(tunnel->rxFrames(), 2u);
    EXPECT_EQ(tunnel->lastType(), 2);
    EXPECT_EQ(tunnel->lastSid(), 7u);
    tunnel->joinThreads();
}

TEST(PortixTunnelReader, WrongMagicEndsTheTunnel)
{
    SocketPair pair;
    auto tunnel = std::make_shared<Tunnel>(pair.tunnelEnd);
    tunnel->start(nullptr);
    relaytest::sendBytes(pair.peerEnd, "GET / HTTP/1.1\r\nHost: nas\r\n\r\n");
    ASSERT_TRUE(tunnel->waitClosedFor(3000));
    // The request text read as a header: 'G' 'E' (0x47 0x45) give magic 0x4547, 'T' is type 84,
    // the next four bytes are the sid, and the \"TT\" of HTTP gives length 0x5454 = 21588.
    EXPECT_EQ(tunnel->closeReason(), "malformed frame (magic=0x4547 type=84 len=21588), peer may be an older build");
    tunnel->joinThreads();
}

TEST(PortixTunnelReader, CloseReasonsFirstOneWins)
{
    {
        SocketPair pair;
        auto tunnel = std::make_shared<Tunnel>(pair.tunnelEnd);
        tunnel->start(nullptr);
        ::shutdown(pair.peerEnd, SHUT_RDWR);
        ASSERT_TRUE(tunnel->waitClosedFor(3000));
        // The reader has already recorded why the tunnel ended, so this later reason must be
        // dropped; otherwise a follow-up error would hide the first cause.
        tunnel->setCloseReason("socket error WSAECONNRESET");
        EXPECT_EQ(tunnel->closeReason(), "peer closed");
        tunnel->joinThreads();
    }
    {
        SocketPair pair;
        auto tunnel = std::make_shared<Tunnel>(pair.tunnelEnd);
        tunnel->start(nullptr);
        tunnel->close();
        tunnel->joinThreads();
        EXPECT_EQ(tunnel->closeReason(), "closed locally");
        EXPECT_NE(tunnel->counterText().find(" rx=0 tx=0 last=?/0"), std::string::npos);
    }
}

TEST(PortixTunnelReader, SilencePastTheIdleLimitEndsTheTunnel)
{
    SocketPair pair;
    TunnelLimits limits;
    limits.idleSeconds = 1;
    auto tunnel = std::make_shared<Tunnel>(pair.tunnelEnd, limits);
    tunnel->start(nullptr);
    const auto start = relaytest::Clock::now();
    ASSERT_TRUE(tunnel->waitClosedFor(3000));
    // The lower bound is under a second because the clock here starts after start() returns, when
    // the tunnel's own idle period may already be running.
    EXPECT_GE(relaytest::msSince(start), 900);
    EXPECT_EQ(tunnel->closeReason(), "idle 1s, three pings unanswered");
    tunnel->joinThreads();
}

TEST(PortixTunnelReader, HandlerExceptionIsCaughtAndClosesTheTunnel)
{
    SocketPair pair;
    auto tunnel = std::make_shared<Tunnel>(pair.tunnelEnd);
    // An exception leaving a thread's function would terminate the whole process, so the reader
    // has to catch it and turn its text into the close reason.
    tunnel->start([](uint8_t, uint32_t, const uint8_t*, uint16_t) { throw std::runtime_error("boom"); });
    relaytest::sendBytes(pair.peerEnd, frameBytes(6, 0));
    ASSERT_TRUE(tunnel->waitClosedFor(3000));
    EXPECT_EQ(tunnel->closeReason(), "reader thread threw: boom");
    tunnel->joinThreads();
}

TEST(PortixTunnelReader, HandlerMayCloseAndJoinFromTheReaderThread)
{
    SocketPair pair;
    auto tunnel = std::make_shared<Tunnel>(pair.tunnelEnd);
    // The tunnel holds the handler, so capturing a shared_ptr in it would make a cycle that keeps
    // the tunnel alive.
    std::weak_ptr<Tunnel> weak = tunnel;
    std::atomic<bool> joined{false};
    tunnel->start([weak, &joined](uint8_t, uint32_t, const uint8_t*, uint16_t) {
        if (auto self = weak.lock()) {
            self->close();
            self->joinThreads(); // skips the reader, joins the writer
            joined = true;
        }
    });
    relaytest::sendBytes(pair.peerEnd, frameBytes(6, 0));
    ASSERT_TRUE(relaytest::waitUntil([&] { return joined.load(); }, 3000));
    // Collects the reader thread, which could not join itself inside the handler. joinThreads()
    // must therefore cope with being called again after the writer is already joined.
    tunnel->joinThreads();
}

TEST(PortixTunnelWriter, ControlFramesFirstThenStreamsInTurn)
{
    SocketPair pair;
    auto tunnel = std::make_shared<Tunnel>(pair.tunnelEnd);
    // Queued before the writer runs, so the order on the wire is the queue's order.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(tunnel->sendFrame(FrameType::Data, 1, reinterpret_cast<const uint8_t*>("a"), 1));
        EXPECT_TRUE(tunnel->sendFrame(FrameType::Data, 1, reinterpret_cast<const uint8_t*>("a"), 1));
    }
    EXPECT_TRUE(tunnel->sendFrame(FrameType::Data, 2, reinterpret_cast<const uint8_t*>("b"), 1));
    EXPECT_TRUE(tunnel->sendFrame(FrameType::Eof, 2));
    const uint8_t credit[4] = {0, 0x80, 0, 0};
    EXPECT_TRUE(tunnel->sendFrame(FrameType::Window, 1, credit, 4));
    EXPECT_TRUE(tunnel->sendFrame(FrameType::Pong, 0));
    // Frames count as sent when they are queued: six DATA on stream 1, then DATA, EOF, WINDOW and
    // PONG make ten before any writer exists.
    EXPECT_EQ(tunnel->txFrames(), 10u);
    // Headers count towards the queue: seven DATA frames of 10 bytes, an EOF of 9, a WINDOW of 13
    // and a PONG of 9 make 101.
    EXPECT_EQ(tunnel->totalQueuedBytes(), 7u * 10 + 9 + (9 + 4) + 9);
    tunnel->start(nullptr);
    const std::vector<Frame> frames = readFramesAtPeer(pair.peerEnd, 10);
    ASSERT_EQ(frames.size(), 10u);
    std::string order;
    for (const Frame& f : frames)
        order += std::string(frameTypeName(f.type)) + "/" + std::to_string(f.sid) + " ";
    // WINDOW and PONG overtake the data queued before them. Streams 1 and 2 then alternate one
    // frame at a time until stream 2 is empty, and stream 1 sends its remaining four. EOF waits in
    // its stream's queue, since as a control frame it would arrive ahead of that stream's data.
    EXPECT_EQ(order, "WINDOW/1 PONG/0 DATA/1 DATA/2 DATA/1 EOF/2 DATA/1 DATA/1 DATA/1 DATA/1 ");
    EXPECT_TRUE(relaytest::waitUntil([&] { return tunnel->totalQueuedBytes() == 0; }, 2000));
    tunnel->close();
    tunnel->joinThreads();
}

// Control frames may leave straight from the thread that sends them while the writer is idle.
// Under a peer that reads late (full socket, refused and split sends), every frame must still
// arrive whole and each sender's frames in the order it sent them.
TEST(PortixTunnelWriter, FramesStayWholeAndInOrderWhileSendersAndTheWriterShareTheSocket)
{
    SocketPair pair;
    auto tunnel = std::make_shared<Tunnel>(pair.tunnelEnd);
    tunnel->start(nullptr);
    constexpr int kDataFrames = 600;
    constexpr uint32_t kCreditsPerSender = 4000;
    std::thread data([&] {
        std::vector<uint8_t> payload(kMaxFramePayload);
        for (int i = 0; i < kDataFrames; ++i) {
            // Fills the whole payload with the frame number modulo 256, so frame 256 carries 0
            // again; the check below wraps in the same way.
            std::fill(payload.begin(), payload.end(), static_cast<uint8_t>(i));
            ASSERT_TRUE(tunnel->sendFrame(FrameType::Data, 1, payload.data(), kMaxFramePayload));
            // Once the writer took it, the queues are empty while it may still be sending.
            relaytest::waitUntil([&] { return tunnel->totalQueuedBytes() == 0; }, 5000, 1);
        }
    });
    std::vector<std::thread> creditSenders;
    for (uint32_t sid = 2; sid <= 3; ++sid) {
        creditSenders.emplace_back([&tunnel, sid] {
            for (uint32_t n = 0; n < kCreditsPerSender; ++n) {
                // The sequence number travels in the first two bytes, low byte first: n = 300
                // becomes 0x2C 0x01. The 4000 values per sender fit without wrapping.
                const uint8_t credit[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0, 0};
                ASSERT_TRUE(tunnel->sendFrame(FrameType::Window, sid, credit, 4));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let the socket fill up

    std::string wire;
    size_t sipped = 0;
    // 600 × 16393 bytes of data plus 8000 × 13 bytes of credit, 9939800 in all.
    const size_t expected = kDataFrames * (9 + kMaxFramePayload) + 2 * kCreditsPerSender * (9 + 4);
    std::vector<char> buffer(1 << 16);
    while (wire.size() < expected) {
        pollfd entry{pair.peerEnd, POLLIN, 0};
        if (::poll(&entry, 1, 5000) <= 0)
            break;
        // Small, slow reads at first, so that room in the socket comes back a little at a time.
        const bool sip = ++sipped < 3000;
        const ssize_t n = ::recv(pair.peerEnd, buffer.data(), sip ? 700 : buffer.size(), 0);
        if (n <= 0)
            break;
        wire.append(buffer.data(), static_cast<size_t>(n));
        if (sip)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    data.join();
    for (auto& sender : creditSenders)
        sender.join();
    // Stops the test here if bytes are missing, because the parser below trusts the headers and
    // would read past the end of a cut-off stream.
    ASSERT_EQ(wire.size(), expected);

    int dataSeen = 0;
    // Indexed by sid, so slots 2 and 3 are the ones used. Each sender has its own counter because
    // the order between the two senders is not fixed.
    uint32_t nextCredit[4] = {0, 0, 0, 0};
    for (size_t at = 0; at < wire.size();) {
        const FrameHeader header = decodeFrameHeader(reinterpret_cast<const uint8_t*>(wire.data() + at));
        ASSERT_EQ(header.magic, kFrameMagic) << "at byte " << at;
        const auto* payload = reinterpret_cast<const uint8_t*>(wire.data() + at + 9);
        if (header.type == static_cast<uint8_t>(FrameType::Data)) {
            ASSERT_EQ(header.len, kMaxFramePayload);
            EXPECT_EQ(payload[0], static_cast<uint8_t>(dataSeen));
            // Checking the last byte as well as the first helps to show a payload that was split
            // by another frame.
            EXPECT_EQ(payload[header.len - 1], static_cast<uint8_t>(dataSeen));
            ++dataSeen;
        } else {
            ASSERT_EQ(header.type, static_cast<uint8_t>(FrameType::Window));
            ASSERT_TRUE(header.sid == 2 || header.sid == 3);
            ASSERT_EQ(header.len, 4);
            EXPECT_EQ(payload[0] | (payload[1] << 8), static_cast<int>(nextCredit[header.sid]++ & 0xFFFF));
        }
        // Each step lands on the next header only if the frame was whole; a stray or lost byte
        // shifts what follows and trips the magic check.
        at += 9 + header.len;
    }
    EXPECT_EQ(dataSeen, kDataFrames);
    EXPECT_EQ(nextCredit[2], kCreditsPerSender);
    EXPECT_EQ(nextCredit[3], kCreditsPerSender);
    EXPECT_EQ(tunnel->totalQueuedBytes(), 0u);
    tunnel->close();
    tunnel->joinThreads();
}

TEST(PortixTunnelWriter, QueueLimitIsEightMebibytesControlFramesIncluded)
{
    auto tunnel = std::make_shared<Tunnel>(kInvalidSocket); // never started: nothing drains
    const std::vector<uint8_t> payload(kMaxFramePayload, 0);
    // Spread over three streams, so the limit is shown to apply to their sum and not to each
    // queue.
    for (int i = 0; i < 511; ++i)
        ASSERT_TRUE(tunnel->sendFrame(FrameType::Data, 1 + i % 3, payload.data(), kMaxFramePayload));
    // 511 full frames take 8376823 bytes, which leaves 11785: a 9-byte header and 11776 bytes of
    // payload. The queue then stands exactly at the limit, which is still accepted.
    const uint16_t rest = static_cast<uint16_t>(8388608 - 511 * 16393 - 9);
    ASSERT_TRUE(tunnel->sendFrame(FrameType::Data, 1, payload.data(), rest));
    EXPECT_EQ(tunnel->totalQueuedBytes(), 8388608u);
    // Nine more bytes pass the limit. Being a control frame gives no exemption, and the refusal
    // closes the tunnel instead of just failing the call.
    EXPECT_FALSE(tunnel->sendFrame(FrameType::Ping, 0));
    EXPECT_TRUE(tunnel->closed());
    EXPECT_EQ(countRecent("[mux] send queue over 8388608B, dropping tunnel"), 1);
    EXPECT_FALSE(tunnel->sendFrame(FrameType::Pong, 0));
}

TEST(PortixTunnelWriter, StreamProducersWaitAtTheBackPressureMark)
{
    TunnelLimits limits;
    limits.streamBackpressureBytes = 65536;
    auto tunnel = std::make_shared<Tunnel>(kInvalidSocket, limits);
    const std::vector<uint8_t> payload(kMaxFramePayload, 0);
    EXPECT_TRUE(tunnel->waitForStreamRoom(10));
    for (int i = 0; i < 3; ++i)
        tunnel->sendFrame(FrameType::Data, 1, payload.data(), kMaxFramePayload);
    // Three full frames hold 49179 bytes, still below the mark, but a fourth would make 65572. The
    // wait already reports no room and gives up after its 50 ms. sendFrame() itself does not wait,
    // so producers have to ask here first.
    EXPECT_FALSE(tunnel->waitForStreamRoom(50));
    EXPECT_TRUE(tunnel->sendFrame(FrameType::Window, 1, payload.data(), 4)); // control still flows
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        tunnel->close();
    });
    // Nothing drains this queue, so it is close() that ends the wait. True therefore means stop
    // waiting, not that there is room; a producer learns of the close when sendFrame() returns
    // false.
    EXPECT_TRUE(tunnel->waitForStreamRoom(3000));
    closer.join();
}

TEST(PortixTunnelClose, ManyClosersLogOneCloseLine)
{
    SocketPair pair;
    auto tunnel = std::make_shared<Tunnel>(pair.tunnelEnd);
    tunnel->start(nullptr);
    // The log may still hold closing lines from earlier tests in the same process, so the
    // difference is what counts.
    const int before = countRecent("[mux] tunnel closing");
    std::vector<std::thread> closers;
    for (int i = 0; i < 8; ++i)
        closers.emplace_back([&] { tunnel->close(); });
    ::shutdown(pair.peerEnd, SHUT_RDWR);
    for (auto& closer : closers)
        closer.join();
    // Joined before counting, so that the reader, which may see the peer's shutdown at the same
    // moment, has finished its own part of the close.
    tunnel->joinThreads();
    EXPECT_EQ(countRecent("[mux] tunnel closing") - before, 1);
    EXPECT_FALSE(tunnel->sendFrame(FrameType::Ping, 0));
}

namespace {

// Receives `bytes` into the buffer as a socket read would.
void receiveInto(ReceiveBuffer& buffer, const std::string& bytes)
{
    // room() offers the free space and received() commits what was written there, so a piece
    // larger than the space goes in over several rounds. The loop depends on room() offering at
    // least one byte each time.
    size_t done = 0;
    while (done < bytes.size()) {
        size_t space = 0;
        uint8_t* room = buffer.room(&space);
        const size_t n = std::min(space, bytes.size() - done);
        std::memcpy(room, bytes.data() + done, n);
        buffer.received(n);
        done += n;
    }
}

// A view carries no length, so the caller supplies it, and the view must not be null when n is
// above zero.
std::string viewText(const std::shared_ptr<const uint8_t>& view, size_t n)
{
    return std::string(reinterpret_cast<const char*>(view.get()), n);
}

} // namespace

// Kept payloads are never written over while held; the buffer shares only so many blocks,
// then the caller copies, and sharing resumes once the views are let go.
TEST(PortixReceiveBuffer, KeptBytesStayWhileTheReaderMovesOnAndSharingIsBounded)
{
    ReceiveBuffer buffer(65536, 2);
    std::vector<std::pair<std::shared_ptr<const uint8_t>, std::string>> kept;
    size_t refused = 0;
    for (int i = 0; i < 40; ++i) {
        // Lengths run from 10000 to 10039 and neighbouring pieces use different letters, so a
        // block reused while still held shows up as wrong text.
        const std::string piece(10000 + i, static_cast<char>('A' + i % 26));
        receiveInto(buffer, piece);
        const uint8_t* bytes = buffer.take(piece.size());
        std::shared_ptr<const uint8_t> view = buffer.keep(bytes, piece.size());
        if (view)
            kept.emplace_back(view, piece);
        else
            ++refused;
    }
    EXPECT_GT(kept.size(), 0u);
    EXPECT_GT(refused, 0u); // two blocks of 64 KiB cannot hold 40 pieces of 10 KB
    // Two blocks may be tied up by views, which leaves one more for the reader to go on receiving
    // into.
    EXPECT_LE(buffer.blocksMade(), 3u);
    for (const auto& entry : kept)
        EXPECT_EQ(viewText(entry.first, entry.second.size()), entry.second);

    kept.clear();
    const std::string later(30000, 'z');
    // The second copy is received but never taken, so the bytes kept below sit in the buffer with
    // unread data behind them.
    receiveInto(buffer, later);
    receiveInto(buffer, later);
    const uint8_t* bytes = buffer.take(later.size());
    ASSERT_NE(buffer.keep(bytes, later.size()), nullptr);
    // The same bytes can be kept more than once, each call giving a view of its own.
    EXPECT_EQ(viewText(buffer.keep(bytes, later.size()), later.size()), later);
    EXPECT_EQ(buffer.keep(reinterpret_cast<const uint8_t*>(later.data()), 1), nullptr); // not its bytes
}

// Payloads kept by the frame handler match the wire for every frame size, also for frames
// that straddle the edge of a receive block, and stay intact after the reader moved on.
TEST(PortixTunnelReader, KeptPayloadsMatchTheWireWhateverTheFrameSizes)
{
    SocketPair pair;
    auto tunnel = std::make_shared<Tunnel>(pair.tunnelEnd);
    std::mutex mutex;
    std::vector<std::pair<std::shared_ptr<const uint8_t>, uint16_t>> kept;
    tunnel->start([&](uint8_t, uint32_t, const uint8_t* payload, uint16_t len) {
        // Has to run inside the handler, while the payload is still the reader's current frame.
        // Views must be usable here for all non-empty frames, even with all earlier ones still
        // held, because the comparison below reads them without a null check.
        std::shared_ptr<const uint8_t> view = keepReceivedPayload(payload, len);
        std::lock_guard<std::mutex> lock(mutex);
        kept.emplace_back(view, len);
    });
    // One round is 70506 payload bytes in nine frames, 70587 on the wire, so frames begin at
    // shifting offsets from round to round.
    const size_t sizes[] = {0, 1, 16383, 16384, 7, 9000, 16384, 2, 12345};
    std::vector<std::string> sent;
    std::string wire;
    for (int round = 0; round < 40; ++round) {
        for (const size_t size : sizes) {
            std::string payload(size, '\0');
            // Mixes round, position and size, cut to one byte, so that bytes from a wrong frame or
            // offset tend to differ: round 1, size 7, i = 2 gives 31 + 14 + 7 = 52.
            for (size_t i = 0; i < size; ++i)
                payload[i] = static_cast<char>(round * 31 + i * 7 + size);
            wire += frameBytes(2, 1, payload);
            sent.push_back(payload);
        }
    }
    relaytest::sendBytes(pair.peerEnd, wire); // about 3.3 MB: many receive blocks
    ASSERT_TRUE(relaytest::waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return kept.size() == sent.size();
    }, 5000));
    size_t mismatches = 0;
    // Read without the lock, because all frames sent have been recorded and the handler will not
    // run again.
    for (size_t i = 0; i < sent.size(); ++i)
        mismatches += viewText(kept[i].first, kept[i].second) == sent[i] ? 0 : 1;
    EXPECT_EQ(mismatches, 0u);
    tunnel->close();
    tunnel->joinThreads();
}
