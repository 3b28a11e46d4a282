// The direct tunnel: a loopback TCP pair whose one end runs a portix::Tunnel and whose
// other end the pump moves to and from the paced transport.
#include "relay/direct/direct_path.h"

#include "relay/direct/wire.h"
#include "relay/tunnel/client_log.h"
#include "relay/tunnel/tunnel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace portix {
namespace {

constexpr int kLoopbackConnectMs = 2000;
constexpr int kPipeBufferBytes = 524288;
constexpr int kPipeSendTimeoutMs = 500;
constexpr size_t kPipeChunk = 16384;
constexpr int kActiveWaitMs = 50;
constexpr int kIdleWaitMs = 1000;
// keepaliveLoop picks among these three: 200 ms until the tunnel has received a frame, then 2000
// ms while the transport is idle and 1000 ms while it is not.
constexpr int kPingFirstMs = 200;
constexpr int kPingBusyMs = 1000;
constexpr int kPingIdleMs = 2000;
constexpr int kPingSliceMs = 100;
constexpr int kPingIdleSliceMs = 500;

// One-shot switch: the first pump pass that sees it clears it through exchange and throws, so one
// store fails one pump, whichever gets there first.
std::atomic<bool> failPumpPass{false};

std::mutex& timerMutex = *new std::mutex;
int timerUsers = 0;

int64_t msToNs(int64_t ms) { return ms * 1000000; }

struct TimerHold {
    TimerHold() { highResolutionTimer(true); }
    ~TimerHold() { highResolutionTimer(false); }
};

// Connects to a short-lived listener on a kernel-chosen port and accepts on the same thread, which
// works because the kernel completes the handshake into the listen backlog before accept is
// called. A failure leaves both outputs at kInvalidSocket with whatever was opened closed again,
// so the caller has nothing to release.
bool makeLoopbackPair(Socket& tunnelEnd, Socket& pipeEnd)
{
    tunnelEnd = pipeEnd = kInvalidSocket;
    const Socket listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return false;
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener, 4) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        closeSocket(listener);
        return false;
    }
    tunnelEnd = connectWithTimeout("127.0.0.1", ntohs(local.sin_port), kLoopbackConnectMs);
    if (tunnelEnd == kInvalidSocket) {
        closeSocket(listener);
        return false;
    }
    pipeEnd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    closeSocket(listener);
    if (pipeEnd < 0) {
        pipeEnd = kInvalidSocket;
        closeSocket(tunnelEnd);
        tunnelEnd = kInvalidSocket;
        return false;
    }
    setNoDelay(tunnelEnd);
    setNoDelay(pipeEnd);
    timeval timeout{0, kPipeSendTimeoutMs * 1000};
    ::setsockopt(pipeEnd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int size = kPipeBufferBytes;
    ::setsockopt(pipeEnd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(pipeEnd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setNonBlocking(pipeEnd, true);
    return true;
}

// Reads what the pipe holds now into the send buffer while the window has room.
// False when the pipe closed or failed.
bool drainPipe(DirectPath::Peer& peer, Socket pipe, uint8_t* buffer)
{
    // The peer mutex is held for the window test and for the append, not over select and recv. The
    // window can be overshot by one chunk: with cwnd 131072 and 131000 bytes in flight plus
    // buffered, one more read of up to 16384 is still made. Bytes left unread stay in the socket,
    // whose full buffers then slow the tunnel end down.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(peer.mutex);
            const uint32_t inflight = bytesInFlight(peer.tx);
            if (inflight >= peer.tx.cwnd || inflight + peer.tx.sendBuffer.size() >= peer.tx.cwnd)
                return true;
        }
        const int ready = selectSocket(pipe, true, false, 0);
        if (ready < 0)
            return false;
        if (ready == 0)
            return true;
        const ssize_t got = ::recv(pipe, buffer, kPipeChunk, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        if (got <= 0)
            return false;
        std::lock_guard<std::mutex> lock(peer.mutex);
        peer.tx.sendBuffer.insert(peer.tx.sendBuffer.end(), buffer, buffer + got);
    }
}

} // namespace

namespace detail {
void failPumpPassForTests() { failPumpPass.store(true); }
} // namespace detail

void highResolutionTimer(bool on)
{
    // Linux timers already have millisecond resolution; only the users are counted.
    std::lock_guard<std::mutex> lock(timerMutex);
    if (on)
        ++timerUsers;
    else if (timerUsers > 0)
        --timerUsers;
}

int highResolutionTimerUsers()
{
    std::lock_guard<std::mutex> lock(timerMutex);
    return timerUsers;
}

void DirectPath::tunnelFrame(const std::weak_ptr<Tunnel>& weak, uint8_t type, uint32_t sid, const uint8_t* payload,
                             uint16_t length)
{
    const std::shared_ptr<Tunnel> tunnel = weak.lock();
    if (!tunnel)
        return;
    // Peers, the punch key and the rendezvous come from the relay only.
    if (type == static_cast<uint8_t>(FrameType::Peer) || type == static_cast<uint8_t>(FrameType::Key)
        || type == static_cast<uint8_t>(FrameType::Via)) {
        logDebug(std::string("[p2p] ") + frameTypeName(type) + " on a direct tunnel dropped");
        return;
    }
    // Copied under the mutex and called after its release, so the callback may take peersMutex_
    // itself without deadlock.
    DirectFrameCallback callback;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        callback = onTunnelFrame_;
    }
    if (callback)
        callback(tunnel, type, sid, payload, length);
}

// Builds the loopback pair, starts a Tunnel on one end, publishes both to the peer under its mutex
// and then starts the pump and keepalive threads. A pump that has ended blocks a restart until
// reapPeers has joined it and cleared pumpExited, since assigning over a joinable std::thread
// would terminate the process.
void DirectPath::startDirectTunnel(const PeerPtr& peer)
{
    if (!running_.load() || peer->closing.load() || peer->pumpExited.load() || peer->pumpThread.joinable())
        return;
    Socket tunnelEnd = kInvalidSocket;
    Socket pipeEnd = kInvalidSocket;
    if (!makeLoopbackPair(tunnelEnd, pipeEnd)) {
        logError("[p2p] loopback pair failed");
        return;
    }
    auto tunnel = std::make_shared<Tunnel>(tunnelEnd);
    tunnel->setPeerIdentity(peer->id);
    std::weak_ptr<Tunnel> weak = tunnel;
    try {
        tunnel->start([this, weak](uint8_t type, uint32_t sid, const uint8_t* payload, uint16_t length) {
            tunnelFrame(weak, type, sid, payload, length);
        });
    } catch (const std::system_error& e) {
        logError(std::string("[p2p] cannot start direct tunnel: ") + e.what());
        tunnel->close();
        tunnel->joinThreads();
        closeSocket(pipeEnd);
        return;
    }
    {
        std::unique_lock<std::mutex> lock(peer->mutex);
        // Checked again because the peer could start closing, or get a pipe, while the pair and
        // the tunnel were built without the lock. The mutex is let go before joinThreads, so a
        // tunnel thread waiting for it can still finish.
        if (peer->closing.load() || peer->pipeUp || !running_.load()) {
            lock.unlock();
            tunnel->close();
            tunnel->joinThreads();
            closeSocket(pipeEnd);
            return;
        }
        resetTransport(peer->tx);
        peer->triedOtherFamily = false;
        peer->pipe = pipeEnd;
        peer->tunnel = tunnel;
        peer->pipeUp = true;
        // Starts the silence clock afresh; with an old value the first pump pass could already
        // report silence.
        peer->lastRecv = steadyNowNs();
    }
    try {
        peer->pumpThread = std::thread([this, peer] { pumpThreadMain(peer); });
        peer->keepaliveThread = std::thread([this, peer] { keepaliveLoop(peer); });
    } catch (const std::exception& e) {
        logError(std::string("[p2p] cannot start pipe: ") + e.what());
        tunnel->close();
    }
    std::string address;
    {
        std::lock_guard<std::mutex> lock(peer->mutex);
        address = peer->pathAddressText();
    }
    logInfo("[p2p] direct path up " + address);
}

void DirectPath::pumpThreadMain(const PeerPtr& peer)
{
    installTerminateHandler();
    try {
        pathDown(peer, pumpLoop(peer));
    } catch (const std::exception& e) {
        logError(std::string("[p2p] pump: ") + e.what());
        // The path-down steps still run, so the keepalive and the tunnel end.
        pathDown(peer, "pump failed");
    } catch (...) {
        logError("[p2p] pump failed");
        pathDown(peer, "pump failed");
    }
    // Stored last, after pathDown, because reapPeers takes it as the sign that the thread can be
    // joined.
    peer->pumpExited.store(true);
}

// Runs passes until the path ends and returns the reason, whose exact text matters because
// pathDown compares it. A pass snapshots the peer, flushes received data, checks for a dead path,
// sends acknowledgements and chosen segments, then waits. Peer state is touched in short locked
// blocks, and sendDatagram is called outside them.
std::string DirectPath::pumpLoop(const PeerPtr& peer)
{
    TimerHold timer;
    Peer& p = *peer;
    uint8_t buffer[kPipeChunk];
    // A pipe that broke because an epoch change already took the path down is "closed".
    const auto broken = [&p]() -> std::string {
        std::lock_guard<std::mutex> lock(p.mutex);
        return p.pipeUp ? "pipe closed" : "closed";
    };
    for (;;) {
        if (!running_.load() || p.closing.load())
            return "closed";
        if (failPumpPass.exchange(false))
            throw std::runtime_error("injected pump failure");
        const DirectTimings timings = directTimings();
        Socket pipe = kInvalidSocket;
        bool pipeUp = false;
        int64_t lastRecv = 0;
        uint32_t inflight = 0;
        bool idle = false;
        int64_t timerWait = 0;
        int64_t now = steadyNowNs();
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            pipe = p.pipe;
            pipeUp = p.pipeUp;
            lastRecv = p.lastRecv;
            inflight = bytesInFlight(p.tx);
            idle = transportIdle(p.tx, now) && !p.tx.ackPending && !p.tx.windowLow;
            // Milliseconds until a retransmission or acknowledgement is due. With rto 500 and a
            // segment sent 480 ms ago it becomes 20; a segment never sent or no longer in flight
            // makes it 0. Overdue work can turn it negative, which the clamp before select raises
            // to 1.
            timerWait = p.tx.rto;
            for (const Segment& s : p.tx.retransmitQueue) {
                if (s.sacked)
                    continue;
                if (s.sendCount == 0 || !s.inFlight) {
                    timerWait = 0;
                    break;
                }
                timerWait = std::min<int64_t>(timerWait, p.tx.rto - (now - s.sendTime) / 1000000);
            }
            if (p.tx.ackPending)
                timerWait = std::min<int64_t>(timerWait, (p.tx.ackDeadline - now) / 1000000);
        }
        if (pipe == kInvalidSocket || !pipeUp)
            return "closed";
        if (!flushReceived(p))
            return broken();
        AckToSend update;
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            update = takeWindowUpdate(p.tx, p.pipeUp, p.epoch);
        }
        if (update.present)
            sendDatagram(p, kKindAck, update.value, update.epoch, update.body, update.length, 0);

        now = steadyNowNs();
        const int64_t elapsed = (now - lastRecv) / 1000000;
        // Silence ends the path with or without data in flight; the shorter test for a stall
        // counts only while sent bytes await acknowledgement.
        if (elapsed > timings.silenceMs || (inflight > 0 && elapsed > timings.stallMs)) {
            bool switched = false;
            bool toV6 = false;
            {
                std::lock_guard<std::mutex> lock(p.mutex);
                const bool otherKnown = p.useV6 ? p.haveV4 : p.haveV6;
                // Data in flight gets one try over the other address family before the path is
                // given up. lastRecv restarts so that family gets the full time limit, and
                // clearing inFlight makes the next pass treat unacknowledged segments as due
                // instead of waiting out their rto.
                if (inflight > 0 && otherKnown && !p.triedOtherFamily) {
                    p.useV6 = !p.useV6;
                    p.triedOtherFamily = true;
                    p.lastRecv = now;
                    for (Segment& s : p.tx.retransmitQueue)
                        s.inFlight = false;
                    switched = true;
                    toV6 = p.useV6;
                }
            }
            if (switched) {
                logInfo(std::string("[p2p] stall, trying ") + (toV6 ? "ipv6" : "ipv4"));
                continue;
            }
            return elapsed > timings.silenceMs ? "silence" : "stalled";
        }

        AckToSend delayed;
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            delayed = takeDelayedAck(p.tx, steadyNowNs());
        }
        if (delayed.present)
            sendDatagram(p, kKindAck, delayed.value, delayed.epoch, delayed.body, delayed.length, 0);

        bool busy = false;
        uint32_t epoch = 0;
        uint32_t inflightAfter = 0;
        size_t queued = 0;
        uint32_t cwnd = 0;
        std::vector<ChosenSegment> chosen;
        {
            // The epoch is taken together with the segments, and chosen holds its own copies of
            // the bytes, so an acknowledgement that shrinks the queue during the sends below
            // cannot invalidate them.
            std::lock_guard<std::mutex> lock(p.mutex);
            epoch = p.epoch;
            segmentSendBuffer(p.tx);
            chosen = pickSegments(p.tx, steadyNowNs(), busy);
            inflightAfter = bytesInFlight(p.tx);
            queued = p.tx.sendBuffer.size();
            cwnd = p.tx.cwnd;
        }
        for (const ChosenSegment& segment : chosen) {
            sendDatagram(p, kKindData, segment.offset, epoch, segment.data.data(),
                         static_cast<uint16_t>(segment.data.size()), segment.offsetHigh);
        }

        // A pass ends in one of three ways. When busy, it reads what fits and sleeps on the
        // condition variable; with window room it blocks in select on the pipe; with a full window
        // it sleeps without reading, leaving the bytes in the pipe.
        if (busy) {
            if (!drainPipe(p, pipe, buffer))
                return broken();
        } else if (inflightAfter < cwnd && inflightAfter + queued < cwnd) {
            // Waits up to 50 ms follow the nearest deadline; longer ones become 50, or 1000 when
            // idle. So 20 stays 20, while an rto of 500 gives 50 on an active path.
            int64_t wait = std::max<int64_t>(1, timerWait);
            if (wait > kActiveWaitMs)
                wait = idle ? kIdleWaitMs : kActiveWaitMs;
            if (idle) {
                std::lock_guard<std::mutex> lock(p.mutex);
                // Tells other holders of the mutex that the pump sits in a long select, which a
                // notify on cond cannot interrupt.
                p.tx.pumpIdleWait = true;
            }
            const int ready = selectSocket(pipe, true, false, static_cast<int>(wait));
            if (idle) {
                std::lock_guard<std::mutex> lock(p.mutex);
                p.tx.pumpIdleWait = false;
            }
            if (ready < 0)
                return broken();
            if (ready == 0)
                continue;
            const ssize_t got = ::recv(pipe, buffer, kPipeChunk, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (got <= 0)
                return broken();
            {
                std::lock_guard<std::mutex> lock(p.mutex);
                p.tx.sendBuffer.insert(p.tx.sendBuffer.end(), buffer, buffer + got);
            }
            if (!drainPipe(p, pipe, buffer))
                return broken();
            continue;
        }

        std::unique_lock<std::mutex> lock(p.mutex);
        // wait_for runs the wake test with the mutex held, as the transport functions require, and
        // after a spurious wake sleeps on until sleep.ms is over.
        const PumpWait sleep = pumpWaitMs(p.tx, busy, steadyNowNs());
        const auto stopping = [&] { return !running_.load() || p.closing.load(); };
        p.cond.wait_for(lock, std::chrono::milliseconds(sleep.ms),
                        [&] { return pumpShouldWake(p.tx, sleep.gated, stopping(), steadyNowNs()); });
    }
}

// Runs on the pump thread once pumpLoop has ended. A lost path, meaning silence or stall, moves to
// a new epoch; a stall also makes activeTunnel return null until the suppression time has passed.
// peer->tunnel stays set afterwards, so readers must test pipeUp as well.
void DirectPath::pathDown(const PeerPtr& peer, const std::string& reason)
{
    const bool lost = reason == "silence" || reason == "stalled";
    if (reason == "stalled") {
        std::lock_guard<std::mutex> lock(peersMutex_);
        directSuppressedUntil_ = steadyNowNs() + msToNs(directTimings().suppressMs);
    }
    std::shared_ptr<Tunnel> tunnel;
    std::string address;
    {
        std::lock_guard<std::mutex> lock(peer->mutex);
        if (lost)
            ++peer->epoch;
        address = peer->pathAddressText();
        resetTransport(peer->tx);
        peer->triedOtherFamily = false;
        peer->pipeUp = false;
        tunnel = peer->tunnel;
        // closing lets reapPeers erase the peer, while restartWanted marks it for another start.
        // Neither is set when everything is stopping or the peer is already closing.
        if (running_.load() && !peer->closing.load()) {
            if (lost && !(tunnel && tunnel->rxFrames() > 0))
                peer->closing.store(true); // a path that never carried a frame is abandoned
            else
                peer->restartWanted = true;
        }
    }
    if (tunnel) {
        DirectClosedCallback closed;
        {
            std::lock_guard<std::mutex> lock(peersMutex_);
            closed = onTunnelClosed_;
        }
        // Called before tunnel->close and with no mutex held, so the callback can take peersMutex_
        // or the peer mutex itself.
        if (closed)
            closed(tunnel);
        tunnel->close();
    }
    peer->closePipe();
    if (running_.load() && reason != "closed")
        logInfo("[p2p] direct path down (" + reason + ") " + address);
}

// Sends a ping, then sleeps in slices and picks the interval anew after each, so a first received
// frame lengthens a running 200 ms wait. The interval is tested between slices, which means a ping
// can come up to one slice late and closing is noticed after at most about 500 ms of sleep.
void DirectPath::keepaliveLoop(const PeerPtr& peer)
{
    installTerminateHandler();
    try {
        while (!peer->closing.load()) {
            std::shared_ptr<Tunnel> tunnel;
            {
                std::lock_guard<std::mutex> lock(peer->mutex);
                tunnel = peer->tunnel;
            }
            if (!tunnel || tunnel->closed())
                return;
            if (!tunnel->sendFrame(FrameType::Ping, 0))
                return;
            const int64_t sentAt = steadyNowNs();
            for (;;) {
                if (peer->closing.load() || tunnel->closed())
                    return;
                bool idle = false;
                {
                    std::lock_guard<std::mutex> lock(peer->mutex);
                    idle = transportIdle(peer->tx, steadyNowNs());
                }
                const int interval = tunnel->rxFrames() == 0 ? kPingFirstMs : (idle ? kPingIdleMs : kPingBusyMs);
                if (steadyNowNs() - sentAt >= msToNs(interval))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(idle ? kPingIdleSliceMs : kPingSliceMs));
            }
        }
    } catch (const std::exception& e) {
        logError(std::string("[p2p] keepalive: ") + e.what());
    }
}

// Joins the threads of finished peers and erases those marked closing. The others stay in the map
// with pumpExited cleared, which lets startDirectTunnel accept them again. The joins run without
// peersMutex_, because a keepalive thread may first have to finish its sleep.
void DirectPath::reapPeers()
{
    std::vector<PeerPtr> finished;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        for (const auto& entry : peers_) {
            const PeerPtr& peer = entry.second;
            if (peer->pumpExited.load() || (peer->closing.load() && !peer->pumpThread.joinable()))
                finished.push_back(peer);
        }
    }
    std::vector<std::string> removed;
    for (const PeerPtr& peer : finished) {
        if (peer->pumpThread.get_id() == std::this_thread::get_id()
            || peer->keepaliveThread.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        joinPeer(peer);
        if (peer->closing.load())
            removed.push_back(peer->peerKey);
        else
            peer->pumpExited.store(false);
    }
    if (removed.empty())
        return;
    std::lock_guard<std::mutex> lock(peersMutex_);
    // finished still holds these peers and is destroyed after the lock, so a Peer whose last
    // reference it has is destroyed with peersMutex_ already released.
    for (const std::string& key : removed)
        peers_.erase(key);
}

// Returns the first peer's tunnel that has received a frame and heard from the other side within
// the limit. Data 10 s ago selects liveBusyMs as that limit, data 40 s ago or never selects
// liveIdleMs.
std::shared_ptr<Tunnel> DirectPath::activeTunnel()
{
    const DirectTimings timings = directTimings();
    const int64_t now = steadyNowNs();
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        if (now < directSuppressedUntil_)
            return nullptr;
    }
    for (const PeerPtr& peer : peersSnapshot()) {
        std::lock_guard<std::mutex> lock(peer->mutex);
        if (peer->closing.load() || !peer->pathChosen || !peer->pipeUp || !peer->tunnel || peer->tunnel->closed()
            || peer->tunnel->rxFrames() == 0)
            continue;
        const bool recentData = peer->tx.lastDataTime != 0 && now - peer->tx.lastDataTime <= msToNs(30000);
        const int64_t limit = recentData ? timings.liveBusyMs : timings.liveIdleMs;
        if ((now - peer->lastRecv) / 1000000 <= limit)
            return peer->tunnel;
    }
    return nullptr;
}

// Describes the first live peer only, and is empty when there is none. queued counts segments
// never sent, sent those sent at least once and still in the queue; bytes in sendBuffer appear in
// neither.
std::string DirectPath::transportStats()
{
    for (const PeerPtr& peer : peersSnapshot()) {
        std::lock_guard<std::mutex> lock(peer->mutex);
        if (peer->closing.load() || !peer->pipeUp || !peer->tunnel || peer->tunnel->closed())
            continue;
        uint64_t queued = 0;
        uint64_t sent = 0;
        for (const Segment& s : peer->tx.retransmitQueue)
            (s.sendCount > 0 ? sent : queued) += s.data.size();
        const Transport& t = peer->tx;
        return " cwnd=" + std::to_string(t.cwnd) + " srtt=" + std::to_string(t.srtt) + " base="
            + std::to_string(t.minRtt) + " pace=" + std::to_string(pacingPeriodMs(t)) + " rate="
            + std::to_string(t.pacingRate / 1024) + " sent=" + std::to_string(sent) + " queued=" + std::to_string(queued);
    }
    return std::string();
}

// Weaker than activeTunnel: a pipe counts even before its first received frame and during
// suppression.
bool DirectPath::anyPipeUp()
{
    for (const PeerPtr& peer : peersSnapshot()) {
        std::lock_guard<std::mutex> lock(peer->mutex);
        if (!peer->closing.load() && peer->pipeUp)
            return true;
    }
    return false;
}

} // namespace portix
