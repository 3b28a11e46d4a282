/*
 * Keeps one UDP port of the direct path forwarded on the local router through UPnP. A background
 * thread maps the port, then sleeps until a timeout or a wake text and either renews the mapping
 * or moves to a fresh socket after repeated misses. Each mapping run finds the LAN address,
 * discovers the router over SSDP, reads its description for a control URL and sends SOAP calls
 * there. Thread state, wake text, miss count and WAN address are shared under routerMutex, while
 * the mapped port is atomic. Stopping joins the thread first and deletes the mappings afterwards,
 * so that a joined thread cannot add one back.
 */
#include "relay/direct/router.h"

#include "relay/direct/direct_path.h"
#include "relay/tunnel/client_config.h"
#include "relay/tunnel/client_log.h"
#include "relay/tunnel/socket_util.h"
#include "relay/tunnel/stop_flags.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace portix {
namespace {

constexpr int kInitialAttempts = 3;
constexpr int kHttpTimeoutMs = 3000;
// Upper bound on a stored HTTP response, so a peer that keeps sending cannot grow memory without
// end.
constexpr size_t kResponseLimit = 262144;
constexpr int kSsdpReceives = 6;
constexpr int kMaxMappingEntries = 64;
// Only fills in the address for a UDP connect that sends no packet, so nothing has to listen on
// this port.
constexpr int kLanProbePort = 6190;
// Written into mappings by addPortMapping and compared by removeTaggedMappings. If the text
// changes, entries left on a router under the old text are no longer recognised and stay there.
const char kDescription[] = "LUMO portix";
const char kSsdpGroup[] = "239.255.255.250";
const char kHttpPrefix[] = "http://";
const char kServicePrefix[] = "urn:schemas-upnp-org:service:";

using Clock = std::chrono::steady_clock;

// Reached by threads that may end after main: never destroyed.
std::mutex& routerMutex = *new std::mutex;
std::condition_variable& routerCond = *new std::condition_variable;
bool routerStopping = false;
// Holds at most one pending reason, the first one given. Empty means that nothing is waiting to be
// handled.
std::string& routerWakeText = *new std::string;
// Misses since the last learned hole, thread start or socket move. It goes on counting while an
// earlier wake text is still pending.
int routerMissCount = 0;
std::string& routerWanAddress = *new std::string;
// Zero means that no mapping is known to be in place. Atomic so that the status text can test it
// before taking the lock.
std::atomic<int> routerMappedPort{0};
std::thread& routerThreadHandle = *new std::thread;
RouterTimings& timingsSlot = *new RouterTimings;

// Must be called with routerMutex held. As the wait predicate it ignores spurious wake-ups and
// also catches a reason that was set before the wait began.
bool routerWakeDue() { return routerStopping || !routerWakeText.empty(); }

// Sleeps up to ms and hands over the pending reason with the current miss count. A plain timeout
// gives an empty wake. False means the thread should end, and on a stop request wake and misses
// keep their former values.
bool routerWait(int ms, std::string& wake, int& misses)
{
    std::unique_lock<std::mutex> lock(routerMutex);
    routerCond.wait_for(lock, std::chrono::milliseconds(ms), routerWakeDue);
    if (routerStopping)
        return false;
    wake = std::move(routerWakeText);
    // A moved-from string has unspecified content, so it is cleared explicitly; leftover text
    // would make the next wait return at once.
    routerWakeText.clear();
    misses = routerMissCount;
    return !sessionStop().load();
}

std::string relayServerAddress() { return appliedSettings().server; }

// Runs the slow router exchange without the lock and takes routerMutex just to publish the result,
// so status and wake calls are not held up by the network.
bool mapPortAndPublish(uint16_t port, bool addMode, PortMappingState& state, std::string& error)
{
    const bool ok = upnpMapPort(port, relayServerAddress(), addMode, state, error);
    std::string oldWan, newWan;
    {
        std::lock_guard<std::mutex> lock(routerMutex);
        oldWan = routerWanAddress;
        // A run that did not learn the external address keeps the last known one, while the port
        // is published as 0 on failure.
        if (!state.externalAddress.empty())
            routerWanAddress = state.externalAddress;
        newWan = routerWanAddress;
        routerMappedPort.store(ok ? port : 0);
    }
    // Logs only a change between two known addresses; learning the first one is not a change.
    if (!oldWan.empty() && !state.externalAddress.empty() && oldWan != state.externalAddress)
        logInfo("[p2p] router wan " + oldWan + " -> " + newWan);
    return ok;
}

void logMapped(uint16_t port, bool ok, const PortMappingState& state, const std::string& error)
{
    if (ok)
        logInfo("[p2p] router forwards " + describeMapping(port, state));
    else
        logError("[p2p] router forward failed: " + error);
}

void routerThreadMain()
{
    installTerminateHandler();
    // A copy taken once, so timings set later do not alter the waits of a running thread, though
    // upnpDiscover reads them afresh on each run.
    const RouterTimings timings = routerTimings();
    uint16_t port = directPathInstance().localUdpPort();
    std::string wake;
    int misses = 0;
    std::string error;
    PortMappingState state;
    bool mapped = false;
    for (int attempt = 0; attempt < kInitialAttempts; ++attempt) {
        if (sessionStop().load())
            break;
        // The first attempt runs at once and later ones wait retryMs. A wake reason cuts that wait
        // short and is used up by it.
        if (attempt > 0 && !routerWait(timings.retryMs, wake, misses))
            return;
        error.clear();
        if (mapPortAndPublish(port, true, state, error)) {
            logMapped(port, true, state, error);
            mapped = true;
            break;
        }
    }
    // Failures are logged once after the last attempt, not per attempt. The thread carries on
    // regardless, so the periodic check below can still get the port mapped later.
    if (!mapped && !sessionStop().load())
        logMapped(port, false, state, error);

    Clock::time_point lastCheck = Clock::now();
    bool moved = false;
    Clock::time_point lastMove{};
    if (!routerWait(timings.checkMs, wake, misses))
        return;
    for (;;) {
        const Clock::time_point now = Clock::now();
        const auto sinceCheckMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastCheck).count();
        // A timeout or a reason other than a miss always leads to a recheck. Only misses are held
        // back by the age of the last check.
        bool recheck = true;
        if (wake.size() > 3 && wake.compare(0, 4, "miss") == 0) {
            // Moving the socket is the last resort: it needs at least three misses, no pipe up, a
            // mapping check that is already moveAfterCheckMs old and no move within moveSpacingMs.
            // With two misses, for example, the mapping is at most rechecked.
            const bool recentMove = moved
                && std::chrono::duration_cast<std::chrono::milliseconds>(now - lastMove).count() < timings.moveSpacingMs;
            if (misses < 3 || directPathInstance().anyPipeUp() || sinceCheckMs < timings.moveAfterCheckMs
                || recentMove) {
                // Limits router traffic when misses come in quick succession. A skipped recheck
                // leaves lastCheck alone, so the age keeps growing and a later miss gets through.
                recheck = sinceCheckMs >= timings.recheckAfterMs;
            } else {
                logInfo("[p2p] holes still missing after router refresh (" + wake + "), moving punch socket");
                directPathInstance().stop();
                // The session may have ended while the path was being stopped; starting it again
                // would open a new socket during shutdown.
                if (sessionStop().load())
                    return;
                if (!startDirectPath()) {
                    logError("[p2p] direct path restart failed, relay only");
                    return;
                }
                {
                    std::lock_guard<std::mutex> lock(routerMutex);
                    // These misses belong to the old socket. Left in place, they would count
                    // towards moving the new one.
                    routerMissCount = 0;
                }
                port = directPathInstance().localUdpPort();
                error.clear();
                // The restarted path can have another local port, so it is read again above. Add
                // mode first deletes this host's tagged entries, which also clears the mapping of
                // the old port.
                const bool ok = mapPortAndPublish(port, true, state, error);
                logMapped(port, ok, state, error);
                // Taken after the exchange, so the time spent talking to the router does not count
                // towards the next recheck or move.
                lastCheck = lastMove = Clock::now();
                moved = true;
                recheck = false;
            }
        }
        if (recheck) {
            error.clear();
            const bool ok = mapPortAndPublish(port, false, state, error);
            // alreadyMapped tells what the router held before this run added the port. Success
            // without it means the entry had vanished; success with it is logged only when
            // something asked for the check, which keeps periodic checks quiet.
            if (ok && !state.alreadyMapped)
                logInfo("[p2p] router had lost " + describeMapping(port, state) + ", re-added"
                        + (wake.empty() ? std::string() : " (" + wake + ")"));
            else if (ok && !wake.empty())
                logInfo("[p2p] router still forwards " + describeMapping(port, state) + " (" + wake + ")");
            else if (!ok)
                logError("[p2p] router forward failed (" + (wake.empty() ? std::string("check") : wake) + "): " + error);
            lastCheck = Clock::now();
        }
        if (!routerWait(timings.checkMs, wake, misses))
            return;
    }
}

// Needed for values taken from XML, where line breaks around the text would otherwise end up
// inside a URL. Text of nothing but spaces and newlines gives an empty string.
std::string trimmed(const std::string& text)
{
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    size_t start = 0;
    while (start < end && (text[start] == ' ' || text[start] == '\n'))
        ++start;
    return text.substr(start, end - start);
}

bool ipv4Literal(const std::string& text, in_addr& address)
{
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string dotted(in_addr address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// These three arguments identify a mapping, so the lookup and the add share them and refer to the
// same entry.
std::string mappingArguments(uint16_t port)
{
    return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(port)
        + "</NewExternalPort><NewProtocol>UDP</NewProtocol>";
}

// The gateway's location from one candidate; false with the error text.
bool describeGateway(const std::string& location, UpnpGateway& gateway, std::string& error, bool& tryNext)
{
    // Set only when the location is malformed or cannot be fetched. A device that answered with an
    // unusable description ends the search instead.
    tryNext = false;
    if (!parseHttpUrl(location, gateway.host, gateway.port, gateway.controlPath)) {
        error = "bad location";
        tryNext = true;
        return false;
    }
    std::string response;
    const std::string request = "GET " + gateway.controlPath + " HTTP/1.1\r\nHost: " + gateway.host + ":"
        + std::to_string(gateway.port) + "\r\nConnection: close\r\n\r\n";
    if (!httpExchange(gateway.host, gateway.port, request, response, error)) {
        tryNext = true;
        return false;
    }
    std::string controlUrl;
    if (!readDescription(response, gateway, controlUrl, error))
        return false;
    // The relative forms need the host and port of the description, so the URL is resolved before
    // the next call overwrites these gateway fields with those of the control endpoint.
    const std::string absolute = resolveControlUrl(gateway, location, controlUrl);
    if (!parseHttpUrl(absolute, gateway.host, gateway.port, gateway.controlPath)) {
        error = "bad control url";
        return false;
    }
    return true;
}

} // namespace

// The blank line at the end terminates the request. MX lets devices delay their answer by up to
// one second, which the receive timeouts have to allow for. The port in HOST is fixed text; the
// datagram itself goes to the port from the timings.
const char kMSearch[] = "M-SEARCH * HTTP/1.1\r\n"
                        "HOST: 239.255.255.250:1900\r\n"
                        "MAN: \"ssdp:discover\"\r\n"
                        "MX: 1\r\n"
                        "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                        "\r\n";

RouterTimings routerTimings()
{
    std::lock_guard<std::mutex> lock(routerMutex);
    return timingsSlot;
}

namespace detail {
void setRouterTimingsForTests(const RouterTimings& timings)
{
    std::lock_guard<std::mutex> lock(routerMutex);
    timingsSlot = timings;
}
} // namespace detail

void startRouterThread()
{
    std::lock_guard<std::mutex> lock(routerMutex);
    // A thread that has returned by itself still counts as joinable, so a new one starts only
    // after stopRouterSide has taken the old handle.
    if (routerThreadHandle.joinable())
        return;
    routerStopping = false;
    routerWakeText.clear();
    routerMissCount = 0;
    try {
        // Started with routerMutex held, so the new thread blocks in routerTimings until this
        // function has returned. If creation throws, the handle stays empty and a later call can
        // try again.
        routerThreadHandle = std::thread(routerThreadMain);
    } catch (const std::exception& e) {
        logError(std::string("[p2p] cannot start router thread: ") + e.what());
    }
}

void stopRouterSide()
{
    std::thread handle;
    {
        std::lock_guard<std::mutex> lock(routerMutex);
        routerStopping = true;
        routerCond.notify_all();
        // Moved out under the lock so that just one caller owns the handle, then joined outside
        // it, because the thread needs routerMutex to leave its wait.
        handle = std::move(routerThreadHandle);
    }
    if (handle.joinable()) {
        // A thread cannot join itself, so when the stop comes from the router thread it is
        // detached and ends on its own.
        if (handle.get_id() == std::this_thread::get_id())
            handle.detach();
        else
            handle.join();
    }
    // The exchange lets a single caller see the port, so repeated stops do not contact the router
    // again. It follows the join because the thread may still publish a port until then.
    if (routerMappedPort.exchange(0) > 0)
        removeMappingsAtStop(relayServerAddress());
}

// An earlier pending reason wins and the new one is dropped. An empty reason with nothing pending
// does not end the wait, since the predicate stays false.
void wakeRouterThread(const std::string& reason)
{
    std::lock_guard<std::mutex> lock(routerMutex);
    if (routerWakeText.empty())
        routerWakeText = reason;
    routerCond.notify_all();
}

void onHoleResult(bool learned, const std::string& address, const std::string& formatted)
{
    std::lock_guard<std::mutex> lock(routerMutex);
    if (learned) {
        routerMissCount = 0;
        return;
    }
    // A miss towards this router's own WAN address is not counted and does not wake the thread.
    // While no WAN address is known, every miss counts.
    if (!routerWanAddress.empty() && routerWanAddress == address)
        return;
    ++routerMissCount;
    if (routerWakeText.empty())
        routerWakeText = "miss " + formatted;
    routerCond.notify_all();
}

std::string routerStatusText()
{
    const int port = routerMappedPort.load();
    if (port <= 0)
        return " router=none";
    std::lock_guard<std::mutex> lock(routerMutex);
    return " router=" + std::to_string(port) + (routerWanAddress.empty() ? std::string() : "@" + routerWanAddress);
}

std::string describeMapping(uint16_t port, const PortMappingState& state)
{
    // The external address can be unknown even when the mapping succeeded, and is then shown as a
    // question mark.
    return "udp " + std::to_string(port) + " wan=" + (state.externalAddress.empty() ? "?" : state.externalAddress)
        + " lan=" + state.lanAddress;
}

// Lets the kernel choose the source address for the route to the relay. Only a numeric IPv4
// address works; a host name gives an empty result, as does a failed socket call.
std::string lanAddressToward(const std::string& relayAddress)
{
    in_addr server{};
    if (!ipv4Literal(relayAddress, server))
        return std::string();
    const Socket probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return std::string();
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr = server;
    remote.sin_port = htons(kLanProbePort);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    std::string result;
    // Connecting a UDP socket sends nothing. It only fixes the route and the local address, which
    // getsockname then reads back.
    if (::connect(probe, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0
        && ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        result = dotted(local.sin_addr);
    closeSocket(probe);
    return result;
}

// Picks the gateway of the most specific active route to the address. The result is empty when
// there is no matching route or when the best one is directly connected and has gateway 0.
std::string gatewayToward(const std::string& address)
{
    in_addr target{};
    if (!ipv4Literal(address, target))
        return std::string();
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line); // header
    int bestLength = -1;
    uint32_t bestGateway = 0;
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refs, use, metric, mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refs >> use >> metric >> mask))
            continue;
        const uint32_t dest = static_cast<uint32_t>(std::stoul(destination, nullptr, 16));
        const uint32_t gw = static_cast<uint32_t>(std::stoul(gateway, nullptr, 16));
        const uint32_t netmask = static_cast<uint32_t>(std::stoul(mask, nullptr, 16));
        const unsigned routeFlags = static_cast<unsigned>(std::stoul(flags, nullptr, 16));
        // Bit 1 marks a route that is up. The target masked with the netmask must equal the
        // destination, which holds for a default route with mask 0 and destination 0.
        if (!(routeFlags & 1) || (target.s_addr & netmask) != dest)
            continue;
        // The number of set bits is the prefix length: 00FFFFFF gives 24, which beats a default
        // route with 0. Starting from -1 lets the default route win when nothing else matches, and
        // on a tie the earlier line stays.
        const int length = __builtin_popcount(netmask);
        if (length > bestLength) {
            bestLength = length;
            bestGateway = gw;
        }
    }
    if (bestGateway == 0)
        return std::string();
    in_addr gw{};
    gw.s_addr = bestGateway;
    return dotted(gw);
}

bool headerValue(const std::string& text, const std::string& name, std::string& value)
{
    std::string lower = text;
    std::string needle = name;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : needle)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Lowercasing keeps the length, so an offset found in the copy is valid in the original text.
    size_t at = lower.find(needle);
    if (at == std::string::npos)
        return false;
    at += needle.size();
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    size_t end = text.find_first_of("\r\n", at);
    value = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return true;
}

bool parseHttpUrl(const std::string& url, std::string& host, int& port, std::string& path)
{
    const size_t prefix = std::strlen(kHttpPrefix);
    if (url.size() <= prefix || url.compare(0, prefix, kHttpPrefix) != 0)
        return false;
    const size_t slash = url.find('/', prefix);
    const std::string hostPort = url.substr(prefix, slash == std::string::npos ? std::string::npos : slash - prefix);
    path = slash == std::string::npos ? "/" : url.substr(slash);
    const size_t colon = hostPort.find(':');
    host = hostPort.substr(0, colon);
    port = 80;
    // Text that is not a number becomes 0 and is rejected by the check below.
    if (colon != std::string::npos)
        port = std::atoi(hostPort.c_str() + colon + 1);
    return !host.empty() && port > 0;
}

std::string resolveControlUrl(const UpnpGateway& gateway, const std::string& location, const std::string& controlUrl)
{
    if (controlUrl.compare(0, std::strlen(kHttpPrefix), kHttpPrefix) == 0)
        return controlUrl;
    if (!controlUrl.empty() && controlUrl[0] == '/')
        return kHttpPrefix + gateway.host + ":" + std::to_string(gateway.port) + controlUrl;
    const size_t slash = location.rfind('/');
    return (slash == std::string::npos ? location : location.substr(0, slash + 1)) + controlUrl;
}

// Takes the text of the first tag written exactly as <name>, without prefix or attributes. A
// missing tag and an empty one both give an empty string, so callers cannot tell them apart.
std::string xmlValue(const std::string& text, const std::string& name)
{
    const std::string open = "<" + name + ">";
    const size_t at = text.find(open);
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + open.size();
    const size_t end = text.find('<', start);
    if (end == std::string::npos)
        return std::string();
    return text.substr(start, end - start);
}

bool readDescription(const std::string& description, UpnpGateway& gateway, std::string& controlUrl,
                     std::string& error)
{
    // The IP service is preferred, and the PPP one is tried only if the description does not
    // mention it. The chosen name also becomes the serviceType that each SOAP request must carry.
    std::string name = "WANIPConnection:1";
    size_t at = description.find(name);
    if (at == std::string::npos) {
        name = "WANPPPConnection:1";
        at = description.find(name);
    }
    if (at == std::string::npos) {
        error = "router has no wan connection";
        return false;
    }
    gateway.serviceType = kServicePrefix + name;
    const size_t serviceEnd = description.find("</service>", at);
    const size_t control = description.find("controlURL", at);
    // The control URL has to lie before the end of the same service block; one found further on
    // belongs to another service, which would not accept the mapping actions.
    if (control == std::string::npos || (serviceEnd != std::string::npos && control > serviceEnd)) {
        error = "router has no control url";
        return false;
    }
    const size_t open = description.find('>', control);
    if (open == std::string::npos) {
        error = "router has no control url";
        return false;
    }
    const size_t close = description.find('<', open + 1);
    controlUrl = trimmed(description.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1));
    return true;
}

bool httpExchange(const std::string& host, int port, const std::string& request, std::string& response,
                  std::string& error)
{
    response.clear();
    const Socket socket = connectWithTimeout(host, port, kHttpTimeoutMs);
    if (socket == kInvalidSocket) {
        error = "cannot reach router";
        return false;
    }
    // The limit applies to each recv, not to the whole response, so a peer that sends slowly can
    // take longer in total.
    timeval timeout{kHttpTimeoutMs / 1000, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (!sendAll(socket, request.data(), request.size())) {
        closeSocket(socket);
        error = "send failed";
        return false;
    }
    char buffer[2048];
    while (response.size() < kResponseLimit) {
        const ssize_t got = ::recv(socket, buffer, std::min(sizeof buffer, kResponseLimit - response.size()), 0);
        // The end of the response is the peer closing, hence the "Connection: close" in the
        // requests. A timeout or receive error also ends the loop, and whatever arrived by then
        // counts as a response.
        if (got <= 0)
            break;
        response.append(buffer, static_cast<size_t>(got));
    }
    closeSocket(socket);
    if (response.empty()) {
        error = "empty response";
        return false;
    }
    return true;
}

std::string soapRequest(const UpnpGateway& gateway, const std::string& action, const std::string& arguments)
{
    const std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                             "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:"
        + action + " xmlns:u=\"" + gateway.serviceType + "\">" + arguments + "</u:" + action + "></s:Body></s:Envelope>";
    // The SOAPAction header repeats the service type and action of the body, and the two must
    // agree. The length is taken from the finished body, so the body is built first.
    return "POST " + gateway.controlPath + " HTTP/1.1\r\nHost: " + gateway.host + ":" + std::to_string(gateway.port)
        + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + gateway.serviceType + "#" + action
        + "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool soapCall(const UpnpGateway& gateway, const std::string& action, const std::string& arguments,
              std::string& response, std::string& error)
{
    if (!httpExchange(gateway.host, gateway.port, soapRequest(gateway, action, arguments), response, error))
        return false;
    const std::string statusLine = response.substr(0, response.find("\r\n"));
    // Success needs both a 200 status line and no fault text anywhere in the response. On failure
    // the response stays filled, and the error is the router's own description if it gave one.
    if (statusLine.find(" 200") != std::string::npos && response.find("Fault") == std::string::npos)
        return true;
    error.clear();
    const size_t description = response.find("errorDescription");
    if (description != std::string::npos) {
        const size_t open = response.find('>', description);
        if (open != std::string::npos) {
            const size_t close = response.find('<', open + 1);
            error = response.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        }
    }
    if (error.empty())
        error = "router rejected " + action;
    return false;
}

bool addPortMapping(const UpnpGateway& gateway, uint16_t port, const std::string& lan, std::string& error)
{
    std::string response;
    // The external and internal port are the same. A lease of 0 asks for a mapping without expiry,
    // so it outlives the process unless it is deleted, which is why the entries are tagged.
    return soapCall(gateway, "AddPortMapping",
                    mappingArguments(port) + "<NewInternalPort>" + std::to_string(port)
                        + "</NewInternalPort><NewInternalClient>" + lan
                        + "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" + kDescription
                        + "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>",
                    response, error);
}

void removeTaggedMappings(const UpnpGateway& gateway, const std::string& lanAddress)
{
    std::vector<std::string> ports;
    // The table has no count to ask for, so the index rises until the router reports an error,
    // with a fixed bound for one that never does.
    for (int index = 0; index < kMaxMappingEntries; ++index) {
        std::string response, error;
        if (!soapCall(gateway, "GetGenericPortMappingEntry",
                      "<NewPortMappingIndex>" + std::to_string(index) + "</NewPortMappingIndex>", response, error))
            break;
        // Other hosts' mappings with our description are theirs to keep.
        if (xmlValue(response, "NewPortMappingDescription") == kDescription && xmlValue(response, "NewProtocol") == "UDP"
            && xmlValue(response, "NewInternalClient") == lanAddress) {
            const std::string port = xmlValue(response, "NewExternalPort");
            if (!port.empty())
                ports.push_back(port);
        }
    }
    // Deleted only after the listing is complete, because a deletion can shift the later indexes.
    // If entry 2 went during the walk, the old entry 3 would become 2 and be skipped.
    for (const std::string& port : ports) {
        std::string response, error;
        soapCall(gateway, "DeletePortMapping",
                 "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + port
                     + "</NewExternalPort><NewProtocol>UDP</NewProtocol>",
                 response, error);
    }
}

bool upnpDiscover(const std::string& relayAddress, UpnpGateway& gateway, std::string& location, std::string& error)
{
    const RouterTimings timings = routerTimings();
    const std::string lan = lanAddressToward(relayAddress);
    const std::string gatewayAddress = gatewayToward(relayAddress);
    const Socket socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        error = "ssdp socket";
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Binding to the LAN address makes the search leave from, and replies return to, the interface
    // that leads to the relay. With no LAN address the socket stays on the wildcard address.
    if (!lan.empty())
        ::inet_pton(AF_INET, lan.c_str(), &local.sin_addr);
    ::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
    timeval timeout{timings.ssdpReceiveMs / 1000, (timings.ssdpReceiveMs % 1000) * 1000};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const unsigned char ttl = 2;
    ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    if (!lan.empty()) {
        // Multicast follows its own interface choice, so the interface is set explicitly on hosts
        // that have several.
        in_addr interfaceAddress = local.sin_addr;
        ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof interfaceAddress);
    }
    const size_t requestLength = std::strlen(kMSearch);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(static_cast<uint16_t>(timings.ssdpPort));
    ::inet_pton(AF_INET, kSsdpGroup, &group.sin_addr);
    ::sendto(socket, kMSearch, requestLength, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&group), sizeof group);
    sockaddr_in gatewayTarget{};
    const bool haveGateway = !gatewayAddress.empty()
        && ::inet_pton(AF_INET, gatewayAddress.c_str(), &gatewayTarget.sin_addr) == 1;
    // Also asks the gateway directly, so discovery can work where multicast does not get through.
    if (haveGateway) {
        gatewayTarget.sin_family = AF_INET;
        gatewayTarget.sin_port = htons(static_cast<uint16_t>(timings.ssdpPort));
        ::sendto(socket, kMSearch, requestLength, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&gatewayTarget),
                 sizeof gatewayTarget);
    }
    std::string preferred, fallback;
    char buffer[2048];
    // Ends early once the gateway itself has answered. A timeout uses up one of the receives too,
    // so a silent network costs kSsdpReceives times the receive timeout.
    for (int i = 0; i < kSsdpReceives && preferred.empty(); ++i) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got =
            ::recvfrom(socket, buffer, sizeof buffer - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got <= 0)
            continue;
        const std::string reply(buffer, static_cast<size_t>(got));
        std::string value;
        if (!headerValue(reply, "location:", value))
            continue;
        // A reply from the relay route's gateway is preferred, since that router is the one the
        // traffic passes. Of the other devices only the first is kept as a fallback.
        if (haveGateway && from.sin_addr.s_addr == gatewayTarget.sin_addr.s_addr)
            preferred = value;
        else if (fallback.empty())
            fallback = value;
    }
    closeSocket(socket);
    std::vector<std::string> candidates;
    if (!preferred.empty())
        candidates.push_back(preferred);
    if (!fallback.empty() && fallback != preferred)
        candidates.push_back(fallback);
    if (candidates.empty()) {
        error = "no router answered";
        return false;
    }
    for (const std::string& candidate : candidates) {
        UpnpGateway found;
        bool tryNext = false;
        if (describeGateway(candidate, found, error, tryNext)) {
            gateway = found;
            location = candidate;
            return true;
        }
        // The fallback is tried only if the preferred location was malformed or unreachable. The
        // outputs are written on success alone, and error keeps the text of the last candidate.
        if (!tryNext)
            return false;
    }
    return false;
}

bool upnpMapPort(uint16_t port, const std::string& relayAddress, bool addMode, PortMappingState& state,
                 std::string& error)
{
    // Reset first so that no address from an earlier run survives. After a failure the state may
    // be partly filled, for instance with just the LAN address.
    state = PortMappingState();
    if (port == 0) {
        error = "bad port";
        return false;
    }
    const std::string lan = lanAddressToward(relayAddress);
    // A loopback address means the relay is on this machine, and a router could not forward to it.
    if (lan.empty() || lan.compare(0, 4, "127.") == 0) {
        error = "no lan address";
        return false;
    }
    state.lanAddress = lan;
    UpnpGateway gateway;
    std::string location;
    if (!upnpDiscover(relayAddress, gateway, location, error))
        return false;
    // Both queries are optional: their errors go to a separate string, and a failure leaves the
    // external address empty or alreadyMapped unset without stopping the mapping.
    std::string response, ignored;
    if (soapCall(gateway, "GetExternalIPAddress", std::string(), response, ignored))
        state.externalAddress = xmlValue(response, "NewExternalIPAddress");
    if (soapCall(gateway, "GetSpecificPortMappingEntry", mappingArguments(port), response, ignored))
        state.alreadyMapped = xmlValue(response, "NewInternalClient") == lan
            && xmlValue(response, "NewInternalPort") == std::to_string(port);
    if (addMode) {
        // Clears what earlier runs on this host left behind, possibly under other ports, before
        // adding the current one.
        removeTaggedMappings(gateway, lan);
        return addPortMapping(gateway, port, lan, error);
    }
    // A check adds first, so a working mapping is not taken down for a moment. Only if the router
    // refuses are the tagged entries deleted and the add tried once more.
    if (addPortMapping(gateway, port, lan, error))
        return true;
    removeTaggedMappings(gateway, lan);
    error.clear();
    return addPortMapping(gateway, port, lan, error);
}

// Best effort: it searches for the router again and gives up silently if none answers. Entries are
// matched by the current LAN address, so ones made under a previous address stay.
void removeMappingsAtStop(const std::string& relayAddress)
{
    UpnpGateway gateway;
    std::string location, error;
    if (!upnpDiscover(relayAddress, gateway, location, error))
        return;
    removeTaggedMappings(gateway, lanAddressToward(relayAddress));
}

} // namespace portix
