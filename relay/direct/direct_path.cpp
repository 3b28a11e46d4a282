/*
 * Runs the life cycle of the UDP path: opens its sockets, starts the receive and punch threads,
 * and later takes them and the peers down. start() fills in the state those threads read, raises
 * running_ and then launches them; stop() lowers running_, joins them, and after that ends the
 * peers' tunnels, pipes and threads. HOLE, PROBE and PUNCH texts leave through sendOn(), which
 * reads the socket under socketMutex_. The free functions at the end serve one process-wide path
 * and rebuild its punch text from the applied serial and the stored key, so a key set before the
 * start is not lost.
 */
#include "relay/direct/direct_path.h"

#include "relay/direct/router.h"
#include "relay/direct/wire.h"
#include "relay/tunnel/client_config.h"
#include "relay/tunnel/client_log.h"
#include "relay/tunnel/tunnel.h"

#include <arpa/inet.h>
#include <cstring>
#include <system_error>
#include <sys/time.h>
#include <unistd.h>

namespace portix {
namespace {

// A request of 1 MiB for each direction; the kernel may grant less.
constexpr int kSocketBufferBytes = 1048576;
constexpr int kReceiveTimeoutMs = 200;

std::mutex& timingsMutex = *new std::mutex;
DirectTimings& timingsSlot = *new DirectTimings;

// Index of the thread whose next creation fails; -1 means none is armed.
std::atomic<int> failingThreadStart{-1};

// Starts a thread of the path; a test may make one of them fail as a real one could.
std::thread startThread(int index, std::function<void()> body)
{
    if (failingThreadStart.load() == index) {
        // Disarmed before the throw, so one armed failure hits one start and a retry succeeds.
        failingThreadStart.store(-1);
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
}

std::mutex& punchKeyMutex = *new std::mutex;
std::string& punchKeySlot = *new std::string;

Socket openUdp(bool v6)
{
    const Socket fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return kInvalidSocket;
    int rc = -1;
    if (v6) {
        // Keeps IPv4 traffic off this socket. It has a socket of its own, and the receive code
        // tells the families apart by the socket a datagram came in on.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_addr = in6addr_any;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    } else {
        // The port stays 0, so the system picks a free one; localUdpPort() reads it back later.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    if (rc != 0) {
        closeSocket(fd);
        return kInvalidSocket;
    }
    // tv_usec must stay below one million: 200 ms * 1000 = 200000 microseconds fits with zero
    // seconds.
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

// May be called repeatedly: the handle is reset under the lock, so it is closed once.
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
    // A second start is a success that changes nothing; host, port and callbacks of the running
    // path stay.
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
    // IPv6 is optional: on failure sock6_ stays invalid, no second receive thread is started and
    // IPv6 sends return false.
    const Socket s6 = openUdp(true);
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        sock4_ = s4;
        sock6_ = s6;
    }
    // Written without a lock because the punch thread, which reads it, does not exist yet.
    serverHost_ = host;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        relayPort_ = port;
        sockaddr_in6 parsed{};
        // The rendezvous text can arrive before the port is known; setRendezvous6() then keeps
        // just the text and it is parsed here.
        if (!rendezvous6Text_.empty() && parseAddr6(rendezvous6Text_, port, parsed)) {
            rendezvous6_ = parsed;
            haveRendezvous6_ = true;
        }
        punchText_ = punchText;
        onTunnelFrame_ = std::move(onFrame);
        onTunnelClosed_ = std::move(onClosed);
    }
    // Zero means not done yet, so the first pass punches at once and looks up the LAN address.
    lastPunch_ = 0;
    lastLanCheck_ = 0;
    lanPart_.clear();
    // Must be set before the threads start, since their loops end as soon as they read false.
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
    // A thread that was never created is not joinable and is skipped, which lets a half-failed
    // start() use this too.
    for (std::thread* t : {&punchThread_, &recv4Thread_, &recv6Thread_}) {
        if (t->joinable())
            t->join();
    }
    std::lock_guard<std::mutex> lock(socketMutex_);
    closeSocket(sock4_);
    closeSocket(sock6_);
    sock4_ = sock6_ = kInvalidSocket;
}

// Must not run on a receive or punch thread, nor in a path callback, which runs on one of them:
// the thread would have to join itself. Once those threads are gone, no new datagram or punch
// reaches the peers while they are taken apart.
void DirectPath::stop()
{
    std::lock_guard<std::mutex> startLock(startMutex_);
    running_.store(false);
    joinThreadsAndCloseSockets();
    std::vector<PeerPtr> all;
    {
        // Peers are moved out of the map so that the closes and joins below run without
        // peersMutex_; a peer thread waiting for that lock could otherwise never be joined.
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
    // Cleared after the peer threads have been joined, so one that is still finishing finds its
    // callbacks in place. start() sets them anew.
    std::lock_guard<std::mutex> lock(peersMutex_);
    onTunnelFrame_ = nullptr;
    onTunnelClosed_ = nullptr;
}

// Joins what belongs to one peer. The caller must already have told the threads to end, or this
// waits for them without limit.
void DirectPath::joinPeer(const PeerPtr& peer)
{
    // A peer's own thread may end up here, and a thread that joins itself gets a system_error.
    const std::thread::id self = std::this_thread::get_id();
    if (peer->pumpThread.joinable() && peer->pumpThread.get_id() != self)
        peer->pumpThread.join();
    if (peer->keepaliveThread.joinable() && peer->keepaliveThread.get_id() != self)
        peer->keepaliveThread.join();
    std::shared_ptr<Tunnel> tunnel;
    {
        std::lock_guard<std::mutex> lock(peer->mutex);
        // Moved out under the lock, so of two callers one gets the tunnel and the other null, and
        // joinThreads() runs with the lock released.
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
    // Zero is the answer for "no port": no open IPv4 socket, or a failed lookup.
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (sock4_ == kInvalidSocket)
        return 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(sock4_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

// The map is keyed by peer key, so the id needs a scan. An id is set before its peer enters the
// map and stays fixed, hence no peer lock. The result may be closing; callers check that
// themselves.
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
    // Works on a copy, so the callback may call back into the path without meeting a held
    // peersMutex_.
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

// The socket comes by reference so that the callers merely name the member and its value is read
// after the lock is taken; by value it would be read too early. True means the system took the
// whole datagram, not that it arrived.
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
    // Epoch and MAC are taken under one lock, so the text cannot mix an old epoch with a new MAC.
    std::lock_guard<std::mutex> lock(peer.mutex);
    if (peer.closing.load())
        return false;
    *text = holeText(peer.id, peer.epoch, holeMac(peer.macKey.data(), peer.id, peer.epoch, kLetterSelf));
    return true;
}

void DirectPath::sendHole(Peer& peer, const sockaddr_in& to)
{
    std::string text;
    // currentHole() has released the peer's mutex by the time sendTo4() takes socketMutex_, as the
    // lock rules demand.
    if (currentHole(peer, &text))
        sendTo4(to, text.data(), static_cast<int>(text.size()));
}

void DirectPath::sendHole(Peer& peer, const sockaddr_in6& to)
{
    std::string text;
    if (currentHole(peer, &text))
        sendTo6(to, text.data(), static_cast<int>(text.size()));
}

// ---- the process's direct path -----------------------------------------------------------

DirectPath& directPathInstance()
{
    // Threads of the path may outlive main's locals; the object lives for the process.
    static DirectPath* instance = new DirectPath;
    return *instance;
}

// Serial "S1" with key "k" gives "PUNCH role=client auth-sn=S1 key=k"; with an empty key the text
// ends after S1.
std::string punchMessage(const std::string& serial, const std::string& key)
{
    return "PUNCH role=client auth-sn=" + serial + (key.empty() ? std::string() : " key=" + key);
}

void buildPunchMessage()
{
    // Held until the text is installed: if two changes overlap, the one with the older key cannot
    // finish last and overwrite the newer text.
    std::lock_guard<std::mutex> lock(punchKeyMutex);
    directPathInstance().setPunchText(punchMessage(appliedSettings().authSn, punchKeySlot));
}

void setPunchKey(std::string key)
{
    {
        // Released before buildPunchMessage(), which locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(punchKeyMutex);
        punchKeySlot = std::move(key);
    }
    buildPunchMessage();
}

} // namespace portix
