/*
 * Runs a DirectPath inside the test process and lets a test watch it through its log file, the
 * datagrams it sends to loopback sockets, and the frames and closings it reports to callbacks. A
 * test builds a DirectRig, sets reply if it needs one, calls start(), then feeds PEER text through
 * peer(). Frames are copied under the rig's mutex, while peer state is read under that peer's own
 * mutex. Results turn up at some later moment, so tests poll for them with waitUntil or
 * LogFile::wait.
 */
#pragma once
// In-process rig for the direct path: the client's log in a private data folder, a
// UDP stand-in for the relay's rendezvous, a DirectPath with a recording frame
// dispatch, and raw UDP sockets for hand-made texts and datagrams.
#include "phone_standin.h"
#include "relay/direct/direct_path.h"
#include "relay/tunnel/client_config.h"
#include "relay/tunnel/client_log.h"
#include "relay/tunnel/tunnel.h"
#include "support/temp_system_drive.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace directtest {

// A file that cannot be opened reads as an empty string, so polling a log that does not exist yet
// just finds no match.
inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The condition is tested before the clock, so it runs at least once even with a timeout of 0. It
// runs on the calling thread, between sleeps.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs, int stepMs = 10)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
}

// The client's log written to a file of a private data folder.
class LogFile {
public:
    LogFile()
    {
        ::setenv("ProgramData", (drive_.path() + "/ProgramData").c_str(), 1);
        ::mkdir((drive_.path() + "/ProgramData").c_str(), 0755);
        ::mkdir((drive_.path() + "/prog").c_str(), 0755);
        // The folders and the program directory come first, so that the config files and the log
        // created below land in the temporary drive.
        portix::detail::setProgramDirForTests(drive_.path() + "/prog");
        portix::ensureConfigFiles();
        portix::openLogFile();
    }
    ~LogFile() { portix::detail::setProgramDirForTests(std::string()); }
    std::string text() const { return readText(portix::logFilePath()); }
    int count(const std::string& needle) const
    {
        const std::string all = text();
        int n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }
    // Counts from the start of the log, so waiting for a second occurrence needs times = 2 even
    // when the first was already waited for.
    bool wait(const std::string& needle, int timeoutMs, int times = 1) const
    {
        return waitUntil([&] { return count(needle) >= times; }, timeoutMs, 20);
    }

private:
    TempSystemDrive drive_;
};

class UdpSocket {
public:
    explicit UdpSocket(const char* address = "127.0.0.1", int family = AF_INET, int port = 0)
    {
        fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (family == AF_INET) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, address, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
            // With port 0 the kernel picks a free port at bind, and getsockname then tells which
            // one.
            socklen_t length = sizeof local;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
            port_ = ntohs(local.sin_port);
        } else {
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address, &local.sin6_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
            socklen_t length = sizeof local;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
            port_ = ntohs(local.sin6_port);
        }
    }
    ~UdpSocket() { ::close(fd_); }
    int port() const { return port_; }
    void sendTo(int port, const Bytes& data, const char* address = "127.0.0.1")
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &to.sin_addr);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void sendText(int port, const std::string& text) { sendTo(port, bytesOf(text)); }
    // One datagram within the time limit, or empty.
    Bytes receive(int timeoutMs, sockaddr_storage* from = nullptr)
    {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0)
            return Bytes();
        // An empty datagram looks the same as a timeout to the caller, and one longer than 4096
        // bytes is cut to that size.
        Bytes data(4096);
        sockaddr_storage source{};
        socklen_t length = sizeof source;
        const ssize_t n = ::recvfrom(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (from)
            *from = source;
        return data;
    }
    // Every datagram arriving within the time, as text.
    std::vector<std::string> collect(int ms)
    {
        std::vector<std::string> all;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            const Bytes d = receive(10);
            if (!d.empty())
                all.emplace_back(d.begin(), d.end());
        }
        return all;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

struct SeenFrame {
    uint8_t type;
    uint32_t sid;
    std::string payload;
};

class DirectRig {
public:
    // What the frame dispatch does with a frame (beyond recording it).
    std::function<void(const std::shared_ptr<portix::Tunnel>&, const SeenFrame&)> reply;

    DirectRig()
    {
        portix::PortixClientCfg cfg;
        cfg.server = "127.0.0.1";
        cfg.authSn = "TESTSERIAL";
        portix::applyClientConfig(cfg);
    }
    ~DirectRig()
    {
        // Stopped by hand before the members go: the callbacks given to start() use mutex_,
        // frames_ and closedCalls, which are declared after path and are therefore destroyed
        // before it.
        path.stop();
        // The timings are shared by the whole process; without this the next test would inherit
        // shortened ones.
        portix::detail::setDirectTimingsForTests(portix::DirectTimings());
    }

    bool start()
    {
        return path.start(
            "127.0.0.1", relay.port(), "PUNCH role=client auth-sn=TESTSERIAL",
            [this](const std::shared_ptr<portix::Tunnel>& tunnel, uint8_t type, uint32_t sid, const uint8_t* payload,
                   uint16_t len) {
                SeenFrame f{type, sid, std::string(reinterpret_cast<const char*>(payload), len)};
                {
                    // Released before reply runs, because a reply that calls frames() or
                    // countFrames() would otherwise lock the same mutex twice.
                    std::lock_guard<std::mutex> lock(mutex_);
                    frames_.push_back(f);
                }
                if (type == 6)
                    tunnel->sendFrame(portix::FrameType::Pong, 0);
                if (reply)
                    reply(tunnel, f);
            },
            [this](const std::shared_ptr<portix::Tunnel>&) { ++closedCalls; });
    }

    void peer(int port, const std::string& key, const std::string& extra = std::string(),
              const std::string& address = "127.0.0.1")
    {
        // extra has to bring its own leading space: port 4000, key phone-key-000001 and extra "
        // inst=A" give "4000 phone-key-000001 inst=A" after the address.
        const std::string text = address + " " + std::to_string(port) + " " + key + extra + "\r\n";
        path.onPeer(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()));
    }

    int clientPort() { return path.localUdpPort(); }

    std::vector<SeenFrame> frames()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    int countFrames(uint8_t type, uint32_t sid)
    {
        int n = 0;
        for (const SeenFrame& f : frames())
            n += f.type == type && f.sid == sid ? 1 : 0;
        return n;
    }
    portix::DirectPath::PeerPtr onlyPeer()
    {
        // Peers that are closing still count until they are removed, so a replaced peer can make
        // this null for a while.
        const auto all = path.peersSnapshot();
        return all.size() == 1 ? all[0] : nullptr;
    }
    template <typename F> auto withPeer(F read) -> decltype(read(std::declval<portix::DirectPath::Peer&>()))
    {
        // Needs exactly one peer, as the pointer is used straight away. read runs with the peer's
        // mutex held, so it must not lock that mutex again.
        const auto peer = onlyPeer();
        std::lock_guard<std::mutex> lock(peer->mutex);
        return read(*peer);
    }

    LogFile log;
    UdpSocket relay;
    portix::DirectPath path;
    std::atomic<int> closedCalls{0};

private:
    std::mutex mutex_;
    std::vector<SeenFrame> frames_;
};

} // namespace directtest
