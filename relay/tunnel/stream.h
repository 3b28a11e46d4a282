#pragma once
// portix::Stream: one remote stream bridged to a local TCP connection to the core
// service, with credit-based flow control in both directions. All live streams of all
// tunnels sit in one process-wide map keyed by (tunnel, stream id).
#include "relay/tunnel/socket_util.h"
#include "relay/tunnel/tunnel.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace portix {

// Process-wide counters of the health line; never reset.
struct HealthCounters {
    std::atomic<uint64_t> opened{0};
    std::atomic<uint64_t> closed{0};
    std::atomic<uint64_t> aborted{0};
    std::atomic<uint64_t> dialFail{0};
    std::atomic<uint64_t> spawnFail{0};
    std::atomic<uint64_t> reconnects{0};
};
HealthCounters& healthCounters();

// Credit each side starts with, and so the most a peer may have in flight.
constexpr uint32_t kStreamWindowBytes = 1048576;

// Received bytes waiting for delivery: usually a view of the tunnel's receive buffer.
struct ReceivedChunk {
    std::shared_ptr<const uint8_t> bytes;
    size_t size = 0;
};

class Stream : public std::enable_shared_from_this<Stream> {
public:
    Stream(std::shared_ptr<Tunnel> tunnel, uint32_t sid);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    uint32_t sid() const { return sid_; }
    const std::shared_ptr<Tunnel>& tunnel() const { return tunnel_; }

    void pushReceived(const uint8_t* payload, uint16_t len);
    void markRemoteEof();
    void addWindowCredit(uint32_t credit);
    void close(const std::string& reason);
    void setLocalSocket(Socket socket);

    bool isAborted() const { return aborted_.load(); }
    std::string closeReason() const;

    // The stream thread's body: connect, bridge, end (detached thread).
    void run();

private:
    bool serve();
    void pumpUpload();
    void deliverToLocal();
    bool sendWindow(uint32_t& credit);
    bool writeChunks(std::deque<ReceivedChunk>& chunks, uint32_t& credit);
    void removeFromMap();

    std::shared_ptr<Tunnel> tunnel_;
    uint32_t sid_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    Socket localSocket_ = kInvalidSocket;
    std::deque<ReceivedChunk> received_;
    uint32_t sendWindow_ = kStreamWindowBytes;
    // Bytes the peer has sent that were not yet given back as credit.
    uint64_t receiveOutstanding_ = 0;
    bool remoteEof_ = false;
    bool closed_ = false;
    std::atomic<bool> aborted_{false};
    std::string closeReason_;
};

// OPEN from the peer: registers the stream and starts its thread.
void openStream(const std::shared_ptr<Tunnel>& tunnel, uint32_t sid);

std::shared_ptr<Stream> findStream(const Tunnel* tunnel, uint32_t sid);

// Closes the streams of one tunnel, or of every tunnel when tunnel is null.
void teardownStreams(const Tunnel* tunnel, const std::string& reason);

// Entries in the stream map (the health line's active count).
size_t activeStreamCount();

// Waits, at most timeoutMs, until every stream thread has ended.
bool waitForStreamThreads(int timeoutMs);

} // namespace portix
