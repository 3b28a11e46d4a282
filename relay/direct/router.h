#pragma once
// Port mapping on the home router over UPnP IGD: the router thread maps the IPv4 punch
// port, re-checks it every 10 minutes, moves the punch socket when holes keep failing,
// and the mapping is removed when the direct path stops.
#include <cstdint>
#include <string>

namespace portix {

struct UpnpGateway {
    std::string host;
    int port = 80;
    std::string controlPath;
    std::string serviceType;
};

struct PortMappingState {
    std::string externalAddress;
    std::string lanAddress;
    bool alreadyMapped = false;
};

// Timers of the router thread; tests shorten them, the program never changes them.
struct RouterTimings {
    int checkMs = 600000;
    int retryMs = 1000;
    int moveAfterCheckMs = 10000;
    int recheckAfterMs = 60000;
    int moveSpacingMs = 600000;
    int ssdpReceiveMs = 1500;
    int ssdpPort = 1900;
};
RouterTimings routerTimings();

void startRouterThread();
// The router half of stopDirectPath: ends the thread, then removes the mapping.
void stopRouterSide();
void wakeRouterThread(const std::string& reason);
// The path callback of the direct path.
void onHoleResult(bool learned, const std::string& advertisedAddress, const std::string& formatted);
std::string routerStatusText();

bool upnpMapPort(uint16_t port, const std::string& relayAddress, bool addMode, PortMappingState& state,
                 std::string& error);
bool upnpDiscover(const std::string& relayAddress, UpnpGateway& gateway, std::string& location, std::string& error);
void removeMappingsAtStop(const std::string& relayAddress);
void removeTaggedMappings(const UpnpGateway& gateway, const std::string& lanAddress);
bool addPortMapping(const UpnpGateway& gateway, uint16_t port, const std::string& lan, std::string& error);
bool soapCall(const UpnpGateway& gateway, const std::string& action, const std::string& arguments,
              std::string& response, std::string& error);
bool httpExchange(const std::string& host, int port, const std::string& request, std::string& response,
                  std::string& error);
bool headerValue(const std::string& text, const std::string& name, std::string& value);
bool parseHttpUrl(const std::string& url, std::string& host, int& port, std::string& path);
std::string resolveControlUrl(const UpnpGateway& gateway, const std::string& location, const std::string& controlUrl);
std::string xmlValue(const std::string& text, const std::string& name);
// The WAN service and control URL of a description; false with the error text.
bool readDescription(const std::string& description, UpnpGateway& gateway, std::string& controlUrl,
                     std::string& error);
std::string describeMapping(uint16_t port, const PortMappingState& state);
std::string lanAddressToward(const std::string& relayAddress);
// The next hop of the best route towards an IPv4 address, dotted; empty when direct or unknown.
std::string gatewayToward(const std::string& address);
std::string soapRequest(const UpnpGateway& gateway, const std::string& action, const std::string& arguments);
extern const char kMSearch[];

namespace detail {
void setRouterTimingsForTests(const RouterTimings& timings);
} // namespace detail

} // namespace portix
