#pragma once
// portix::Tunnel: many byte streams and a few control messages over one TCP socket.
// A reader thread decodes frames for the frame handler; a writer thread sends queued
// frames, control frames first and stream frames one per stream in turn.
#include "relay/tunnel/frame.h"
#include "relay/tunnel/receive_buffer.h"
#include "relay/tunnel/socket_util.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace portix {

struct TunnelLimits {
    // Nothing received for this long ends the tunnel (three unanswered 15 s pings).
    int idleSeconds = 45;
    // Frames waiting to be sent, control and stream together.
    uint64_t maxQueuedBytes = 8388608;
    // Stream producers wait (waitForStreamRoom) while this much stream data waits.
    uint64_t streamBackpressureBytes = 4194304;
};

// A received payload kept beyond the frame handler's call. Called in the handler, it shares
// the tunnel's receive buffer when it can and copies the bytes otherwise.
std::shared_ptr<const uint8_t> keepReceivedPayload(const uint8_t* payload, uint16_t len);

// Called in the frame handler: runs `wake` once the reader has handled the frames it holds,
// before it receives again; elsewhere it runs at once. A consumer woken once per received
// batch instead of once per frame takes the batch in one go.
void wakeAfterReceivedFrames(std::function<void()> wake);

class Tunnel : public std::enable_shared_from_this<Tunnel> {
public:
    explicit Tunnel(Socket socket, TunnelLimits limits = TunnelLimits());
    ~Tunnel();
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    // Installs the handler, sets the socket options and starts writer and reader.
    // Throws std::system_error when a thread cannot be started.
    void start(FrameHandler handler);

    // Queues one frame; false when closed or when the queue limit drops the tunnel.
    bool sendFrame(uint8_t type, uint32_t sid, const uint8_t* payload, uint16_t len);
    bool sendFrame(FrameType type, uint32_t sid, const uint8_t* payload = nullptr, uint16_t len = 0)
    {
        return sendFrame(static_cast<uint8_t>(type), sid, payload, len);
    }

    // Queues a frame already encoded in one buffer (as encodeFrame builds it), without
    // copying it; the same rules as sendFrame.
    bool sendEncodedFrame(std::vector<uint8_t>&& frame);

    // Waits up to timeoutMs while queued stream data is at its back-pressure mark, so
    // that many busy streams slow down instead of overflowing the queue. True when
    // there is room (or the tunnel closed).
    bool waitForStreamRoom(int timeoutMs);

    void close();
    void setCloseReason(const std::string& reason);
    void waitClosed();
    bool waitClosedFor(int timeoutMs);
    std::string closeReason() const;
    void joinThreads();

    // A tunnel that carries one phone only (a direct tunnel) names it here before start, so
    // that all its streams reach the core as one caller.
    void setPeerIdentity(uint64_t id)
    {
        peerIdentity_ = id;
        hasPeerIdentity_ = true;
    }
    // The phone the tunnel carries, if it carries one only.
    bool peerIdentity(uint64_t* id) const
    {
        *id = peerIdentity_;
        return hasPeerIdentity_;
    }

    bool closed() const { return closed_.load(); }
    uint8_t lastType() const { return lastType_.load(); }
    uint32_t lastSid() const { return lastSid_.load(); }
    uint64_t rxFrames() const { return rxFrames_.load(); }
    uint64_t txFrames() const { return txFrames_.load(); }
    uint64_t totalQueuedBytes() const;

    // " rx=.. tx=.. last=TYPE/sid"
    std::string counterText() const;

private:
    struct StreamQueue {
        std::deque<std::vector<uint8_t>> frames;
        uint64_t bytes = 0;
    };

    void writerLoop();
    void readerLoop();
    // n contiguous received bytes (n <= one frame), or null when the tunnel ends.
    const uint8_t* takeReceived(size_t n);
    bool takeNextStreamFrame(std::vector<uint8_t>& frame);
    // Takes frames in sending order, up to a batch, under queueMutex.
    size_t takeBatch(std::vector<std::vector<uint8_t>>& batch);
    bool sendBatch(std::vector<std::vector<uint8_t>>& batch);
    // Sends what the socket takes at once, without waiting; the count sent.
    size_t sendWithoutWaiting(const std::vector<uint8_t>& frame);
    void runGuarded(const char* name, void (Tunnel::*loop)());

    Socket socket_;
    TunnelLimits limits_;
    uint64_t peerIdentity_ = 0;
    bool hasPeerIdentity_ = false;
    FrameHandler frameHandler_;
    std::atomic<bool> closed_{false};
    std::atomic<uint8_t> lastType_{0};
    std::atomic<uint32_t> lastSid_{0};
    std::atomic<uint64_t> rxFrames_{0};
    std::atomic<uint64_t> txFrames_{0};

    mutable std::mutex queueMutex_;
    std::condition_variable queueCond_;
    std::condition_variable roomCond_;
    std::deque<std::vector<uint8_t>> controlQueue_;
    std::unordered_map<uint32_t, StreamQueue> streamQueues_;
    std::deque<uint32_t> roundRobin_;
    uint64_t streamQueuedBytes_ = 0;
    uint64_t totalQueuedBytes_ = 0;
    int roomWaiters_ = 0;
    // Set while a thread writes to the socket: the writer, or a sender that found it idle.
    bool writing_ = false;
    // Until the writer runs, every frame waits in the queues.
    bool started_ = false;

    mutable std::mutex closeMutex_;
    std::condition_variable closeCond_;
    std::string closeReasonText_;

    std::thread readerThread_;
    std::thread writerThread_;

    // Reader-side: frames are taken from it in place, every frame in one piece.
    ReceiveBuffer receive_;
};

} // namespace portix
