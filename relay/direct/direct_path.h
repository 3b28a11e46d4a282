#pragma once
// portix::DirectPath: the UDP path to phones beside the relay tunnel. Two punch sockets
// (IPv4, IPv6), PUNCH texts to the relay's rendezvous, one Peer per peer key learned
// from PEER frames, HOLE and PROBE texts to open the NAT, sealed datagrams carrying a
// paced reliable stream, and on it a second frame tunnel per peer.
//
// Lock order: startMutex -> punchKeyMutex -> peersMutex -> a Peer's mutex. socketMutex is
// never held together with peersMutex or a Peer's mutex. No callback runs under
// peersMutex or a Peer's mutex.
#include "relay/direct/crypto.h"
#include "relay/direct/transport.h"
#include "relay/tunnel/direct_path_hooks.h"
#include "relay/tunnel/socket_util.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace portix {

class Tunnel;

// Timers the direct path keeps; tests shorten them, the program never changes them.
struct DirectTimings {
    int64_t silenceMs = 45000;
    int64_t stallMs = 12000;
    int64_t probeWindowMs = 5000;
    int64_t suppressMs = 10000;
    int64_t liveBusyMs = 8000;
    int64_t liveIdleMs = 12000;
};
DirectTimings directTimings();

class DirectPath {
public:
    struct Peer {
        std::string peerKey;
        std::string instanceId;
        uint64_t id = 0;
        sockaddr_in addrV4{};
        sockaddr_in advertisedV4{};
        sockaddr_in6 addrV6{};
        sockaddr_in6 advertisedV6{};
        bool haveV4 = false;
        bool haveAdvertisedV4 = false;
        bool haveV6 = false;
        bool haveAdvertisedV6 = false;
        sockaddr_in lanV4{};
        bool haveLanV4 = false;
        bool learnedV4 = false;
        bool learnedV6 = false;
        bool useV6 = false;
        bool triedOtherFamily = false;
        bool pathChosen = false;
        int32_t sprayOffset = 0;
        int64_t probeDeadline = 0;
        bool probeClosed = false;
        Digest32 macKey{};
        ChaCha20Key aeadKey;
        uint64_t sendSeq = 0;
        bool restartWanted = false;
        uint32_t epoch = 1;
        bool pipeUp = false;
        int64_t lastRecv = 0;
        int64_t lastHoleSent = 0;
        std::shared_ptr<Tunnel> tunnel;
        Socket pipe = kInvalidSocket;
        std::thread pumpThread;
        std::thread keepaliveThread;
        std::atomic<bool> closing{false};
        std::atomic<bool> pumpExited{false};
        Transport tx;
        std::mutex mutex;
        std::condition_variable cond;

        void closePipe();
        // The address datagrams go to, as text: the IPv6 one when the path uses IPv6
        // or the peer has no IPv4 address (caller holds mutex).
        std::string pathAddressText() const;
    };
    using PeerPtr = std::shared_ptr<Peer>;
    using PathCallback = std::function<void(bool learned, const sockaddr_in& advertised)>;

    DirectPath();
    ~DirectPath();
    DirectPath(const DirectPath&) = delete;
    DirectPath& operator=(const DirectPath&) = delete;

    bool start(const std::string& host, int port, const std::string& punchText, DirectFrameCallback onFrame,
               DirectClosedCallback onClosed);
    void stop();
    bool running() const { return running_.load(); }

    void onPeer(const uint8_t* data, uint16_t length);
    void setRendezvous6(const std::string& text);
    void setPunchText(const std::string& text);
    void setPathCallback(PathCallback callback);
    uint16_t localUdpPort() const;

    PeerPtr findPeerById(uint64_t id);
    std::vector<PeerPtr> peersSnapshot();
    void notifyPathCallback(bool learned, const sockaddr_in& address);

    // The hole text of the peer's present epoch; false once the peer is closing.
    static bool currentHole(Peer& peer, std::string* text);
    void sendHole(Peer& peer, const sockaddr_in& to);
    void sendHole(Peer& peer, const sockaddr_in6& to);
    bool sendTo4(const sockaddr_in& to, const void* data, int length);
    bool sendTo6(const sockaddr_in6& to, const void* data, int length);
    bool sendOn(const Socket& sock, const sockaddr* to, socklen_t toLength, const void* data, int length);
    void sendDatagram(Peer& peer, uint8_t kind, uint32_t value, uint32_t epoch, const uint8_t* payload,
                      uint16_t length, uint16_t offsetHigh);

    // One received datagram, as the receive loops hand it on (also for tests).
    void handleDatagram(bool v6, const sockaddr_storage& source, const uint8_t* data, size_t size);

    std::shared_ptr<Tunnel> activeTunnel();
    std::string transportStats();
    bool anyPipeUp();

    // The last PUNCH text sent (with its LAN part), for tests.
    std::string lastPunchSent();

private:
    // Joins the receive and punch threads (running_ already false), then closes both sockets.
    void joinThreadsAndCloseSockets();
    void recvLoop(bool v6);
    void punchLoop();
    void punchOnce(int64_t now);
    std::string lanPart(int64_t now);
    void receiveDatagram(bool v6, const sockaddr_storage& source, const uint8_t* data, size_t size);
    void holeCheck(bool v6, const sockaddr_storage& source, const uint8_t* data, size_t size);
    void answerProbe(const sockaddr_in& source);
    void punchPeer(const PeerPtr& peer, int64_t now);
    void sprayProbes(const PeerPtr& peer, int64_t now);

    void startDirectTunnel(const PeerPtr& peer);
    void pumpThreadMain(const PeerPtr& peer);
    std::string pumpLoop(const PeerPtr& peer);
    void pathDown(const PeerPtr& peer, const std::string& reason);
    void keepaliveLoop(const PeerPtr& peer);
    void reapPeers();
    void tunnelFrame(const std::weak_ptr<Tunnel>& weak, uint8_t type, uint32_t sid, const uint8_t* payload,
                     uint16_t length);
    bool flushReceived(Peer& peer);
    void joinPeer(const PeerPtr& peer);

    mutable std::mutex peersMutex_;
    std::mutex startMutex_;
    mutable std::mutex socketMutex_;
    std::atomic<bool> running_{false};
    Socket sock4_ = kInvalidSocket;
    Socket sock6_ = kInvalidSocket;
    sockaddr_in6 rendezvous6_{};
    bool haveRendezvous6_ = false;
    std::string rendezvous6Text_;
    std::string serverHost_;
    int relayPort_ = 0;
    std::string punchText_;
    DirectFrameCallback onTunnelFrame_;
    DirectClosedCallback onTunnelClosed_;
    PathCallback onPathEvent_;
    std::map<std::string, PeerPtr> peers_;
    int64_t directSuppressedUntil_ = 0;
    std::thread recv4Thread_;
    std::thread recv6Thread_;
    std::thread punchThread_;

    // Punch-thread state.
    int64_t lastPunch_ = 0;
    int64_t lastLanCheck_ = 0;
    std::string lanPart_;
    std::mutex lastPunchMutex_;
    std::string lastPunchSent_;
};

// The process's direct path.
DirectPath& directPathInstance();

// The PUNCH text from the device serial and the punch key.
void setPunchKey(std::string key);
void buildPunchMessage();
std::string punchMessage(const std::string& serial, const std::string& key);

// startDirectPath and the router side of stopDirectPath.
bool startDirectPath();
void stopDirectPath();

// A counted request for fine timer resolution while pumps run (a counter here).
void highResolutionTimer(bool on);
int highResolutionTimerUsers();

// Installs the direct path as the relay session's hooks.
void installDirectPath();

namespace detail {
void setDirectTimingsForTests(const DirectTimings& timings);
// The next start fails to create its thread number `which` (0 = IPv4 receive).
void failThreadStartForTests(int which);
// The next pump pass throws.
void failPumpPassForTests();
} // namespace detail

} // namespace portix
