// The direct path as the relay session sees it.
#include "relay/direct/direct_path.h"
#include "relay/direct/router.h"

#include "relay/tunnel/client_config.h"
#include "relay/tunnel/tunnel.h"

#include <arpa/inet.h>
#include <mutex>

namespace portix {
namespace {

// The relay session's frame dispatch, kept for restarts by the router thread.
std::mutex& callbacksMutex = *new std::mutex;
DirectFrameCallback& frameCallback = *new DirectFrameCallback;
DirectClosedCallback& closedCallback = *new DirectClosedCallback;

// Runs on the path's own threads: with learned true from the receive side when a peer's first
// address is learned, with false from the punch thread when a probe window closes. A peer
// announced over IPv6 alone has a zero IPv4 address here, and text then shows that zero address.
void holeResult(bool learned, const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    onHoleResult(learned, text, formatAddr4(address));
}

class DirectHooks : public DirectPathHooks {
public:
    bool start(DirectFrameCallback onFrame, DirectClosedCallback onClosed) override
    {
        {
            std::lock_guard<std::mutex> lock(callbacksMutex);
            // Stored before the start below, because startDirectPath() takes no arguments and
            // reads them back from here, now and on a later restart.
            frameCallback = std::move(onFrame);
            closedCallback = std::move(onClosed);
        }
        return startDirectPath();
    }
    int localUdpPort() const override { return directPathInstance().localUdpPort(); }
    void setPunchKey(const std::string& key) override { portix::setPunchKey(key); }
    void onPeer(const uint8_t* payload, uint16_t len) override { directPathInstance().onPeer(payload, len); }
    void setRendezvous6(const std::string& text) override { directPathInstance().setRendezvous6(text); }
    void stop() override
    {
        // The router side ends first: its thread can restart the path, and a restart after the
        // path's own stop would bring the sockets and threads back.
        stopDirectPath();
        directPathInstance().stop();
    }
    std::shared_ptr<Tunnel> activeTunnel() const override { return directPathInstance().activeTunnel(); }
    std::string transportStats() const override { return directPathInstance().transportStats(); }
    std::string routerStatusText() const override { return portix::routerStatusText(); }
    void startRouterIfIdle() override { startRouterThread(); }
    void wakeRouter(const std::string& reason) override { wakeRouterThread(reason); }
};

} // namespace

bool startDirectPath()
{
    const AppliedSettings settings = appliedSettings();
    DirectFrameCallback onFrame;
    DirectClosedCallback onClosed;
    {
        // Copied out so that the start, which opens sockets and launches threads, runs without
        // this lock.
        std::lock_guard<std::mutex> lock(callbacksMutex);
        onFrame = frameCallback;
        onClosed = closedCallback;
    }
    DirectPath& path = directPathInstance();
    // The path starts with a punch text that has no key; buildPunchMessage() below swaps in one
    // with the stored key, if there is one. When the path already runs, start() returns true and
    // keeps its present callbacks.
    if (!path.start(settings.server, settings.ctlPort, punchMessage(settings.authSn, std::string()), onFrame, onClosed))
        return false;
    path.setPathCallback(holeResult);
    buildPunchMessage();
    return true;
}

void stopDirectPath() { stopRouterSide(); }

void installDirectPath() { setDirectPathHooks(std::make_shared<DirectHooks>()); }

} // namespace portix
