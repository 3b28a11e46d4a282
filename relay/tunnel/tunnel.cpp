/*
 * Runs one relay connection with a reader thread and a writer thread over a single socket. Senders
 * place encoded frames in a control queue or in a queue per stream; the writer takes control
 * frames first, then one frame per stream in turn, and sends them in batches. The reader receives
 * into shared blocks and hands every parsed frame to the handler, holding back stream wake-ups
 * until it needs more bytes. start must come before frames can flow, and close, callable from any
 * thread, wakes the waiting threads and shuts the socket down, after which both loops end.
 * queueMutex_ guards the queues and their byte counts, closeMutex_ the reason.
 */
#include "relay/tunnel/tunnel.h"

#include "relay/tunnel/client_log.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace portix {
namespace {

constexpr int kKeepAliveIdleSeconds = 10;
constexpr int kKeepAliveIntervalSeconds = 5;
// Bytes already in the kernel's buffer can no longer be overtaken, so its size bounds how much
// stream data a control frame may have to wait behind.
constexpr int kSendBufferBytes = 262144;
// Blocks the reader receives into; up to kSharedReceiveBlocks of them may hold payloads that
// streams have yet to deliver.
constexpr size_t kReceiveBlockBytes = 262144;
constexpr size_t kSharedReceiveBlocks = 16;
// Checked before a frame is taken, not after, so a batch may pass this by part of one frame: at
// 65000 bytes one more frame still joins.
constexpr size_t kSendBatchBytes = 65536;
// Also the size of the iovec array in sendBatch, so takeBatch must not collect more than this.
constexpr size_t kSendBatchFrames = 64;

// Types listed here overtake queued stream frames. Data, Eof and Reset must stay out: an Eof that
// passed its stream's last Data would cut the stream short.
bool isControlType(uint8_t type)
{
    switch (static_cast<FrameType>(type)) {
    case FrameType::Window:
    case FrameType::Ping:
    case FrameType::Pong:
    case FrameType::Peer:
    case FrameType::Via: return true;
    default: return false;
    }
}

void setIntOption(Socket socket, int level, int name, int value)
{
    ::setsockopt(socket, level, name, &value, sizeof value);
}

// The receive buffer of the tunnel whose reader runs on this thread, for keepReceivedPayload,
// and the wakes its frame handler put off until the frames received so far are handled.
thread_local const ReceiveBuffer* readerBuffer = nullptr;
thread_local std::vector<std::function<void()>>* readerWakes = nullptr;

// Runs on the reader thread before it goes back to the socket and once more when the reader ends.
// The vector is walked in place, so a wake must not register another one.
void runReaderWakes()
{
    if (!readerWakes)
        return;
    for (const auto& wake : *readerWakes)
        wake();
    readerWakes->clear();
}

// Ties the two thread-local pointers to the reader loop's lifetime. The destructor runs the
// remaining wakes first, also when the loop ends by an exception; otherwise a stream whose bytes
// are queued could sleep on.
struct ReaderScope {
    ReaderScope(const ReceiveBuffer* buffer, std::vector<std::function<void()>>* wakes)
    {
        readerBuffer = buffer;
        readerWakes = wakes;
    }
    ~ReaderScope()
    {
        runReaderWakes();
        readerBuffer = nullptr;
        readerWakes = nullptr;
    }
};

} // namespace

// Gives the payload an owner that outlives the frame handler. On a reader thread this is a view
// that shares the receive block; if the buffer gives none, or on another thread, the bytes are
// copied.
std::shared_ptr<const uint8_t> keepReceivedPayload(const uint8_t* payload, uint16_t len)
{
    if (readerBuffer) {
        if (std::shared_ptr<const uint8_t> view = readerBuffer->keep(payload, len))
            return view;
    }
    auto copy = std::make_shared<std::vector<uint8_t>>(payload, payload + len);
    // The pointer leads to the bytes while its ownership covers the whole vector, so the copy
    // lives as long as the returned pointer.
    return std::shared_ptr<const uint8_t>(copy, copy->data());
}

// On a thread that is not a tunnel's reader, the wake runs at once, inside this call.
void wakeAfterReceivedFrames(std::function<void()> wake)
{
    if (readerWakes)
        readerWakes->push_back(std::move(wake));
    else
        wake();
}

Tunnel::Tunnel(Socket socket, TunnelLimits limits)
    : socket_(socket)
    , limits_(limits)
    , receive_(kReceiveBlockBytes, kSharedReceiveBlocks)
{
}

// Each worker holds a reference, so this can run on a worker that dropped the last one. A thread
// cannot join itself, hence the detach in that case; leaving it joinable would terminate the
// process. The socket is closed last, after the other worker has been joined.
Tunnel::~Tunnel()
{
    close();
    const std::thread::id self = std::this_thread::get_id();
    if (readerThread_.joinable() && readerThread_.get_id() != self)
        readerThread_.join();
    if (writerThread_.joinable() && writerThread_.get_id() != self)
        writerThread_.join();
    if (readerThread_.joinable() || writerThread_.joinable()) {
        logError("[mux] tunnel destructor on a live worker thread, detaching");
        if (readerThread_.joinable())
            readerThread_.detach();
        if (writerThread_.joinable())
            writerThread_.detach();
    }
    closeSocket(socket_);
}

void Tunnel::start(FrameHandler handler)
{
    // Stored before the threads exist, because the reader uses it without a lock.
    frameHandler_ = std::move(handler);
    setIntOption(socket_, IPPROTO_TCP, TCP_NODELAY, 1);
    setIntOption(socket_, SOL_SOCKET, SO_KEEPALIVE, 1);
    setIntOption(socket_, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds);
    setIntOption(socket_, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
    setIntOption(socket_, SOL_SOCKET, SO_SNDBUF, kSendBufferBytes);
    // Each worker holds the tunnel, so a handler dropping the last outside reference
    // never pulls the object from under a running loop.
    std::shared_ptr<Tunnel> self = shared_from_this();
    writerThread_ = std::thread([self] { self->runGuarded("writer", &Tunnel::writerLoop); });
    readerThread_ = std::thread([self] { self->runGuarded("reader", &Tunnel::readerLoop); });
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Until this is set, sendEncodedFrame leaves control frames to the writer instead of sending
    // them from the calling thread.
    started_ = true;
}

bool Tunnel::sendFrame(uint8_t type, uint32_t sid, const uint8_t* payload, uint16_t len)
{
    if (closed_.load())
        return false;
    return sendEncodedFrame(encodeFrame(type, sid, payload, len));
}

// The frame must begin with a complete header, since type and stream id are read back from its
// bytes. True means queued or passed to the socket, not received by the peer. False means that the
// tunnel is closed, possibly by this very call when the queue is full.
bool Tunnel::sendEncodedFrame(std::vector<uint8_t>&& frame)
{
    if (closed_.load())
        return false;
    const FrameHeader header = decodeFrameHeader(frame.data());
    const uint8_t type = header.type;
    const uint32_t sid = header.sid;
    const uint64_t size = frame.size();
    std::unique_lock<std::mutex> lock(queueMutex_);
    // Checked again because close may have run while this thread waited for the mutex.
    if (closed_.load())
        return false;
    if (totalQueuedBytes_ + size > limits_.maxQueuedBytes) {
        // close locks queueMutex_ too, so it must be released first. The limit itself is still
        // allowed: with a limit of 1000 and 900 queued, a frame of 100 fits and one of 101 drops
        // the tunnel.
        lock.unlock();
        logError("[mux] send queue over " + std::to_string(limits_.maxQueuedBytes) + "B, dropping tunnel");
        close();
        return false;
    }
    if (isControlType(type) && started_ && !writing_ && controlQueue_.empty() && roundRobin_.empty()) {
        // Nothing waits and the writer is idle: send it from here and spare the writer's
        // wake-up, which would delay a WINDOW more than sending it takes. What the socket
        // does not take at once goes first in the queue.
        writing_ = true;
        ++txFrames_;
        lock.unlock();
        const size_t sent = sendWithoutWaiting(frame);
        lock.lock();
        writing_ = false;
        // The rest must precede everything else, including control frames queued meanwhile, or the
        // peer would read their bytes as part of this frame. Of a 12-byte frame with 5 bytes sent,
        // the last 7 go to the front of the queue.
        if (sent < frame.size()) {
            frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(sent));
            totalQueuedBytes_ += frame.size();
            controlQueue_.push_front(std::move(frame));
        }
        // Frames queued during the direct send did notify the writer, but it went back to sleep
        // because writing_ was set, so it has to be woken again.
        const bool writerHasWork = !controlQueue_.empty() || !roundRobin_.empty();
        lock.unlock();
        if (writerHasWork)
            queueCond_.notify_one();
        return true;
    }
    totalQueuedBytes_ += size;
    if (isControlType(type)) {
        controlQueue_.push_back(std::move(frame));
    } else {
        StreamQueue& entry = streamQueues_[sid];
        // Keeps the rule that a stream id stands in roundRobin_ exactly once while it has frames
        // queued, which gives every waiting stream one turn per round.
        if (entry.frames.empty())
            roundRobin_.push_back(sid);
        streamQueuedBytes_ += size;
        entry.bytes += size;
        entry.frames.push_back(std::move(frame));
    }
    ++txFrames_;
    lock.unlock();
    queueCond_.notify_one();
    return true;
}

// Waits until one more full frame would fit under the backpressure limit, and returns false if the
// time runs out. Nothing is reserved: several pumps may pass together and go over this limit, and
// the hard limit is the one in sendEncodedFrame. A closed tunnel returns true, so that callers do
// not linger here.
bool Tunnel::waitForStreamRoom(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    const auto hasRoom = [this] {
        return closed_.load() || streamQueuedBytes_ + kFrameHeaderSize + kMaxFramePayload <= limits_.streamBackpressureBytes;
    };
    if (hasRoom())
        return true;
    // Changed and read under queueMutex_, so the writer can skip the notification when nobody
    // waits.
    ++roomWaiters_;
    const bool room = roomCond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), hasRoom);
    --roomWaiters_;
    return room;
}

// Takes one frame from the stream at the head and sends that stream to the back if it has more.
// With three frames on stream 1 and one on stream 2, the order is 1, 2, 1, 1. Frames of one stream
// keep their order. The caller holds queueMutex_.
bool Tunnel::takeNextStreamFrame(std::vector<uint8_t>& frame)
{
    if (roundRobin_.empty())
        return false;
    const uint32_t sid = roundRobin_.front();
    roundRobin_.pop_front();
    const auto it = streamQueues_.find(sid);
    if (it == streamQueues_.end())
        return false;
    frame = std::move(it->second.frames.front());
    it->second.frames.pop_front();
    it->second.bytes -= frame.size();
    streamQueuedBytes_ -= frame.size();
    if (it->second.frames.empty())
        streamQueues_.erase(it);
    else
        roundRobin_.push_back(sid);
    return true;
}

// Fills the batch under the caller's lock, looking at the control queue again before each frame.
// The result counts stream frames only, as these alone free room for waitForStreamRoom. Bytes
// leave the queue totals here, before they are sent.
size_t Tunnel::takeBatch(std::vector<std::vector<uint8_t>>& batch)
{
    size_t bytes = 0;
    size_t streamFrames = 0;
    while (batch.size() < kSendBatchFrames && bytes < kSendBatchBytes) {
        std::vector<uint8_t> frame;
        if (!controlQueue_.empty()) {
            frame = std::move(controlQueue_.front());
            controlQueue_.pop_front();
        } else if (takeNextStreamFrame(frame)) {
            ++streamFrames;
        } else if (roundRobin_.empty()) {
            break;
        } else {
            continue;
        }
        totalQueuedBytes_ -= frame.size();
        bytes += frame.size();
        batch.push_back(std::move(frame));
    }
    return streamFrames;
}

// Sends the batch in as few calls as the socket allows; frames keep their order.
bool Tunnel::sendBatch(std::vector<std::vector<uint8_t>>& batch)
{
    iovec pieces[kSendBatchFrames];
    size_t first = 0;
    size_t offset = 0; // into batch[first]
    while (first < batch.size()) {
        size_t count = 0;
        // The list is rebuilt after each partial send, starting at the first unsent byte.
        for (size_t i = first; i < batch.size(); ++i, ++count) {
            pieces[count].iov_base = batch[i].data() + (i == first ? offset : 0);
            pieces[count].iov_len = batch[i].size() - (i == first ? offset : 0);
        }
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = count;
        ssize_t sent = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        // Only EINTR is retried. EAGAIN counts as a failure here, so the socket is expected to be
        // in blocking mode.
        if (sent <= 0)
            return false;
        // With frames of 100 and 200 bytes and 150 sent, first moves to the second frame and
        // offset becomes 50.
        while (sent > 0) {
            const size_t left = batch[first].size() - offset;
            if (static_cast<size_t>(sent) < left) {
                offset += static_cast<size_t>(sent);
                break;
            }
            sent -= static_cast<ssize_t>(left);
            ++first;
            offset = 0;
        }
    }
    return true;
}

// Returns how many bytes the socket took, possibly 0. MSG_DONTWAIT applies to this call alone, so
// the writer's sends on the same socket can still block.
size_t Tunnel::sendWithoutWaiting(const std::vector<uint8_t>& frame)
{
    size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::send(socket_, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // a full socket, or an error the writer meets and reports
        sent += static_cast<size_t>(n);
    }
    return sent;
}

// Sleeps until there is work and no direct send is under way, then sends one batch without holding
// the lock. Whichever way the loop ends, close follows, so the reader stops as well.
void Tunnel::writerLoop()
{
    std::vector<std::vector<uint8_t>> batch;
    for (;;) {
        bool wakeProducers = false;
        batch.clear();
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            queueCond_.wait(lock, [this] {
                return closed_.load() || (!writing_ && (!controlQueue_.empty() || !roundRobin_.empty()));
            });
            if (closed_.load())
                break;
            wakeProducers = takeBatch(batch) > 0 && roomWaiters_ > 0;
            // Set under the same lock that emptied the queues; otherwise a control frame could
            // find them empty and be sent into the middle of this batch.
            writing_ = !batch.empty();
        }
        // Woken before the send, which may block, so the pumps can refill the queue in the
        // meantime.
        if (wakeProducers)
            roomCond_.notify_all();
        if (batch.empty())
            continue;
        if (!sendBatch(batch)) {
            if (!closed_.load())
                setCloseReason("send failed " + wsaErrorName(-1));
            break;
        }
        std::lock_guard<std::mutex> lock(queueMutex_);
        writing_ = false;
    }
    close();
}

// Returns the next n bytes of the connection, receiving until they are there, or null once the
// tunnel has ended. When the bytes are already buffered it makes no system call.
const uint8_t* Tunnel::takeReceived(size_t n)
{
    while (receive_.waiting() < n) {
        // The buffered frames are handled and this thread may now block, so the streams put off
        // until now must be woken first.
        runReaderWakes();
        if (closed_.load())
            return nullptr;
        size_t space = 0;
        uint8_t* room = receive_.room(&space);
        // Data usually waits already; only an empty socket costs the wait for readability.
        ssize_t got = ::recv(socket_, room, space, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The idle limit applies to each wait, so any arriving byte starts it afresh. A failed
            // wait falls through to the error handling below.
            const int ready = selectSocket(socket_, true, false, limits_.idleSeconds * 1000);
            if (ready == 0) {
                setCloseReason("idle " + std::to_string(limits_.idleSeconds) + "s, three pings unanswered");
                return nullptr;
            }
            if (ready > 0)
                continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // After a local close the socket is shut down on purpose: no reason of its own.
            if (!closed_.load())
                setCloseReason(got == 0 ? std::string("peer closed") : "socket error " + wsaErrorName(-1));
            return nullptr;
        }
        receive_.received(static_cast<size_t>(got));
    }
    return receive_.take(n);
}

void Tunnel::readerLoop()
{
    std::vector<std::function<void()>> wakes;
    // Declared after wakes, so it is destroyed first and its last run of wakes still finds the
    // vector alive.
    const ReaderScope scope(&receive_, &wakes);
    const std::string malformed = readFrames(
        [this](size_t n) { return takeReceived(n); },
        [this](uint8_t type, uint32_t sid, const uint8_t* payload, uint16_t len) {
            // Recorded before the handler runs, so the closing log line names the frame being
            // handled if the handler fails.
            lastType_.store(type);
            lastSid_.store(sid);
            ++rxFrames_;
            if (frameHandler_)
                frameHandler_(type, sid, payload, len);
        });
    if (!malformed.empty()) {
        setCloseReason(malformed);
        logError("[mux] " + malformed);
    }
    close();
}

// Body of both worker threads. An exception leaving a thread would end the process; here it
// becomes the close reason and ends only this tunnel.
void Tunnel::runGuarded(const char* name, void (Tunnel::*loop)())
{
    installTerminateHandler();
    std::string failure;
    try {
        (this->*loop)();
        return;
    } catch (const std::exception& e) {
        failure = std::string(name) + " thread threw: " + e.what();
    } catch (...) {
        failure = std::string(name) + " thread threw non-std exception";
    }
    setCloseReason(failure);
    logError("[mux] " + failure);
    close();
}

// The first call does the work and later ones return at once. The caller must hold neither
// queueMutex_ nor closeMutex_. A reason has to be set beforehand to appear in the log line;
// without one the close is logged as local.
void Tunnel::close()
{
    if (closed_.exchange(true))
        return;
    {
        // The empty lock is needed: a waiter that has just seen closed_ as false still holds the
        // mutex until it sleeps, so passing through it ensures that the notifications below reach
        // that waiter. Taking closeMutex_ further down does the same for waitClosed.
        std::lock_guard<std::mutex> lock(queueMutex_);
    }
    queueCond_.notify_all();
    roomCond_.notify_all();
    if (socket_ != kInvalidSocket)
        ::shutdown(socket_, SHUT_RDWR);
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(closeMutex_);
        reason = closeReasonText_;
    }
    closeCond_.notify_all();
    if (!reason.empty())
        logError("[mux] tunnel closing: " + reason + counterText());
    else
        logInfo("[mux] tunnel closing locally" + counterText());
}

// The first reason stays, so errors that merely follow from the shutdown do not hide the cause.
void Tunnel::setCloseReason(const std::string& reason)
{
    std::lock_guard<std::mutex> lock(closeMutex_);
    if (closeReasonText_.empty())
        closeReasonText_ = reason;
}

void Tunnel::waitClosed()
{
    std::unique_lock<std::mutex> lock(closeMutex_);
    closeCond_.wait(lock, [this] { return closed_.load(); });
}

// Returns true if the tunnel is closed, and false if the time ran out first.
bool Tunnel::waitClosedFor(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(closeMutex_);
    return closeCond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return closed_.load(); });
}

std::string Tunnel::closeReason() const
{
    std::lock_guard<std::mutex> lock(closeMutex_);
    return closeReasonText_.empty() ? std::string("closed locally") : closeReasonText_;
}

// Skips the calling thread, so it can be called from the frame handler. It does not close the
// tunnel, and so blocks until something else has ended the loops.
void Tunnel::joinThreads()
{
    const std::thread::id self = std::this_thread::get_id();
    if (readerThread_.joinable() && readerThread_.get_id() != self)
        readerThread_.join();
    if (writerThread_.joinable() && writerThread_.get_id() != self)
        writerThread_.join();
}

uint64_t Tunnel::totalQueuedBytes() const
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    return totalQueuedBytes_;
}

// The counters are read one by one while the threads may still be running, so the numbers need not
// belong to the same instant.
std::string Tunnel::counterText() const
{
    return " rx=" + std::to_string(rxFrames_.load()) + " tx=" + std::to_string(txFrames_.load()) + " last="
        + frameTypeName(lastType_.load()) + "/" + std::to_string(lastSid_.load());
}

} // namespace portix
