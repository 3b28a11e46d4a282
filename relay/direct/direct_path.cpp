#include "relay/direct/direct_path.h"

#include "relay/direct/router.h"
#include "relay/direct/wire.h"
#include "relay/tunnel/client_config.h"
#include "relay/tunnel/client_log.h"
#include "relay/tunnel/tunnel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <sys/time.h>
#include <unistd.h>

namespace portix {
namespace {

constexpr int kReceiveBufferSize = 2048;
constexpr int kSocketBufferBytes = 1048576;
constexpr int kReceiveTimeoutMs = 200;
constexpr int kPunchPassMs = 50;
constexpr int64_t kPunchEveryNs = 2000LL * 1000000;
constexpr int64_t kLanRecheckNs = 30000LL * 1000000;
constexpr size_t kMaxPeers = 32;
constexpr int kHoleDownMs = 300;
constexpr int kHoleBusyMs = 1000;
constexpr int kHoleIdleMs = 2000;
constexpr int kProbesPerPass = 8;
constexpr int kSprayWindow = 64;

std::mutex& timingsMutex = *new std::mutex;
DirectTimings& timingsSlot = *new DirectTimings;

std::atomic<int> failingThreadStart{-1};

// Starts a thread of the path; a test may make one of them fail as a real one could.
std::thread startThread(int index, std::function<void()> body)
{
    if (failingThreadStart.load() == index) {
        failingThreadStart.store(-1);
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
}

std::mutex& punchKeyMutex = *new std::mutex;
std::string& punchKeySlot = *new std::string;

int64_t msToNs(int64_t ms) { return ms * 1000000; }

bool sameAddress(const in_addr& a, const in_addr& b) { return a.s_addr == b.s_addr; }
bool sameAddress(const in6_addr& a, const in6_addr& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The source belongs to the peer: its advertised IPv6 address, or its advertised or
// LAN IPv4 address (ports are not compared).
bool sourceBelongs(const DirectPath::Peer& peer, bool v6, const sockaddr_storage& source)
{
    if (v6) {
        const auto& from = reinterpret_cast<const sockaddr_in6&>(source);
        return peer.haveAdvertisedV6 && sameAddress(from.sin6_addr, peer.advertisedV6.sin6_addr);
    }
    const auto& from = reinterpret_cast<const sockaddr_in&>(source);
    if (peer.haveAdvertisedV4 && peer.advertisedV4.sin_addr.s_addr != 0
        && sameAddress(from.sin_addr, peer.advertisedV4.sin_addr))
        return true;
    return peer.haveLanV4 && peer.lanV4.sin_addr.s_addr != 0 && sameAddress(from.sin_addr, peer.lanV4.sin_addr);
}

// A learned LAN path is never replaced by another address.
void learnV4(DirectPath::Peer& peer, const sockaddr_in& from, bool& changed)
{
    if (!peer.learnedV4) {
        peer.addrV4 = from;
        peer.haveV4 = peer.learnedV4 = true;
        changed = true;
        return;
    }
    if (peer.haveLanV4 && peer.lanV4.sin_addr.s_addr != 0 && sameAddress(peer.addrV4.sin_addr, peer.lanV4.sin_addr)
        && !sameAddress(from.sin_addr, peer.lanV4.sin_addr)) {
        changed = false;
        return;
    }
    changed = !sameAddress(from.sin_addr, peer.addrV4.sin_addr) || from.sin_port != peer.addrV4.sin_port;
    peer.addrV4 = from;
    peer.haveV4 = true;
}

Socket openUdp(bool v6)
{
    const Socket fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return kInvalidSocket;
    int rc = -1;
    if (v6) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_addr = in6addr_any;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    } else {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    if (rc != 0) {
        closeSocket(fd);
        return kInvalidSocket;
    }
    timeval timeout{0, kReceiveTimeoutMs * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const int size = kSocketBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
}

std::string threadErrorText(const std::exception& e) { return e.what(); }

} // namespace

DirectTimings directTimings()
{
    std::lock_guard<std::mutex> lock(timingsMutex);
    return timingsSlot;
}

namespace detail {
void setDirectTimingsForTests(const DirectTimings& timings)
{
    std::lock_guard<std::mutex> lock(timingsMutex);
    timingsSlot = timings;
}
void failThreadStartForTests(int which) { failingThreadStart.store(which); }
} // namespace detail

void DirectPath::Peer::closePipe()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (pipe != kInvalidSocket) {
        closeSocket(pipe);
        pipe = kInvalidSocket;
    }
}

std::string DirectPath::Peer::pathAddressText() const
{
    return useV6 || (!haveV4 && haveV6) ? formatAddr6(addrV6) : formatAddr4(addrV4);
}

DirectPath::DirectPath() = default;

DirectPath::~DirectPath() { stop(); }

bool DirectPath::start(const std::string& host, int port, const std::string& punchText, DirectFrameCallback onFrame,
                       DirectClosedCallback onClosed)
{
    std::lock_guard<std::mutex> startLock(startMutex_);
    if (running_.load())
        return true;
    if (host.empty() || port <= 0)
        return false;
    if (!cryptoSelfTest()) {
        logError("[p2p] crypto self-test failed, direct path disabled");
        return false;
    }
    const Socket s4 = openUdp(false);
    if (s4 == kInvalidSocket)
        return false;
    const Socket s6 = openUdp(true);
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        sock4_ = s4;
        sock6_ = s6;
    }
    serverHost_ = host;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        relayPort_ = port;
        sockaddr_in6 parsed{};
        if (!rendezvous6Text_.empty() && parseAddr6(rendezvous6Text_, port, parsed)) {
            rendezvous6_ = parsed;
            haveRendezvous6_ = true;
        }
        punchText_ = punchText;
        onTunnelFrame_ = std::move(onFrame);
        onTunnelClosed_ = std::move(onClosed);
    }
    lastPunch_ = 0;
    lastLanCheck_ = 0;
    lanPart_.clear();
    running_.store(true);
    try {
        recv4Thread_ = startThread(0, [this] { recvLoop(false); });
        if (s6 != kInvalidSocket)
            recv6Thread_ = startThread(1, [this] { recvLoop(true); });
        punchThread_ = startThread(2, [this] { punchLoop(); });
    } catch (const std::exception& e) {
        // Nothing half-started is left for the next start to trip over.
        logError("[p2p] cannot start punch threads: " + threadErrorText(e));
        running_.store(false);
        joinThreadsAndCloseSockets();
        return false;
    }
    logInfo("[p2p] punching " + host + ":" + std::to_string(port) + (s6 != kInvalidSocket ? " ipv6=on" : " ipv6=off"));
    return true;
}

// Closing a socket does not wake a blocked receive here; the threads see the flag within
// their 200 ms receive timeout, and the sockets close once nobody reads them.
void DirectPath::joinThreadsAndCloseSockets()
{
    for (std::thread* t : {&punchThread_, &recv4Thread_, &recv6Thread_}) {
        if (t->joinable())
            t->join();
    }
    std::lock_guard<std::mutex> lock(socketMutex_);
    closeSocket(sock4_);
    closeSocket(sock6_);
    sock4_ = sock6_ = kInvalidSocket;
}

void DirectPath::stop()
{
    std::lock_guard<std::mutex> startLock(startMutex_);
    running_.store(false);
    joinThreadsAndCloseSockets();
    std::vector<PeerPtr> all;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        for (auto& entry : peers_) {
            entry.second->closing.store(true);
            all.push_back(entry.second);
        }
        peers_.clear();
    }
    for (const PeerPtr& peer : all) {
        std::shared_ptr<Tunnel> tunnel;
        {
            std::lock_guard<std::mutex> lock(peer->mutex);
            tunnel = peer->tunnel;
        }
        if (tunnel)
            tunnel->close();
        {
            // The pump may be waiting on the pipe: wake it now, close the handle once it
            // has been joined, so the number is never reused under it.
            std::lock_guard<std::mutex> lock(peer->mutex);
            if (peer->pipe != kInvalidSocket)
                ::shutdown(peer->pipe, SHUT_RDWR);
        }
        peer->cond.notify_all();
    }
    for (const PeerPtr& peer : all) {
        joinPeer(peer);
        peer->closePipe();
    }
    std::lock_guard<std::mutex> lock(peersMutex_);
    onTunnelFrame_ = nullptr;
    onTunnelClosed_ = nullptr;
}

void DirectPath::joinPeer(const PeerPtr& peer)
{
    const std::thread::id self = std::this_thread::get_id();
    if (peer->pumpThread.joinable() && peer->pumpThread.get_id() != self)
        peer->pumpThread.join();
    if (peer->keepaliveThread.joinable() && peer->keepaliveThread.get_id() != self)
        peer->keepaliveThread.join();
    std::shared_ptr<Tunnel> tunnel;
    {
        std::lock_guard<std::mutex> lock(peer->mutex);
        tunnel = std::move(peer->tunnel);
    }
    if (tunnel)
        tunnel->joinThreads();
}

void DirectPath::setRendezvous6(const std::string& text)
{
    std::lock_guard<std::mutex> lock(peersMutex_);
    rendezvous6Text_ = text;
    sockaddr_in6 parsed{};
    if (relayPort_ > 0 && parseAddr6(text, relayPort_, parsed)) {
        rendezvous6_ = parsed;
        haveRendezvous6_ = true;
    }
}

void DirectPath::setPunchText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(peersMutex_);
    punchText_ = text;
}

void DirectPath::setPathCallback(PathCallback callback)
{
    std::lock_guard<std::mutex> lock(peersMutex_);
    onPathEvent_ = std::move(callback);
}

uint16_t DirectPath::localUdpPort() const
{
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (sock4_ == kInvalidSocket)
        return 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(sock4_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

DirectPath::PeerPtr DirectPath::findPeerById(uint64_t id)
{
    std::lock_guard<std::mutex> lock(peersMutex_);
    for (const auto& entry : peers_) {
        if (entry.second->id == id)
            return entry.second;
    }
    return nullptr;
}

std::vector<DirectPath::PeerPtr> DirectPath::peersSnapshot()
{
    std::lock_guard<std::mutex> lock(peersMutex_);
    std::vector<PeerPtr> all;
    for (const auto& entry : peers_)
        all.push_back(entry.second);
    return all;
}

void DirectPath::notifyPathCallback(bool learned, const sockaddr_in& address)
{
    PathCallback callback;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        callback = onPathEvent_;
    }
    if (callback)
        callback(learned, address);
}

bool DirectPath::sendTo4(const sockaddr_in& to, const void* data, int length)
{
    return sendOn(sock4_, reinterpret_cast<const sockaddr*>(&to), sizeof to, data, length);
}

bool DirectPath::sendTo6(const sockaddr_in6& to, const void* data, int length)
{
    return sendOn(sock6_, reinterpret_cast<const sockaddr*>(&to), sizeof to, data, length);
}

bool DirectPath::sendOn(const Socket& sock, const sockaddr* to, socklen_t toLength, const void* data, int length)
{
    if (length <= 0 || !running_.load())
        return false;
    // The socket is read under the lock: stop() may close and reset it.
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (sock == kInvalidSocket)
        return false;
    return ::sendto(sock, data, static_cast<size_t>(length), MSG_NOSIGNAL, to, toLength) == length;
}

bool DirectPath::currentHole(Peer& peer, std::string* text)
{
    std::lock_guard<std::mutex> lock(peer.mutex);
    if (peer.closing.load())
        return false;
    *text = holeText(peer.id, peer.epoch, holeMac(peer.macKey.data(), peer.id, peer.epoch, kLetterSelf));
    return true;
}

void DirectPath::sendHole(Peer& peer, const sockaddr_in& to)
{
    std::string text;
    if (currentHole(peer, &text))
        sendTo4(to, text.data(), static_cast<int>(text.size()));
}

void DirectPath::sendHole(Peer& peer, const sockaddr_in6& to)
{
    std::string text;
    if (currentHole(peer, &text))
        sendTo6(to, text.data(), static_cast<int>(text.size()));
}

// ---- receiving -------------------------------------------------------------------------

void DirectPath::recvLoop(bool v6)
{
    installTerminateHandler();
    try {
        uint8_t buffer[kReceiveBufferSize];
        while (running_.load()) {
            Socket socket = kInvalidSocket;
            {
                std::lock_guard<std::mutex> lock(socketMutex_);
                socket = v6 ? sock6_ : sock4_;
            }
            if (socket == kInvalidSocket)
                return;
            sockaddr_storage source{};
            socklen_t sourceLength = sizeof source;
            // MSG_TRUNC reports the whole length, so an oversize datagram is seen and dropped.
            const ssize_t got = ::recvfrom(socket, buffer, sizeof buffer, MSG_TRUNC,
                                           reinterpret_cast<sockaddr*>(&source), &sourceLength);
            if (got <= 0 || got > kReceiveBufferSize)
                continue;
            handleDatagram(v6, source, buffer, static_cast<size_t>(got));
        }
    } catch (const std::exception& e) {
        logError(std::string(v6 ? "[p2p] recv6: " : "[p2p] recv: ") + e.what());
    } catch (...) {
        logError(v6 ? "[p2p] recv6 failed" : "[p2p] recv failed");
    }
}

void DirectPath::handleDatagram(bool v6, const sockaddr_storage& source, const uint8_t* data, size_t size)
{
    if (size < 5)
        return;
    if (!v6 && isProbeText(data, size)) {
        answerProbe(reinterpret_cast<const sockaddr_in&>(source));
        return;
    }
    if (std::memcmp(data, "HOLE ", 5) == 0) {
        holeCheck(v6, source, data, size);
        return;
    }
    if (size >= kDatagramHeaderSize && std::memcmp(data, "P2P2", 4) == 0)
        receiveDatagram(v6, source, data, size);
}

void DirectPath::holeCheck(bool v6, const sockaddr_storage& source, const uint8_t* data, size_t size)
{
    HoleFields fields;
    if (!parseHoleText(data, size, fields))
        return;
    const PeerPtr peer = findPeerById(fields.peerId);
    if (!peer || peer->closing.load())
        return;
    bool changed = false;
    bool firstLearn = false;
    sockaddr_in advertised{};
    {
        std::lock_guard<std::mutex> lock(peer->mutex);
        if (!sourceBelongs(*peer, v6, source))
            return;
        if (peer->pathChosen && v6 != peer->useV6)
            return;
        const Tag16 expected = holeMac(peer->macKey.data(), peer->id, fields.epoch, kLetterPeer);
        if (!tagsEqual(expected.data(), fields.mac.data()))
            return;
        if (fields.epoch < peer->epoch)
            return;
        if (fields.epoch > peer->epoch) {
            peer->epoch = fields.epoch;
            resetTransport(peer->tx);
            peer->triedOtherFamily = false;
            peer->pipeUp = false;
            if (peer->tunnel)
                peer->tunnel->close();
        }
        firstLearn = !peer->learnedV4 && !peer->learnedV6;
        if (v6) {
            const auto& from = reinterpret_cast<const sockaddr_in6&>(source);
            changed = !peer->learnedV6 || !sameAddress(from.sin6_addr, peer->addrV6.sin6_addr)
                || from.sin6_port != peer->addrV6.sin6_port;
            peer->addrV6 = from;
            peer->haveV6 = peer->learnedV6 = true;
        } else {
            learnV4(*peer, reinterpret_cast<const sockaddr_in&>(source), changed);
        }
        peer->lastRecv = steadyNowNs();
        if (!peer->pipeUp && !peer->closing.load())
            peer->restartWanted = true;
        advertised = peer->advertisedV4;
    }
    peer->cond.notify_all();
    if (changed) {
        logInfo("[p2p] learned "
                + (v6 ? formatAddr6(reinterpret_cast<const sockaddr_in6&>(source))
                      : formatAddr4(reinterpret_cast<const sockaddr_in&>(source))));
    }
    if (firstLearn)
        notifyPathCallback(true, advertised);
}

void DirectPath::answerProbe(const sockaddr_in& source)
{
    PeerPtr match;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        for (const auto& entry : peers_) {
            const PeerPtr& peer = entry.second;
            std::lock_guard<std::mutex> peerLock(peer->mutex);
            if (!peer->closing.load() && peer->haveAdvertisedV4 && peer->advertisedV4.sin_addr.s_addr != 0
                && sameAddress(peer->advertisedV4.sin_addr, source.sin_addr)) {
                match = peer;
                break;
            }
        }
    }
    if (match)
        sendHole(*match, source);
}

void DirectPath::sendDatagram(Peer& peer, uint8_t kind, uint32_t value, uint32_t epoch, const uint8_t* payload,
                              uint16_t length, uint16_t offsetHigh)
{
    if (length > kMaxDatagramPayload)
        return;
    bool to4 = false;
    bool to6 = false;
    uint64_t sequence = 0;
    uint64_t id = 0;
    sockaddr_in addr4{};
    sockaddr_in6 addr6{};
    {
        std::lock_guard<std::mutex> lock(peer.mutex);
        if (!peer.pathChosen && peer.haveV4 && peer.haveV6) {
            to4 = to6 = true;
        } else if (peer.useV6 || (peer.haveV6 && !peer.haveV4)) {
            to6 = peer.haveV6;
        } else {
            to4 = peer.haveV4;
        }
        if (!to4 && !to6)
            return;
        sequence = peer.sendSeq++;
        id = peer.id;
        addr4 = peer.addrV4;
        addr6 = peer.addrV6;
    }
    uint8_t datagram[kMaxDatagramSize];
    const size_t size =
        sealDatagram(peer.aeadKey, kLetterSelf, kind, value, id, epoch, sequence, payload, length, offsetHigh, datagram);
    if (size == 0)
        return;
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (!running_.load())
        return;
    if (to4 && sock4_ != kInvalidSocket)
        ::sendto(sock4_, datagram, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr4), sizeof addr4);
    if (to6 && sock6_ != kInvalidSocket)
        ::sendto(sock6_, datagram, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr6), sizeof addr6);
}

void DirectPath::receiveDatagram(bool v6, const sockaddr_storage& source, const uint8_t* data, size_t size)
{
    DatagramHeader header;
    if (!parseDatagramHeader(data, size, header))
        return;
    const PeerPtr peer = findPeerById(header.peerId);
    if (!peer || peer->closing.load())
        return;
    uint16_t high = 0;
    {
        std::lock_guard<std::mutex> lock(peer->mutex);
        if (!sourceBelongs(*peer, v6, source))
            return;
        if (peer->pathChosen && v6 != peer->useV6)
            return;
        if (header.kind == kKindData)
            high = inferOffsetHigh(peer->tx, header.value);
    }
    uint8_t plain[kMaxDatagramPayload];
    if (!openDatagram(peer->aeadKey, kLetterPeer, data, header, high, plain))
        return;
    AckToSend ack;
    {
        std::lock_guard<std::mutex> lock(peer->mutex);
        if (header.epoch != peer->epoch || !peer->pipeUp || !sourceBelongs(*peer, v6, source))
            return;
        if (!peer->pathChosen) {
            peer->useV6 = v6;
            peer->pathChosen = true;
        } else if (peer->useV6 != v6) {
            return;
        }
        bool changed = false;
        if (v6) {
            peer->addrV6 = reinterpret_cast<const sockaddr_in6&>(source);
            peer->haveV6 = peer->learnedV6 = true;
        } else {
            learnV4(*peer, reinterpret_cast<const sockaddr_in&>(source), changed);
        }
        const int64_t now = steadyNowNs();
        peer->lastRecv = now;
        const uint16_t n = static_cast<uint16_t>(header.payloadLength());
        if (header.kind == kKindAck)
            onAckDatagram(peer->tx, header.value, plain, n, now);
        else if (header.kind == kKindData && n > 0)
            ack = onDataDatagram(peer->tx, header.value, plain, n, peer->epoch, now);
    }
    peer->cond.notify_all();
    if (!flushReceived(*peer)) {
        std::shared_ptr<Tunnel> tunnel;
        {
            std::lock_guard<std::mutex> lock(peer->mutex);
            tunnel = peer->tunnel;
        }
        if (tunnel)
            tunnel->close();
        return;
    }
    if (ack.present)
        sendDatagram(*peer, kKindAck, ack.value, ack.epoch, ack.body, ack.length, 0);
}

bool DirectPath::flushReceived(Peer& peer)
{
    constexpr size_t kPipeChunk = 16384;
    constexpr size_t kCompactAt = 65535;
    std::lock_guard<std::mutex> lock(peer.mutex);
    Transport& t = peer.tx;
    bool ok = true;
    while (peer.pipe != kInvalidSocket && t.recvReadOffset < t.recvBuffer.size()) {
        const size_t n = std::min(kPipeChunk, t.recvBuffer.size() - t.recvReadOffset);
        const ssize_t sent = ::send(peer.pipe, t.recvBuffer.data() + t.recvReadOffset, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            t.recvReadOffset += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        ok = false;
        break;
    }
    if (t.recvReadOffset >= t.recvBuffer.size()) {
        t.recvBuffer.clear();
        t.recvReadOffset = 0;
    } else if (t.recvReadOffset > kCompactAt) {
        t.recvBuffer.erase(t.recvBuffer.begin(), t.recvBuffer.begin() + static_cast<std::ptrdiff_t>(t.recvReadOffset));
        t.recvReadOffset = 0;
    }
    return ok;
}

// ---- PEER frames -----------------------------------------------------------------------

void DirectPath::onPeer(const uint8_t* data, uint16_t length)
{
    if (!data || length == 0 || !running_.load())
        return;
    PeerFrame frame;
    if (!parsePeerFrame(data, length, frame))
        return;
    std::vector<std::shared_ptr<Tunnel>> toClose;
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        if (!running_.load())
            return;
        const int64_t now = steadyNowNs();
        auto found = peers_.find(frame.peerKey);
        if (found == peers_.end()) {
            if (peers_.size() >= kMaxPeers) {
                lines.push_back("E[p2p] too many direct peers, ignoring " + frame.ip);
            } else {
                if (!frame.instanceId.empty()) {
                    for (auto& entry : peers_) {
                        Peer& old = *entry.second;
                        std::lock_guard<std::mutex> peerLock(old.mutex);
                        if (old.instanceId != frame.instanceId || old.closing.load())
                            continue;
                        old.closing.store(true);
                        if (old.tunnel)
                            toClose.push_back(old.tunnel);
                        lines.push_back("I[p2p] peer replaced, closing " + old.pathAddressText());
                    }
                }
                auto peer = std::make_shared<Peer>();
                const PeerKeys keys = derivePeerKeys(frame.peerKey);
                peer->peerKey = frame.peerKey;
                peer->instanceId = frame.instanceId;
                peer->id = keys.id;
                peer->macKey = keys.macKey;
                peer->aeadKey = keys.aeadKey;
                std::random_device random;
                peer->sendSeq = (static_cast<uint64_t>(random()) << 32) | random();
                peer->probeDeadline = now + msToNs(directTimings().probeWindowMs);
                std::string line = "I[p2p] peer ";
                if (frame.v6) {
                    peer->addrV6 = peer->advertisedV6 = frame.addr6;
                    peer->haveV6 = peer->haveAdvertisedV6 = true;
                    line += formatAddr6(frame.addr6);
                } else {
                    peer->addrV4 = peer->advertisedV4 = frame.addr4;
                    peer->haveV4 = peer->haveAdvertisedV4 = true;
                    peer->lanV4 = frame.lan;
                    peer->haveLanV4 = frame.haveLan;
                    line += formatAddr4(frame.addr4);
                    if (frame.haveLan)
                        line += " lan " + formatAddr4(frame.lan);
                    line += " spraying nearby ports";
                }
                peers_.emplace(frame.peerKey, peer);
                lines.push_back(line);
            }
        } else if (!found->second->closing.load()) {
            Peer& peer = *found->second;
            std::lock_guard<std::mutex> peerLock(peer.mutex);
            if (frame.v6) {
                const sockaddr_in6& a = frame.addr6;
                if (peer.haveAdvertisedV6
                    && (!sameAddress(a.sin6_addr, peer.advertisedV6.sin6_addr) || a.sin6_port != peer.advertisedV6.sin6_port)) {
                    peer.learnedV6 = false;
                    if (peer.useV6)
                        peer.pathChosen = false;
                    lines.push_back("I[p2p] peer moved " + formatAddr6(a));
                }
                peer.advertisedV6 = a;
                peer.haveAdvertisedV6 = true;
                if (!peer.learnedV6) {
                    peer.addrV6 = a;
                    peer.haveV6 = true;
                }
            } else {
                const sockaddr_in& a = frame.addr4;
                if (peer.haveAdvertisedV4
                    && (!sameAddress(a.sin_addr, peer.advertisedV4.sin_addr) || a.sin_port != peer.advertisedV4.sin_port)) {
                    peer.learnedV4 = false;
                    if (!peer.useV6)
                        peer.pathChosen = false;
                    peer.sprayOffset = 0;
                    peer.probeClosed = false;
                    peer.probeDeadline = now + msToNs(directTimings().probeWindowMs);
                    lines.push_back("I[p2p] peer moved " + formatAddr4(a) + " spraying nearby ports");
                }
                peer.advertisedV4 = a;
                peer.haveAdvertisedV4 = true;
                if (!peer.learnedV4) {
                    peer.addrV4 = a;
                    peer.haveV4 = true;
                }
                const bool lanChanged = frame.haveLan
                    && (!peer.haveLanV4 || !sameAddress(frame.lan.sin_addr, peer.lanV4.sin_addr)
                        || frame.lan.sin_port != peer.lanV4.sin_port);
                peer.lanV4 = frame.haveLan ? frame.lan : sockaddr_in{};
                peer.haveLanV4 = frame.haveLan;
                if (lanChanged)
                    lines.push_back("I[p2p] peer lan " + formatAddr4(peer.lanV4));
            }
        }
    }
    for (const std::string& line : lines) {
        if (line[0] == 'E')
            logError(line.substr(1));
        else
            logInfo(line.substr(1));
    }
    for (const auto& tunnel : toClose)
        tunnel->close();
}

// ---- punching --------------------------------------------------------------------------

std::string DirectPath::lanPart(int64_t now)
{
    if (lastLanCheck_ != 0 && now - lastLanCheck_ < kLanRecheckNs)
        return lanPart_;
    lastLanCheck_ = now;
    lanPart_.clear();
    const uint16_t port = localUdpPort();
    in_addr server{};
    if (port == 0 || !resolveHost(serverHost_, &server))
        return lanPart_;
    const Socket probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return lanPart_;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr = server;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        remote.sin_port = htons(static_cast<uint16_t>(relayPort_));
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::connect(probe, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0
        && ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) == 0 && isPrivateIPv4(local.sin_addr)) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        lanPart_ = std::string(" lan=") + text + ":" + std::to_string(port);
    }
    closeSocket(probe);
    return lanPart_;
}

void DirectPath::punchOnce(int64_t now)
{
    if (lastPunch_ != 0 && now - lastPunch_ < kPunchEveryNs)
        return;
    lastPunch_ = now;
    const std::string lan = lanPart(now);
    std::string text;
    int port = 0;
    bool have6 = false;
    sockaddr_in6 rendezvous6{};
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        text = punchText_;
        port = relayPort_;
        have6 = haveRendezvous6_;
        rendezvous6 = rendezvous6_;
    }
    if (text.empty())
        return;
    text += lan;
    {
        std::lock_guard<std::mutex> lock(lastPunchMutex_);
        lastPunchSent_ = text;
    }
    in_addr server{};
    if (resolveHost(serverHost_, &server)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr = server;
        to.sin_port = htons(static_cast<uint16_t>(port));
        sendTo4(to, text.data(), static_cast<int>(text.size()));
    }
    if (have6)
        sendTo6(rendezvous6, text.data(), static_cast<int>(text.size()));
}

std::string DirectPath::lastPunchSent()
{
    std::lock_guard<std::mutex> lock(lastPunchMutex_);
    return lastPunchSent_;
}

void DirectPath::punchLoop()
{
    installTerminateHandler();
    try {
        while (running_.load()) {
            reapPeers();
            const int64_t now = steadyNowNs();
            punchOnce(now);
            for (const PeerPtr& peer : peersSnapshot()) {
                if (!peer->closing.load() && !peer->pumpExited.load())
                    punchPeer(peer, steadyNowNs());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kPunchPassMs));
        }
    } catch (const std::exception& e) {
        logError(std::string("[p2p] punch: ") + e.what());
    } catch (...) {
        logError("[p2p] punch failed");
    }
}

void DirectPath::punchPeer(const PeerPtr& peer, int64_t now)
{
    bool startTunnel = false;
    bool due = false;
    {
        std::lock_guard<std::mutex> lock(peer->mutex);
        if (!peer->haveV4 && !peer->haveV6)
            return;
        if (peer->restartWanted && !peer->pipeUp) {
            peer->restartWanted = false;
            startTunnel = true;
        }
        int interval = kHoleDownMs;
        if (peer->pipeUp)
            interval = transportIdle(peer->tx, now) ? kHoleIdleMs : kHoleBusyMs;
        due = peer->lastHoleSent == 0 || now - peer->lastHoleSent >= msToNs(interval);
    }
    if (startTunnel)
        startDirectTunnel(peer);
    if (due && !peer->closing.load()) {
        bool to4 = false, toLan = false, to6 = false;
        sockaddr_in addr4{}, lan{};
        sockaddr_in6 addr6{};
        {
            std::lock_guard<std::mutex> lock(peer->mutex);
            const bool v6Only = peer->pathChosen && peer->useV6;
            const bool v4Only = peer->pathChosen && !peer->useV6;
            to4 = peer->haveV4 && !v6Only;
            toLan = peer->haveLanV4 && !peer->learnedV4 && !v6Only;
            to6 = peer->haveV6 && !v4Only;
            if (to4 || toLan || to6)
                peer->lastHoleSent = now;
            addr4 = peer->addrV4;
            lan = peer->lanV4;
            addr6 = peer->addrV6;
        }
        if (to4)
            sendHole(*peer, addr4);
        if (toLan)
            sendHole(*peer, lan);
        if (to6)
            sendHole(*peer, addr6);
    }
    sprayProbes(peer, now);
}

void DirectPath::sprayProbes(const PeerPtr& peer, int64_t now)
{
    sockaddr_in advertised{};
    int start = 0;
    bool closeWindow = false;
    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(peer->mutex);
        if (peer->closing.load() || peer->learnedV4 || peer->pipeUp || !peer->haveAdvertisedV4)
            return;
        advertised = peer->advertisedV4;
        if (now < peer->probeDeadline) {
            start = peer->sprayOffset;
            peer->sprayOffset = (peer->sprayOffset + kProbesPerPass) % kSprayWindow;
        } else if (!peer->probeClosed) {
            peer->probeClosed = true;
            closeWindow = true;
            notify = !peer->learnedV6 && !peer->haveLanV4;
        } else {
            return;
        }
    }
    if (closeWindow) {
        logInfo("[p2p] probe window closed " + formatAddr4(advertised));
        if (notify)
            notifyPathCallback(false, advertised);
        return;
    }
    const int advertisedPort = ntohs(advertised.sin_port);
    for (int i = 0; i < kProbesPerPass; ++i) {
        const int port = sprayPort(advertisedPort, (start + i) % kSprayWindow);
        if (port == 0)
            continue;
        sockaddr_in to = advertised;
        to.sin_port = htons(static_cast<uint16_t>(port));
        sendTo4(to, "PROBE", 5);
    }
}

// ---- the process's direct path -----------------------------------------------------------

DirectPath& directPathInstance()
{
    // Threads of the path may outlive main's locals; the object lives for the process.
    static DirectPath* instance = new DirectPath;
    return *instance;
}

std::string punchMessage(const std::string& serial, const std::string& key)
{
    return "PUNCH role=client auth-sn=" + serial + (key.empty() ? std::string() : " key=" + key);
}

void buildPunchMessage()
{
    std::lock_guard<std::mutex> lock(punchKeyMutex);
    directPathInstance().setPunchText(punchMessage(appliedSettings().authSn, punchKeySlot));
}

void setPunchKey(std::string key)
{
    {
        std::lock_guard<std::mutex> lock(punchKeyMutex);
        punchKeySlot = std::move(key);
    }
    buildPunchMessage();
}

} // namespace portix
