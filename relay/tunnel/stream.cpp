/*
 * Carries bytes between relay streams and local TCP connections, with two threads for a stream
 * that reached its target. openStream puts the stream in the process-wide map and starts a
 * detached thread on run, which dials the target and then, in serve, writes peer bytes to the
 * socket while a second thread reads the socket and sends DATA frames. The tunnel's side only
 * queues bytes, adds credit or sets flags under the stream's mutex and wakes those threads through
 * one condition variable. Ending is a joint matter: close marks the stream and shuts the socket
 * down, both threads notice and return, and run then removes the map entry and reports the
 * outcome.
 */
#include "relay/tunnel/stream.h"

#include "relay/tunnel/client_config.h"
#include "relay/tunnel/client_log.h"
#include "relay/tunnel/relay_session.h"
#include "platform/relay_source.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <map>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>

namespace portix {
namespace {

constexpr int kLocalConnectTimeoutMs = 8000;
constexpr int kWaitSliceMs = 1000;
// Counted in slices of kWaitSliceMs, so 60 waits of 1000 ms let a local service that reads nothing
// hold a stream for about a minute.
constexpr int kStalledWaits = 60;
// A steady sender gets its credit back in steps of about 1/32 of the 1048576-byte window, which
// keeps the number of WINDOW frames low.
constexpr uint32_t kCreditBatchBytes = 32768;
constexpr uint64_t kSummaryEvery = 50;
constexpr size_t kPumpReadFrames = 4;
// Sizes an iovec array on the stack of writeChunks; it must also stay within IOV_MAX, beyond which
// sendmsg refuses the call.
constexpr size_t kWriteBatchChunks = 64;

// Relayed callers reach the core service from addresses of their own, so that it can tell them
// from callers on the machine itself. A phone on a direct tunnel has one of its own; the streams
// of the relay server's tunnel, which names no phone, share one: the core ends the connection of
// every refused sign-in, so an address per stream would let a guesser start afresh each time.
std::string relayedSourceAddress(const Tunnel& tunnel)
{
    uint64_t peer = 0;
    return relaysource::text(tunnel.peerIdentity(&peer) ? relaysource::addressFor(peer) : relaysource::kShared);
}

using StreamKey = std::pair<const Tunnel*, uint32_t>;

using StreamMap = std::map<StreamKey, std::shared_ptr<Stream>>;

// Detached stream threads may still be ending while the process exits, so the map and
// its mutex are never destroyed.
std::mutex& streamMapMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

StreamMap& streamMap()
{
    static StreamMap* map = new StreamMap;
    return *map;
}

// Goes up and down with LiveThread objects and is polled by waitForStreamThreads. It differs from
// the map's size, since a stream leaves the map before its thread has ended.
std::atomic<int> liveStreamThreads{0};

std::string counterSummary()
{
    HealthCounters& counters = healthCounters();
    return " opened=" + std::to_string(counters.opened.load()) + " closed=" + std::to_string(counters.closed.load())
        + " aborted=" + std::to_string(counters.aborted.load());
}

// Writes the credit as four bytes, lowest first, whatever the machine's byte order: 32768 (0x8000)
// becomes 00 80 00 00.
void windowPayload(uint32_t credit, uint8_t* bytes)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(credit >> (8 * i));
}

// Removes the entry only if it still holds this very stream, so a late or repeated call cannot
// drop another stream registered under the same key. The raw tunnel pointer is a sound key because
// a mapped stream holds a reference to its tunnel, and so that address cannot be reused meanwhile.
void eraseIfSame(const std::shared_ptr<Stream>& stream)
{
    std::lock_guard<std::mutex> lock(streamMapMutex());
    const auto it = streamMap().find(StreamKey(stream->tunnel().get(), stream->sid()));
    if (it != streamMap().end() && it->second == stream)
        streamMap().erase(it);
}

// Counts the stream threads that run, so the process can let them end before it exits.
struct LiveThread {
    LiveThread() { ++liveStreamThreads; }
    ~LiveThread() { --liveStreamThreads; }
};

// run does its own cleanup when it returns, so the code after the try block serves only a run that
// threw: it takes the stream out of the map, counts it as aborted and tells the peer. Without the
// catch, an exception leaving a thread would end the whole process.
void streamThreadMain(const std::shared_ptr<Stream>& stream)
{
    installTerminateHandler();
    std::string failure;
    try {
        stream->run();
        return;
    } catch (const std::exception& e) {
        failure = std::string("[client] stream thread threw: ") + e.what();
    } catch (...) {
        failure = "[client] stream thread threw non-std exception";
    }
    logError(failure);
    eraseIfSame(stream);
    ++healthCounters().aborted;
    stream->tunnel()->sendFrame(FrameType::Reset, stream->sid());
}

} // namespace

HealthCounters& healthCounters()
{
    static HealthCounters counters;
    return counters;
}

Stream::Stream(std::shared_ptr<Tunnel> tunnel, uint32_t sid)
    : tunnel_(std::move(tunnel))
    , sid_(sid)
{
}

// The descriptor is closed only here; close merely shuts it down. Both stream threads work on
// copies of the descriptor taken under the lock, and both hold a reference to the stream, so the
// number cannot be reused for another connection while one of them may still use its copy.
Stream::~Stream() { closeSocket(localSocket_); }

std::string Stream::closeReason() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closeReason_;
}

// Called once the dial has succeeded. The socket becomes non-blocking because the loops on both
// sides rely on EAGAIN followed by a wait of limited length. If close ran just before this,
// closed_ is already set and both loops return before they touch the socket.
void Stream::setLocalSocket(Socket socket)
{
    if (socket != kInvalidSocket) {
        setNoDelay(socket);
        setNonBlocking(socket, true);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        localSocket_ = socket;
    }
    cond_.notify_all();
}

// Queues one DATA payload for deliverToLocal and never waits for the local socket, so a slow local
// service does not hold up the tunnel's reader. Payloads that arrive during the dial simply wait
// in the queue. Empty payloads are dropped here, and writeChunks relies on that.
void Stream::pushReceived(const uint8_t* payload, uint16_t len)
{
    if (len == 0)
        return;
    ReceivedChunk chunk{keepReceivedPayload(payload, len), len};
    uint64_t outstanding = 0;
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return;
        // Counts bytes until their credit goes back to the peer, not until they leave the queue.
        // With 1048000 outstanding, a payload of 576 bytes just fits the window of 1048576, while
        // one of 577 resets the stream.
        outstanding = receiveOutstanding_ + len;
        wasEmpty = received_.empty();
        if (outstanding <= kStreamWindowBytes) {
            received_.push_back(std::move(chunk));
            receiveOutstanding_ = outstanding;
        }
    }
    if (outstanding > kStreamWindowBytes) {
        // A peer that ignores its credit would otherwise grow the queue without bound.
        logError("[client] stream " + std::to_string(sid_) + " sent " + std::to_string(outstanding)
                 + " bytes beyond returned credit, resetting");
        // Must run after the lock above is released, because close takes the same mutex.
        close("receive window overrun");
        return;
    }
    // The writer waits only for an empty queue to fill; a frame joining a queue it has yet to
    // take need not wake it (nor the sender) once more. The wake waits for the rest of what the
    // reader received, so the writer finds it all queued.
    if (wasEmpty)
        wakeAfterReceivedFrames([self = shared_from_this()] { self->cond_.notify_all(); });
}

// Only sets a flag: deliverToLocal looks at the queue first, so bytes received before the end
// still reach the local service.
void Stream::markRemoteEof()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        remoteEof_ = true;
    }
    cond_.notify_all();
}

// Wakes the upload pump, which sleeps while the window is 0.
void Stream::addWindowCredit(uint32_t credit)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sendWindow_ += credit;
    }
    cond_.notify_all();
}

// Ends the stream from whichever thread calls it, and may be called repeatedly: the first
// non-empty reason stays. It frees neither the stream nor its map entry; the stream's own thread
// does that once its loops have returned. The caller must not hold mutex_.
void Stream::close(const std::string& reason)
{
    Socket socket = kInvalidSocket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closeReason_.empty())
            closeReason_ = reason;
        // Set even before a socket exists, since the dial in run polls this flag to learn that it
        // should give up. It also makes serve report the stream as not clean.
        aborted_.store(true);
        if (closed_)
            return;
        closed_ = true;
        socket = localSocket_;
        received_.clear(); // gives the receive buffer back at once
    }
    cond_.notify_all();
    // Shutting down makes a blocked wait on the socket return in the other threads, while the
    // descriptor itself stays valid for them.
    if (socket != kInvalidSocket)
        ::shutdown(socket, SHUT_RDWR);
}

// Takes the stream from dial to final report. A failed dial goes through close, so it counts both
// as dialFail and as aborted. A clean end sends no RESET, as the upload pump has already sent EOF;
// every other end that returns through here does send one.
void Stream::run()
{
    const AppliedSettings settings = appliedSettings();
    ConnectOptions options;
    // The chosen source address is used only towards a loopback target; for other hosts the system
    // picks the address.
    if (isLoopbackHost(settings.targetHost))
        options.sourceAddress = relayedSourceAddress(*tunnel_);
    // Lets a RESET or teardown cut the dial short instead of leaving the thread to wait out the
    // 8000 ms.
    options.cancelled = [this] { return aborted_.load(); };
    const Socket socket = connectWithTimeout(settings.targetHost, settings.targetPort, kLocalConnectTimeoutMs, options);
    bool clean = false;
    if (socket == kInvalidSocket && aborted_.load()) {
        // Closed while dialling (a RESET or a teardown): not a failure of the target.
    } else if (socket == kInvalidSocket) {
        const std::string error = wsaErrorName(-1);
        ++healthCounters().dialFail;
        close("cannot reach local target " + settings.targetHost + ":" + std::to_string(settings.targetPort) + " "
              + error);
        logError("[client] " + closeReason() + " sid=" + std::to_string(sid_));
    } else {
        setLocalSocket(socket);
        clean = serve();
    }
    // Done before the RESET goes out, so that frames arriving after it no longer find this stream.
    removeFromMap();
    HealthCounters& counters = healthCounters();
    if (clean)
        ++counters.closed;
    else
        ++counters.aborted;
    // Clean and aborted ends count together: with 30 clean and 19 aborted before it, the next
    // clean close makes 50 and is logged at info level with the counters, while its neighbours
    // stay at debug level.
    const uint64_t ended = counters.closed.load() + counters.aborted.load();
    if (clean) {
        if (ended % kSummaryEvery != 0)
            logDebug("[client] stream " + std::to_string(sid_) + " closed");
        else
            logInfo("[client] stream " + std::to_string(sid_) + " closed" + counterSummary());
        return;
    }
    tunnel_->sendFrame(FrameType::Reset, sid_);
    const std::string reason = closeReason();
    logInfo("[client] stream " + std::to_string(sid_) + " aborted (" + (reason.empty() ? "unknown" : reason) + ")"
            + counterSummary());
}

void Stream::removeFromMap() { eraseIfSame(shared_from_this()); }

// Runs both directions at once, the upload on a new thread and the download on this one. Each
// direction can finish by itself: an end from the peer leaves the upload going, and the other way
// round. The result is true only if nobody called close by the time both had finished.
bool Stream::serve()
{
    std::thread pump;
    try {
        // The pump's own reference keeps the stream alive for as long as the pump runs.
        std::shared_ptr<Stream> self = shared_from_this();
        pump = std::thread([self] {
            installTerminateHandler();
            const std::string prefix = "[mux] stream " + std::to_string(self->sid_) + " upload pump threw";
            try {
                self->pumpUpload();
            } catch (const std::exception& e) {
                logError(prefix + ": " + e.what());
                self->close(std::string("upload pump threw: ") + e.what());
            } catch (...) {
                logError(prefix + " non-std exception");
                self->close("upload pump threw non-std exception");
            }
        });
    } catch (const std::exception& e) {
        logError("[mux] cannot spawn pump for stream " + std::to_string(sid_) + ": " + e.what());
        close(std::string("cannot spawn pump: ") + e.what());
        return false;
    }
    try {
        deliverToLocal();
    } catch (const std::exception& e) {
        logError("[mux] stream " + std::to_string(sid_) + " download pump threw: " + e.what());
        // Besides recording the reason, this makes the pump return; without it the join below
        // could wait on a pump that still sees an open stream.
        close(std::string("download pump threw: ") + e.what());
    }
    // Has to be reached before pump goes out of scope, because destroying a joinable std::thread
    // terminates the process. That is why an exception from the download is caught above rather
    // than passed on.
    pump.join();
    return !aborted_.load();
}

// Moves bytes from the local socket to the tunnel, never reading more than the peer has granted.
// Each pass waits for credit, then for room in the tunnel's queue, and only then reads. Bytes that
// cannot be sent yet thus stay in the kernel's buffer, and TCP slows the local service down.
void Stream::pumpUpload()
{
    // One read fills up to kPumpReadFrames DATA frames in place, each behind room for its
    // header, so the bytes reach the tunnel's queue without another copy.
    std::vector<uint8_t> frames[kPumpReadFrames];
    for (;;) {
        uint32_t window = 0;
        Socket socket = kInvalidSocket;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cond_.wait(lock, [this] { return closed_ || sendWindow_ > 0; });
            if (closed_)
                return;
            window = sendWindow_;
            socket = localSocket_;
        }
        if (socket == kInvalidSocket)
            return;
        // Many busy streams must slow down rather than overflow the tunnel's queue.
        if (!tunnel_->waitForStreamRoom(kWaitSliceMs))
            continue;
        const size_t wanted = std::min<size_t>(window, kPumpReadFrames * size_t{kMaxFramePayload});
        iovec pieces[kPumpReadFrames];
        size_t count = 0;
        // Splits the allowance into frame-sized pieces: a window of two and a half payloads gives
        // two full pieces and a half one. wanted is above 0 here, so there is at least one piece,
        // and the cap above keeps count within kPumpReadFrames.
        for (size_t planned = 0; planned < wanted; planned += kMaxFramePayload, ++count) {
            frames[count].resize(kFrameHeaderSize + kMaxFramePayload); // allocates only after a hand-over
            pieces[count].iov_base = frames[count].data() + kFrameHeaderSize;
            pieces[count].iov_len = std::min<size_t>(wanted - planned, kMaxFramePayload);
        }
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = count;
        const ssize_t got = ::recvmsg(socket, &message, 0);
        if (got > 0) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Cannot wrap below zero: got is at most the window read earlier, and since then
                // other threads can only have added to it.
                sendWindow_ -= static_cast<uint32_t>(got);
            }
            for (size_t i = 0, offset = 0; offset < static_cast<size_t>(got); ++i, offset += kMaxFramePayload) {
                const auto piece = static_cast<uint16_t>(std::min<size_t>(got - offset, kMaxFramePayload));
                bool queued = false;
                if (piece == kMaxFramePayload) {
                    // A full frame goes as it is; a shorter one is copied out, so that no
                    // queued frame holds more memory than its size.
                    writeFrameHeader(frames[i].data(), static_cast<uint8_t>(FrameType::Data), sid_, piece);
                    queued = tunnel_->sendEncodedFrame(std::move(frames[i]));
                    // The moved-from buffer is replaced by an empty one, so the resize of the next
                    // pass builds a full-sized buffer again.
                    frames[i] = std::vector<uint8_t>();
                } else {
                    queued = tunnel_->sendFrame(FrameType::Data, sid_, frames[i].data() + kFrameHeaderSize, piece);
                }
                if (!queued) {
                    close("data send failed, tunnel down");
                    return;
                }
            }
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Nothing to read yet: wait at most a second, so a close is seen soon.
            if (selectSocket(socket, true, false, kWaitSliceMs) < 0) {
                close("local recv wait " + wsaErrorName(-1));
                return;
            }
            continue;
        }
        if (got < 0) {
            // A broken local connection is an abort, never a clean end of the stream.
            close("local recv " + wsaErrorName(-1));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_)
                return; // shut down by a close, not finished by the local side
        }
        // got is 0 here: the local service has finished sending. Only this direction ends, and
        // deliverToLocal may go on writing to the socket.
        tunnel_->sendFrame(FrameType::Eof, sid_);
        return;
    }
}

// Returns credit to the peer and sets the caller's count to 0. It takes mutex_, so the caller must
// not hold it. False means that the tunnel did not accept the frame.
bool Stream::sendWindow(uint32_t& credit)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Lowered before the WINDOW frame leaves, because the peer may use the credit at once, and
        // its new bytes would otherwise be counted on top of the old ones and look like an
        // overrun. The min keeps the unsigned count from wrapping.
        receiveOutstanding_ -= std::min<uint64_t>(credit, receiveOutstanding_);
    }
    uint8_t payload[4];
    windowPayload(credit, payload);
    credit = 0;
    return tunnel_->sendFrame(FrameType::Window, sid_, payload, sizeof payload);
}

// Writes the chunks in order and removes each once it is fully sent, which also gives up its hold
// on the receive buffer. True means chunks is empty; on false the stream has been closed. credit
// grows by the bytes written, and what is left of it passes back to the caller.
bool Stream::writeChunks(std::deque<ReceivedChunk>& chunks, uint32_t& credit)
{
    size_t offset = 0; // into chunks.front()
    int idleWaits = 0;
    while (!chunks.empty()) {
        Socket socket = kInvalidSocket;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_)
                return false;
            socket = localSocket_;
        }
        if (socket == kInvalidSocket) {
            close("local socket missing");
            return false;
        }
        iovec pieces[kWriteBatchChunks];
        size_t count = 0;
        for (auto it = chunks.begin(); it != chunks.end() && count < kWriteBatchChunks; ++it, ++count) {
            pieces[count].iov_base = const_cast<uint8_t*>(it->bytes.get()) + (count == 0 ? offset : 0);
            pieces[count].iov_len = it->size - (count == 0 ? offset : 0);
        }
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = count;
        ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            const int ready = selectSocket(socket, false, true, kWaitSliceMs);
            if (ready < 0) {
                close("local send wait " + wsaErrorName(-1));
                return false;
            }
            // Only waits that run out in full are counted, and any progress sets the count back to
            // 0, so a slow reader is tolerated while one that takes nothing at all is cut off.
            if (ready == 0 && ++idleWaits >= kStalledWaits) {
                close("local send stalled");
                return false;
            }
            continue;
        }
        if (sent < 0) {
            close("local send " + wsaErrorName(-1));
            return false;
        }
        // The queue holds no empty chunks, so 0 cannot merely mean that there was nothing to send.
        if (sent == 0) {
            close("local send closed");
            return false;
        }
        idleWaits = 0;
        credit += static_cast<uint32_t>(sent);
        // Works a partial write off against the chunks. With chunks of 1000 and 500 bytes and 1200
        // sent, the first is removed, the remaining 200 become the offset into the second, and the
        // next call sends its last 300.
        while (sent > 0) {
            const size_t left = chunks.front().size - offset;
            if (static_cast<size_t>(sent) < left) {
                offset += static_cast<size_t>(sent);
                break;
            }
            sent -= static_cast<ssize_t>(left);
            chunks.pop_front();
            offset = 0;
        }
        // Credit also goes back in the middle of a long batch, so the peer can refill its window
        // before the whole batch is written.
        if (credit >= kCreditBatchBytes && !sendWindow(credit)) {
            close("window send failed, tunnel down");
            return false;
        }
    }
    return true;
}

// The download loop: sleeps until there are bytes, an end or a close, takes the queue as a whole
// and writes it without holding the lock. A close wins over queued bytes, but queued bytes win
// over the peer's end.
void Stream::deliverToLocal()
{
    uint32_t credit = 0;
    std::deque<ReceivedChunk> chunks;
    for (;;) {
        Socket socket = kInvalidSocket;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cond_.wait(lock, [this] { return closed_ || !received_.empty() || remoteEof_; });
            if (closed_)
                return;
            socket = localSocket_;
            if (received_.empty()) {
                // sendWindow locks mutex_ itself, and the mutex is not recursive, so the lock has
                // to go first.
                lock.unlock();
                if (credit > 0)
                    sendWindow(credit);
                // Closes only the sending half: the local service sees the end of its input and
                // can still answer through the upload pump.
                if (socket != kInvalidSocket)
                    ::shutdown(socket, SHUT_WR);
                return;
            }
            // chunks is empty at this point, since writeChunks returned true on the pass before,
            // so the swap leaves received_ empty and the next arrival wakes this thread again.
            chunks.swap(received_); // everything queued goes out together
        }
        if (socket == kInvalidSocket) {
            close("local socket missing");
            return;
        }
        if (!writeChunks(chunks, credit))
            return;
        bool drained = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            drained = received_.empty();
        }
        // Small remainders go back only when the queue has run dry: 10000 bytes of credit are
        // returned at once if nothing more waits, but are carried into the next batch if something
        // does. A peer that stops sending thus gets its window back in full.
        if ((credit >= kCreditBatchBytes || (credit > 0 && drained)) && !sendWindow(credit)) {
            close("window send failed, tunnel down");
            return;
        }
    }
}

void openStream(const std::shared_ptr<Tunnel>& tunnel, uint32_t sid)
{
    auto stream = std::make_shared<Stream>(tunnel, sid);
    const StreamKey key(tunnel.get(), sid);
    {
        // Checking and inserting under one lock keeps two opens for the same id from both
        // registering.
        std::lock_guard<std::mutex> lock(streamMapMutex());
        if (streamMap().count(key) != 0) {
            logDebug("[client] duplicate open for sid " + std::to_string(sid));
            tunnel->sendFrame(FrameType::Reset, sid);
            return;
        }
        // Registered before the thread starts, so that frames following the OPEN find the stream
        // even while it is still dialling.
        streamMap().emplace(key, stream);
    }
    try {
        std::thread([stream] {
            const LiveThread live;
            streamThreadMain(stream);
        }).detach();
        ++healthCounters().opened;
    } catch (const std::exception& e) {
        ++healthCounters().spawnFail;
        logError("[client] cannot spawn stream thread for sid " + std::to_string(sid) + ": " + e.what());
        // No thread will ever run this stream, so the cleanup that run would do is done here.
        eraseIfSame(stream);
        tunnel->sendFrame(FrameType::Reset, sid);
        healthEvent("spawn-failure");
    }
}

// Returns null for an unknown id. The reference is taken under the lock, so the stream outlives a
// removal from the map while the caller uses it.
std::shared_ptr<Stream> findStream(const Tunnel* tunnel, uint32_t sid)
{
    std::lock_guard<std::mutex> lock(streamMapMutex());
    const auto it = streamMap().find(StreamKey(tunnel, sid));
    return it != streamMap().end() ? it->second : nullptr;
}

// Collects references under the map lock and closes after releasing it, so the map stays free
// while sockets are shut down. The entries remain until each stream's own thread removes them;
// returning from here does not mean that the threads have ended.
void teardownStreams(const Tunnel* tunnel, const std::string& reason)
{
    std::vector<std::shared_ptr<Stream>> matching;
    {
        std::lock_guard<std::mutex> lock(streamMapMutex());
        for (const auto& entry : streamMap()) {
            if (!tunnel || entry.first.first == tunnel)
                matching.push_back(entry.second);
        }
    }
    for (const auto& stream : matching)
        stream->close(reason);
}

// A stream that was closed still counts until its thread has removed it.
size_t activeStreamCount()
{
    std::lock_guard<std::mutex> lock(streamMapMutex());
    return streamMap().size();
}

// Polls every 20 ms, so it may overrun the timeout by about that much. With a timeout of 0 it just
// tells whether threads are running. It closes nothing itself: without a teardown beforehand it
// waits for streams to end by themselves.
bool waitForStreamThreads(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (liveStreamThreads.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace portix
