#pragma once
// What the relay session asks of the direct UDP path. The direct path installs its own
// hooks when it is built in; until then these defaults report it as unavailable and
// the session runs over the relay only.
#include "relay/tunnel/frame.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace portix {

class Tunnel;

using DirectFrameCallback =
    std::function<void(const std::shared_ptr<Tunnel>& tunnel, uint8_t type, uint32_t sid, const uint8_t* payload, uint16_t len)>;
using DirectClosedCallback = std::function<void(const std::shared_ptr<Tunnel>& tunnel)>;

class DirectPathHooks {
public:
    virtual ~DirectPathHooks() = default;

    // startDirectPath: false leaves the session relay only.
    virtual bool start(DirectFrameCallback onFrame, DirectClosedCallback onClosed);
    virtual int localUdpPort() const;
    virtual void setPunchKey(const std::string& key);
    virtual void onPeer(const uint8_t* payload, uint16_t len);
    virtual void setRendezvous6(const std::string& text);
    // stopDirectPath followed by DirectPath::stop.
    virtual void stop();
    virtual std::shared_ptr<Tunnel> activeTunnel() const;
    // Appended to the health line (each begins with a space when not empty).
    virtual std::string transportStats() const;
    virtual std::string routerStatusText() const;
    // Starts the router thread unless one runs already.
    virtual void startRouterIfIdle();
    virtual void wakeRouter(const std::string& reason);
};

DirectPathHooks& directPath();
void setDirectPathHooks(std::shared_ptr<DirectPathHooks> hooks);

} // namespace portix
