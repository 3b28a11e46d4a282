/*
 * Keeps NAT mappings open from one thread that wakes about every 50 ms. Each pass reaps old peers,
 * sends the PUNCH text to the relay when it is due, then handles the live peers from a snapshot:
 * start a requested tunnel, send holes, spray probes. The receive side steers this through the
 * fields of Peer, setting restartWanted, the learned flags and pathChosen under the peer's mutex.
 * What to send is decided under that mutex and sent after it is released.
 */
#include "relay/direct/direct_path.h"

#include "relay/direct/router.h"
#include "relay/direct/wire.h"
#include "relay/tunnel/client_log.h"

#include <arpa/inet.h>

// Punching: the path keeps holes open towards every known phone and sprays probes at new ones.

namespace portix {
namespace {

constexpr int kPunchPassMs = 50;
constexpr int64_t kPunchEveryNs = 2000LL * 1000000;
constexpr int64_t kLanRecheckNs = 30000LL * 1000000;
// Hole intervals: short while the pipe is down, to get a path quickly, and longer once it is up,
// when holes just keep the mapping alive.
constexpr int kHoleDownMs = 300;
constexpr int kHoleBusyMs = 1000;
constexpr int kHoleIdleMs = 2000;
constexpr int kProbesPerPass = 8;
// Port offsets tried around the advertised port. At 8 probes a pass one round takes 64 / 8 = 8
// passes, about 400 ms, so the default 5 s window repeats it roughly twelve times.
constexpr int kSprayWindow = 64;

int64_t msToNs(int64_t ms) { return ms * 1000000; }

} // namespace

std::string DirectPath::lanPart(int64_t now)
{
    // An empty result is cached as well, so a failed lookup is not retried for 30 seconds.
    if (lastLanCheck_ != 0 && now - lastLanCheck_ < kLanRecheckNs)
        return lanPart_;
    lastLanCheck_ = now;
    lanPart_.clear();
    // The port of the punch socket, not of the throwaway socket below, because peers must reach
    // the former.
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
    // Connecting a UDP socket sends nothing; it makes the system choose a route, and getsockname()
    // then tells which local address that route uses. Only a private address is worth announcing
    // as a LAN one.
    if (::connect(probe, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0
        && ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) == 0 && isPrivateIPv4(local.sin_addr)) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        // The leading space lets punchOnce() append this straight to the punch text.
        lanPart_ = std::string(" lan=") + text + ":" + std::to_string(port);
    }
    closeSocket(probe);
    return lanPart_;
}

void DirectPath::punchOnce(int64_t now)
{
    if (lastPunch_ != 0 && now - lastPunch_ < kPunchEveryNs)
        return;
    // Set before any work, so a host that does not resolve is also tried no more than every two
    // seconds.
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
        // Recorded before the sends, so it is filled in even when the host cannot be resolved.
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
            // A snapshot, because punchPeer() locks the peer, may start a tunnel and may fire the
            // path callback, none of which should happen under peersMutex_.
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
            // Taken back under the lock, so one request from holeCheck() starts one tunnel; the
            // start itself waits until the lock is released.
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
            // Until the first sealed datagram has chosen a family, holes go to both; afterwards
            // the other family gets none.
            const bool v6Only = peer->pathChosen && peer->useV6;
            const bool v4Only = peer->pathChosen && !peer->useV6;
            to4 = peer->haveV4 && !v6Only;
            // The LAN address is tried beside the public one until some IPv4 address is learned;
            // addrV4 then holds the one that works.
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
            // The offset walks 0, 8, 16 up to 56, and (56 + 8) % 64 brings it back to 0 for the
            // next round.
            peer->sprayOffset = (peer->sprayOffset + kProbesPerPass) % kSprayWindow;
        } else if (!peer->probeClosed) {
            // Makes the closing a single event; onPeer() clears the flag when the peer's
            // advertised IPv4 address or port changes.
            peer->probeClosed = true;
            closeWindow = true;
            // Failure is not reported while another way in exists: a learned IPv6 address or a
            // known LAN address.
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
        // No usable port for this offset; the other probes of the pass still go out.
        if (port == 0)
            continue;
        sockaddr_in to = advertised;
        to.sin_port = htons(static_cast<uint16_t>(port));
        // Five bytes, without the terminating zero; handleDatagram() drops anything shorter.
        sendTo4(to, "PROBE", 5);
    }
}

} // namespace portix
