/*
 * Keeps a device registered with its relay and carries remote streams over the resulting tunnel.
 * runRelaySession loops on one thread: registerWithRelay connects and exchanges the HELLO line,
 * then serveTunnel turns the socket into a Tunnel and blocks until it closes; failures lead to a
 * wait and another round. Frames from relay and direct tunnels enter at onRelayFrame, which
 * handles control types and hands the rest to applyStreamRule. Other threads end the session
 * through stopRelaySession, using the stop flag and the current tunnel slot; the flag has to be
 * set before the tunnel is closed, or the loop would reconnect.
 */
#include "relay/tunnel/relay_session.h"

#include "relay/tunnel/client_config.h"
#include "relay/tunnel/client_log.h"
#include "relay/tunnel/direct_path_hooks.h"
#include "relay/tunnel/socket_util.h"
#include "relay/tunnel/stop_flags.h"
#include "relay/tunnel/stream.h"
#include "relay/tunnel/tunnel.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sys/socket.h>
#include <thread>

namespace portix {
namespace {

constexpr int kRelayConnectTimeoutMs = 8000;
// For one byte, not for the line: after each byte the 15 s start again.
constexpr int kHelloByteTimeoutMs = 15000;
constexpr size_t kHelloLineLimit = 4096;
constexpr int kUnreachableDelayMs = 30000;
constexpr int kRejectedDelayMs = 30000;
constexpr int kNameInUseDelayMs = 5000;
constexpr int kNameInUseQuickRetries = 6;
constexpr int kLostDelayMs = 5000;
constexpr int kSliceMs = 100;
// In slices of 100 ms: 150 make 15 s between pings, and 300 below make 30 s between health lines.
constexpr int kKeepaliveSlices = 150;
constexpr int kHealthSlices = 300;
constexpr int kMaxKeyLength = 64;
constexpr int kMinViaLength = 2;
constexpr int kMaxViaLength = 63;
const char kNameInUse[] = "name_in_use";

std::atomic<int> relayIdleSeconds{TunnelLimits().idleSeconds};

// Reached from stop requests on other threads, possibly while the process exits.
std::mutex& currentTunnelMutex = *new std::mutex;
// Never deleted, since static destruction could otherwise take slot and mutex from under a thread
// still using them.
std::shared_ptr<Tunnel>& currentTunnelSlot = *new std::shared_ptr<Tunnel>;

// serveTunnel still holds its own reference when it clears the slot, so the last one is not
// dropped under this mutex.
void setCurrentTunnel(std::shared_ptr<Tunnel> tunnel)
{
    std::lock_guard<std::mutex> lock(currentTunnelMutex);
    currentTunnelSlot = std::move(tunnel);
}

bool stopping() { return sessionStop().load() || stopRequested(); }

// Waits for one byte of the answer in short slices, so a stop is seen at once.
int waitReadable(Socket socket, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A stop and a timeout both give 0; registerWithRelay tells them apart by asking
        // stopping() again.
        if (stopping())
            return 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return 0;
        const int ready = selectSocket(socket, true, false, static_cast<int>(std::min<long long>(left, kSliceMs)));
        if (ready != 0)
            return ready;
    }
}

// lineEnded tells a whole line from one cut off by a timeout or close; "OK" without a newline does
// not count as registered.
struct HelloAnswer {
    std::string text;
    bool lineEnded = false;
};

// Reads byte by byte so that nothing after the newline is taken from the socket: what follows
// belongs to the Tunnel that gets it next.
HelloAnswer readHelloAnswer(Socket socket)
{
    HelloAnswer answer;
    while (answer.text.size() <= kHelloLineLimit) {
        if (waitReadable(socket, kHelloByteTimeoutMs) <= 0)
            break;
        char c = 0;
        const ssize_t got = ::recv(socket, &c, 1, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (c == '\n') {
            answer.lineEnded = true;
            break;
        }
        answer.text += c;
    }
    if (answer.lineEnded && !answer.text.empty() && answer.text.back() == '\r')
        answer.text.pop_back();
    return answer;
}

// Sends the first ping at once, then one about every 15 s. It ends on its own within about one
// slice after the tunnel closes, which lets serveTunnel join it.
void keepaliveLoop(const std::shared_ptr<Tunnel>& tunnel)
{
    installTerminateHandler();
    while (!tunnel->closed()) {
        if (sessionStop().load())
            return;
        if (!tunnel->sendFrame(FrameType::Ping, 0))
            return;
        for (int i = 0; i < kKeepaliveSlices && !tunnel->closed() && !sessionStop().load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    }
}

void healthThreadMain()
{
    installTerminateHandler();
    while (!sessionStop().load()) {
        for (int i = 0; i < kHealthSlices && !sessionStop().load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
        if (!sessionStop().load())
            healthEvent("periodic");
    }
}

// The relay tunnel's handler holds it weakly, so the handler alone never keeps it.
FrameHandler relayFrameHandler(const std::weak_ptr<Tunnel>& weak)
{
    return [weak](uint8_t type, uint32_t sid, const uint8_t* payload, uint16_t len) {
        if (std::shared_ptr<Tunnel> tunnel = weak.lock())
            onRelayFrame(tunnel, type, sid, payload, len);
    };
}

void onDirectTunnelFrame(const std::shared_ptr<Tunnel>& tunnel, uint8_t type, uint32_t sid, const uint8_t* payload,
                         uint16_t len)
{
    onRelayFrame(tunnel, type, sid, payload, len);
}

void onDirectTunnelClosed(const std::shared_ptr<Tunnel>& tunnel) { teardownStreams(tunnel.get(), "direct path down"); }

void applyStreamRule(const std::shared_ptr<Tunnel>& tunnel, uint8_t type, uint32_t sid, const uint8_t* payload,
                     uint16_t len)
{
    const std::shared_ptr<Stream> stream = findStream(tunnel.get(), sid);
    if (!stream) {
        // A RESET for an unknown sid gets no answer; otherwise two ends that both forgot the
        // stream would send RESETs back and forth without end.
        if (type != static_cast<uint8_t>(FrameType::Reset)) {
            logDebug(std::string("[client] ") + frameTypeName(type) + " for unknown sid " + std::to_string(sid));
            tunnel->sendFrame(FrameType::Reset, sid);
        }
        return;
    }
    switch (static_cast<FrameType>(type)) {
    case FrameType::Data: stream->pushReceived(payload, len); break;
    case FrameType::Eof: stream->markRemoteEof(); break;
    case FrameType::Reset: stream->close("peer RESET"); break;
    case FrameType::Window:
        // The credit is four bytes, lowest first: 00 00 01 00 adds 65536. The casts come before
        // the shifts because a byte of 0x80 or more moved 24 places would overflow an int. Other
        // lengths are ignored.
        if (len == 4) {
            stream->addWindowCredit(static_cast<uint32_t>(payload[0]) | (static_cast<uint32_t>(payload[1]) << 8)
                                    | (static_cast<uint32_t>(payload[2]) << 16)
                                    | (static_cast<uint32_t>(payload[3]) << 24));
        }
        break;
    default: break;
    }
}

// Finds the line starting with key and a colon; atoi skips the blanks and stops at the unit, so
// "VmRSS: 20480 kB" gives 20480. -1 means that no such line was found.
int readProcStatusValue(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::atoi(line.c_str() + prefix.size());
    }
    return -1;
}

int openHandleCount()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (dirent* entry = ::readdir(dir))
        count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
    return count - 1; // the listing's own handle
}

struct Registration {
    Socket socket = kInvalidSocket;
    int delayMs = 0; // wait before the next round when socket is invalid
};

// Connects and registers; an invalid socket with delay 0 means the session is stopping.
Registration registerWithRelay(const AppliedSettings& settings, int& nameInUse)
{
    // nameInUse is the caller's count over several rounds: OK sets it to 0, a rejection goes
    // through rejectionDelayMs, and a failed connect leaves it alone.
    Registration result;
    const std::string address = settings.server + ":" + std::to_string(settings.ctlPort);
    logDebug("[client] connecting to " + address);
    ConnectOptions options;
    options.cancelled = stopping;
    const Socket socket = connectWithTimeout(settings.server, settings.ctlPort, kRelayConnectTimeoutMs, options);
    // Asked before the socket is judged, so a cancelled connect is not logged as an unreachable
    // server; a connect that succeeded just before the stop is closed here.
    if (stopping()) {
        closeSocket(socket);
        return result;
    }
    if (socket == kInvalidSocket) {
        logError("[client] cannot reach server " + address + " " + wsaErrorName(-1) + ", retry in 30s...");
        result.delayMs = kUnreachableDelayMs;
        return result;
    }
    const std::string hello = helloLine(settings.authSn, settings.kovaId);
    // The result is not needed: if the send failed, no OK arrives and the rejection path below
    // takes over.
    sendAll(socket, hello.data(), hello.size());
    const HelloAnswer answer = readHelloAnswer(socket);
    if (stopping()) {
        closeSocket(socket);
        return result;
    }
    if (answer.lineEnded && answer.text == "OK") {
        nameInUse = 0;
        result.socket = socket;
        return result;
    }
    const bool inUse = isNameInUseAnswer(answer.text);
    result.delayMs = rejectionDelayMs(answer.text, nameInUse);
    const std::string shown = answer.text.empty() ? "(no response) " + wsaErrorName(-1) : printable(answer.text);
    logError("[client] registration rejected: " + shown
             + (inUse ? " \xE2\x80\x94 another client still holds this serial on the server" : "") + ", retry in "
             + std::to_string(result.delayMs / 1000) + "s...");
    closeSocket(socket);
    return result;
}

// Serves one registered connection until its tunnel ends; true to go on reconnecting.
bool serveTunnel(Socket socket)
{
    TunnelLimits limits;
    limits.idleSeconds = relayIdleSeconds.load();
    auto tunnel = std::make_shared<Tunnel>(socket, limits);
    // Published before start(), so a stop arriving during the start can already close it.
    setCurrentTunnel(tunnel);
    std::thread keepalive;
    try {
        tunnel->start(relayFrameHandler(tunnel));
        keepalive = std::thread([tunnel] { keepaliveLoop(tunnel); });
    } catch (const std::exception& e) {
        logError(std::string("[client] cannot start tunnel threads: ") + e.what());
        healthEvent("tunnel-start-failure");
        // Closed before the joins: the threads that did start run until the tunnel is closed.
        tunnel->close();
        if (keepalive.joinable())
            keepalive.join();
        tunnel->joinThreads();
        setCurrentTunnel(nullptr);
        sleepInterruptible(kLostDelayMs);
        return true;
    }
    // A stop that came between the OK and the slot above found no tunnel to close.
    if (sessionStop().load())
        tunnel->close();
    healthEvent("registered");
    // The count goes up below when a tunnel is lost, which keeps a first registration from waking
    // the router.
    if (healthCounters().reconnects.load() > 0)
        directPath().wakeRouter("relay reconnect");
    tunnel->waitClosed();
    const std::string reason = tunnel->closeReason();
    keepalive.join();
    teardownStreams(tunnel.get(), "tunnel teardown");
    tunnel->joinThreads();
    // Cleared after the teardown, so a status line or a stop in the meantime still finds the
    // object.
    setCurrentTunnel(nullptr);
    if (sessionStop().load())
        return false;
    ++healthCounters().reconnects;
    logError("[client] tunnel lost (" + reason + "), reconnect in 5s...");
    healthEvent("tunnel-lost");
    sleepInterruptible(kLostDelayMs);
    return true;
}

} // namespace

namespace detail {
void setRelayIdleSecondsForTests(int seconds) { relayIdleSeconds.store(seconds); }
} // namespace detail

// The text may stand anywhere in the line, so "ERR name_in_use" counts; it is 11 characters long,
// so a shorter answer cannot hold it.
bool isNameInUseAnswer(const std::string& answer)
{
    return answer.size() >= 11 && answer.find(kNameInUse) != std::string::npos;
}

int rejectionDelayMs(const std::string& answer, int& nameInUse)
{
    if (!isNameInUseAnswer(answer)) {
        nameInUse = 0;
        return kRejectedDelayMs;
    }
    ++nameInUse;
    return nameInUse <= kNameInUseQuickRetries ? kNameInUseDelayMs : kRejectedDelayMs;
}

// Serial A1 with id k9 gives "HELLO role=client auth-sn=A1 kova-id=k9"; without an id that field
// is left out. The newline ends the request.
std::string helloLine(const std::string& authSn, const std::string& kovaId)
{
    return "HELLO role=client auth-sn=" + authSn + (kovaId.empty() ? std::string() : " kova-id=" + kovaId) + "\n";
}

// Hands out a counted copy, so the tunnel stays alive for the caller even if the slot is cleared
// right after.
std::shared_ptr<Tunnel> currentTunnel()
{
    std::lock_guard<std::mutex> lock(currentTunnelMutex);
    return currentTunnelSlot;
}

int runRelaySession()
{
    installTerminateHandler();
    const AppliedSettings settings = appliedSettings();
    if (settings.server.empty() || settings.authSn.empty() || settings.targetHost.empty() || settings.targetPort < 1) {
        logError("[client] missing server/auth-sn/target");
        return 1;
    }
    logInfo("[client] exe=" + modulePath());
    logInfo("[client] starting: server=" + settings.server + ":" + std::to_string(settings.ctlPort)
            + " auth-sn=" + settings.authSn + " target=" + settings.targetHost + ":"
            + std::to_string(settings.targetPort) + " verbose=" + (isVerbose() ? "1" : "0") + processStatusText());
    if (!directPath().start(onDirectTunnelFrame, onDirectTunnelClosed))
        logError("[client] direct path disabled, relay only");
    else if (directPath().localUdpPort() > 0 && !settings.server.empty())
        directPath().startRouterIfIdle();

    std::thread health(healthThreadMain);
    int nameInUse = 0;
    while (!sessionStop().load()) {
        // Drops the key of an earlier connection; a Key frame on the new one sets the next.
        directPath().setPunchKey(std::string());
        const Registration registration = registerWithRelay(settings, nameInUse);
        if (registration.socket == kInvalidSocket) {
            if (registration.delayMs == 0)
                break;
            sleepInterruptible(registration.delayMs);
            continue;
        }
        logInfo("[client] '" + settings.authSn + "' registered, target " + settings.targetHost + ":"
                + std::to_string(settings.targetPort));
        if (!serveTunnel(registration.socket))
            break;
    }
    // The loop can also end on a process stop with this flag still clear; without setting it the
    // health thread would not end and join() would block forever.
    sessionStop().store(true);
    directPath().stop();
    health.join();
    return 0;
}

void stopRelaySession()
{
    sessionStop().store(true);
    directPath().stop();
    // The mutex is already released when close() runs; the copy keeps the tunnel alive.
    if (const std::shared_ptr<Tunnel> tunnel = currentTunnel())
        tunnel->close();
    teardownStreams(nullptr, "tunnel teardown");
}

void closeRelaySession(const std::string& reason)
{
    logInfo("[client] ending relay session: " + reason);
    stopRelaySession();
}

void onRelayFrame(const std::shared_ptr<Tunnel>& tunnel, uint8_t type, uint32_t sid, const uint8_t* payload,
                  uint16_t len)
{
    // A case that returns has dealt with the frame; one that breaks, such as a key longer than 64
    // bytes, goes on to the stream rule.
    switch (static_cast<FrameType>(type)) {
    case FrameType::Open: openStream(tunnel, sid); return;
    case FrameType::Ping: tunnel->sendFrame(FrameType::Pong, 0); return;
    case FrameType::Pong: return;
    case FrameType::Peer: directPath().onPeer(payload, len); return;
    case FrameType::Key:
        if (payload && len >= 1 && len <= kMaxKeyLength) {
            directPath().setPunchKey(std::string(reinterpret_cast<const char*>(payload), len));
            logInfo("[p2p] punch key ready");
            return;
        }
        break;
    case FrameType::Via:
        if (payload && len >= kMinViaLength && len <= kMaxViaLength) {
            const std::string text(reinterpret_cast<const char*>(payload), len);
            directPath().setRendezvous6(text);
            logInfo("[p2p] ipv6 rendezvous " + printable(text));
            return;
        }
        break;
    default: break;
    }
    applyStreamRule(tunnel, type, sid, payload, len);
}

void healthEvent(const std::string& event)
{
    // The counters are read one after another while streams go on changing them, so the numbers in
    // one line need not add up exactly.
    HealthCounters& counters = healthCounters();
    logInfo("[health] " + event + " active=" + std::to_string(activeStreamCount())
            + " opened=" + std::to_string(counters.opened.load()) + " closed=" + std::to_string(counters.closed.load())
            + " aborted=" + std::to_string(counters.aborted.load()) + " dialFail="
            + std::to_string(counters.dialFail.load()) + " spawnFail=" + std::to_string(counters.spawnFail.load())
            + " reconnects=" + std::to_string(counters.reconnects.load())
            + (directPath().activeTunnel() ? " direct=up" : " direct=down") + directPath().transportStats()
            + directPath().routerStatusText() + processStatusText());
}

std::string processStatusText()
{
    // rssMB is in whole megabytes: 20480 kB gives 20, and an unreadable value gives 0, whereas
    // threads shows -1 in that case.
    const int rssKb = readProcStatusValue("VmRSS");
    std::string text = " threads=" + std::to_string(readProcStatusValue("Threads")) + " handles="
        + std::to_string(openHandleCount()) + " rssMB=" + std::to_string(rssKb < 0 ? 0 : rssKb / 1024);
    const std::shared_ptr<Tunnel> tunnel = currentTunnel();
    if (!tunnel)
        return text + " tunnel=none";
    return text + " qBytes=" + std::to_string(tunnel->totalQueuedBytes()) + tunnel->counterText();
}

void sleepInterruptible(int ms)
{
    while (ms > 0) {
        if (sessionStop().load() || stopRequested())
            return;
        const int slice = std::min(ms, kSliceMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        ms -= slice;
    }
}

} // namespace portix
