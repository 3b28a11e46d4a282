/*
 * Turns received datagrams and the relay's PEER frames into peer state. onPeer() creates or
 * updates a peer with the address the relay advertises, a valid HOLE text proves the address the
 * phone really sends from, and sealed datagrams then feed the transport, whose bytes
 * flushReceived() passes into the peer's pipe. Advertised addresses serve to check where a
 * datagram comes from, while addrV4 and addrV6 say where to send and follow what was learned. Work
 * that takes other locks or fires callbacks is collected under a lock and done after it is
 * released.
 */
#include "relay/direct/direct_path.h"

#include "relay/direct/wire.h"
#include "relay/tunnel/client_log.h"
#include "relay/tunnel/tunnel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <random>

// What the path receives: datagrams on its sockets, and the PEER frames of the relay that
// announce a phone.

namespace portix {
namespace {

constexpr int kReceiveBufferSize = 2048;
constexpr size_t kMaxPeers = 32;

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
    // A zero address counts as unknown and must not match anything.
    if (peer.haveAdvertisedV4 && peer.advertisedV4.sin_addr.s_addr != 0
        && sameAddress(from.sin_addr, peer.advertisedV4.sin_addr))
        return true;
    return peer.haveLanV4 && peer.lanV4.sin_addr.s_addr != 0 && sameAddress(from.sin_addr, peer.lanV4.sin_addr);
}

// A learned LAN path is never replaced by another address.
void learnV4(DirectPath::Peer& peer, const sockaddr_in& from, bool& changed)
{
    // The first proven address replaces the advertised one, which was just a guess at where to
    // send.
    if (!peer.learnedV4) {
        peer.addrV4 = from;
        peer.haveV4 = peer.learnedV4 = true;
        changed = true;
        return;
    }
    // A new port on the same LAN address passes this test and is taken over below; a different
    // address is refused, so a phone reachable both ways does not flip to its public address.
    if (peer.haveLanV4 && peer.lanV4.sin_addr.s_addr != 0 && sameAddress(peer.addrV4.sin_addr, peer.lanV4.sin_addr)
        && !sameAddress(from.sin_addr, peer.lanV4.sin_addr)) {
        changed = false;
        return;
    }
    changed = !sameAddress(from.sin_addr, peer.addrV4.sin_addr) || from.sin_port != peer.addrV4.sin_port;
    peer.addrV4 = from;
    peer.haveV4 = true;
}

} // namespace

void DirectPath::recvLoop(bool v6)
{
    installTerminateHandler();
    try {
        uint8_t buffer[kReceiveBufferSize];
        while (running_.load()) {
            Socket socket = kInvalidSocket;
            {
                // Read afresh each turn, under the lock that guards the member.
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
            // A receive timeout also lands here, as -1, and leads back to the running_ check.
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
    // Five bytes are the length of the shortest text and of the "HOLE " prefix compared below, so
    // that comparison cannot read past the datagram.
    if (size < 5)
        return;
    // Probes exist for IPv4 only, where the sender may have to guess the port.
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

// Checks run from cheap to costly and state changes after the MAC has matched. Success learns the
// source address and, while the pipe is down, asks the punch thread for a tunnel.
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
        // The MAC covers the epoch named in the text, so that number is proven before it is
        // compared or stored.
        const Tag16 expected = holeMac(peer->macKey.data(), peer->id, fields.epoch, kLetterPeer);
        if (!tagsEqual(expected.data(), fields.mac.data()))
            return;
        // Drops holes left over from before a restart. With our epoch at 1, a hole with 3 raises
        // it to 3, and a late one with 2 is then ignored.
        if (fields.epoch < peer->epoch)
            return;
        if (fields.epoch > peer->epoch) {
            peer->epoch = fields.epoch;
            // A higher epoch means the other side began anew, so stream offsets from before no
            // longer fit. With pipeUp false, receiveDatagram() refuses data until a new tunnel is
            // up.
            resetTransport(peer->tx);
            peer->triedOtherFamily = false;
            peer->pipeUp = false;
            if (peer->tunnel)
                peer->tunnel->close();
        }
        // Must be read before the flags are set below. Since onPeer() clears a flag when a peer
        // moves, the event can fire again for the same peer.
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
    // The reply goes to the port the probe really came from, which may differ from the advertised
    // one. If several peers share the address, the first in key order answers.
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
    // Both locks are released by now; sendHole() locks the peer's mutex again, and doing that
    // inside the loop would deadlock.
    if (match)
        sendHole(*match, source);
}

// Seals one datagram and sends it on the path in use. A failed send is not reported; recovering
// lost data is left to the transport.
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
            // With both families known and none chosen, the same sealed datagram goes out twice,
            // and the first answer that opens decides the family.
            to4 = to6 = true;
        } else if (peer.useV6 || (peer.haveV6 && !peer.haveV4)) {
            to6 = peer.haveV6;
        } else {
            to4 = peer.haveV4;
        }
        if (!to4 && !to6)
            return;
        // Taken under the lock, so two threads cannot seal with the same number. A datagram that
        // fails to seal leaves a gap.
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
    // Taken after the peer's mutex was released, since the two may not be held together; running_
    // is read again because stop() may have begun meanwhile.
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (!running_.load())
        return;
    if (to4 && sock4_ != kInvalidSocket)
        ::sendto(sock4_, datagram, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr4), sizeof addr4);
    if (to6 && sock6_ != kInvalidSocket)
        ::sendto(sock6_, datagram, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr6), sizeof addr6);
}

// Decryption runs without the peer's mutex, so the checks before it save work on hopeless
// datagrams, and those after it decide.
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
        // Epoch, pipe and addresses may have changed while the datagram was being opened, so they
        // are checked under this second lock.
        if (header.epoch != peer->epoch || !peer->pipeUp || !sourceBelongs(*peer, v6, source))
            return;
        // The first datagram that opens settles the family. A copy arriving over the other one is
        // dropped, and punchPeer() stops sending holes there.
        if (!peer->pathChosen) {
            peer->useV6 = v6;
            peer->pathChosen = true;
        } else if (peer->useV6 != v6) {
            return;
        }
        bool changed = false;
        if (v6) {
            // Follows the sender's current port, so replies still arrive after its NAT mapping
            // changes.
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
    // Called with the mutex released, because flushReceived() takes it itself. False means the
    // pipe is broken: the tunnel is closed and the acknowledgement is not sent.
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
    // Built under the lock but sent here, since sendDatagram() locks the peer's mutex again.
    if (ack.present)
        sendDatagram(*peer, kKindAck, ack.value, ack.epoch, ack.body, ack.length, 0);
}

// Moves received bytes into the pipe as far as it takes them; the rest stays in recvBuffer for a
// later call. Returns false when the pipe fails, and true when it is merely full or not open.
bool DirectPath::flushReceived(Peer& peer)
{
    constexpr size_t kPipeChunk = 16384;
    constexpr size_t kCompactAt = 65535;
    std::lock_guard<std::mutex> lock(peer.mutex);
    Transport& t = peer.tx;
    bool ok = true;
    while (peer.pipe != kInvalidSocket && t.recvReadOffset < t.recvBuffer.size()) {
        const size_t n = std::min(kPipeChunk, t.recvBuffer.size() - t.recvReadOffset);
        // Must not block: the peer's mutex is held, and a full pipe would stall everyone who needs
        // this peer.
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
    // Tunnels to close and log lines are gathered under the locks and dealt with at the end, after
    // their release.
    std::vector<std::shared_ptr<Tunnel>> toClose;
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        // stop() lowers running_ before it empties the map under this lock, so the second look
        // keeps a late frame from adding a peer that nobody would take down.
        if (!running_.load())
            return;
        const int64_t now = steadyNowNs();
        auto found = peers_.find(frame.peerKey);
        if (found == peers_.end()) {
            // Peers that are closing but still in the map count towards the limit too.
            if (peers_.size() >= kMaxPeers) {
                lines.push_back("E[p2p] too many direct peers, ignoring " + frame.ip);
            } else {
                // The same instance under a new peer key is the same phone come back, so its older
                // peers are closed. They stay in the map for now.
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
                // A random 64-bit start, put together from two 32-bit draws, so a peer created
                // again from the same key is unlikely to repeat earlier sequence numbers.
                peer->sendSeq = (static_cast<uint64_t>(random()) << 32) | random();
                // With the default of 5000 ms this lies 5,000,000,000 ns ahead of now.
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
                // Inserted once it is complete: other threads can find the peer as soon as
                // peersMutex_ is released, and up to here it needed no lock of its own.
                peers_.emplace(frame.peerKey, peer);
                lines.push_back(line);
            }
        } else if (!found->second->closing.load()) {
            Peer& peer = *found->second;
            std::lock_guard<std::mutex> peerLock(peer.mutex);
            if (frame.v6) {
                const sockaddr_in6& a = frame.addr6;
                // Repeating the same address and port changes nothing, so a working path survives
                // the relay's repeated frames.
                if (peer.haveAdvertisedV6
                    && (!sameAddress(a.sin6_addr, peer.advertisedV6.sin6_addr) || a.sin6_port != peer.advertisedV6.sin6_port)) {
                    peer.learnedV6 = false;
                    // The family choice is reopened only if the path used the address that moved.
                    if (peer.useV6)
                        peer.pathChosen = false;
                    lines.push_back("I[p2p] peer moved " + formatAddr6(a));
                }
                peer.advertisedV6 = a;
                peer.haveAdvertisedV6 = true;
                // A learned address is better than an advertised one and is left alone.
                if (!peer.learnedV6) {
                    peer.addrV6 = a;
                    peer.haveV6 = true;
                }
            } else {
                const sockaddr_in& a = frame.addr4;
                if (peer.haveAdvertisedV4
                    && (!sameAddress(a.sin_addr, peer.advertisedV4.sin_addr) || a.sin_port != peer.advertisedV4.sin_port)) {
                    peer.learnedV4 = false;
                    // Also true while no family is chosen, when the reset has no effect.
                    if (!peer.useV6)
                        peer.pathChosen = false;
                    // A new address gets a full probe window from offset 0, and its closing may be
                    // reported once more.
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
                // Used for the log line alone; the LAN address itself is taken from each IPv4
                // frame, and a frame without one clears it.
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
        // The first character picks the log level and is cut off before writing.
        if (line[0] == 'E')
            logError(line.substr(1));
        else
            logInfo(line.substr(1));
    }
    // Closed with no lock held, so whatever the close sets off may lock the peers itself.
    for (const auto& tunnel : toClose)
        tunnel->close();
}

} // namespace portix
