#pragma once
// TCP ports a test means to be free until something of its own binds them. The kernel takes the
// local port of every outgoing connection on the machine from ip_local_port_range, so a port
// found there (by binding port 0) can be taken by anybody's connect() before the test's service
// binds it. These come from outside that range, where only an explicit bind takes a port.
// Plain POSIX, so the relay tests and the benchmarks use it too.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>

namespace testports {

struct PortRange {
    int low;
    int high;
};

// The kernel's range for the local ports of outgoing connections.
inline PortRange ephemeralRange()
{
    PortRange range{32768, 60999};
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = 0;
    if (file >> low >> high && low > 0 && high >= low && high <= 65535)
        range = {low, high};
    return range;
}

// Nobody holds the port on any IPv4 or IPv6 address. Bound without SO_REUSEADDR, so a port
// that still has connections in TIME_WAIT counts as held.
inline bool tcpPortFree(int port)
{
    const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v4 < 0)
        return false;
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(uint16_t(port));
    const bool free4 = ::bind(v4, reinterpret_cast<sockaddr*>(&any4), sizeof any4) == 0;
    ::close(v4);
    if (!free4)
        return false;
    const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6 < 0)
        return true; // no IPv6 here: nothing can hold the port there
    const int only = 1;
    ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(uint16_t(port));
    const bool free6 = ::bind(v6, reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0;
    ::close(v6);
    return free6;
}

// A TCP port outside the ephemeral range that nobody holds now; 0 when none is found. Tests
// running at the same time start at random places, and one process never gets the same port
// twice in a row of calls, so several ports picked one after the other are distinct.
inline int freeTcpPort()
{
    constexpr int kLowest = 10000; // above the well-known and registered ports services use
    const PortRange ephemeral = ephemeralRange();
    const int below = ephemeral.low > kLowest ? ephemeral.low - kLowest : 0;
    const int above = 65535 - ephemeral.high;
    const int candidates = below + above;
    if (candidates <= 0)
        return 0;
    static std::atomic<unsigned> next{[] {
        std::random_device entropy;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        return unsigned(entropy()) ^ unsigned(::getpid()) * 2654435761u ^ unsigned(now);
    }()};
    for (int tried = 0; tried < candidates; ++tried) {
        const int index = int(next.fetch_add(1) % unsigned(candidates));
        const int port = index < below ? kLowest + index : ephemeral.high + 1 + (index - below);
        if (tcpPortFree(port))
            return port;
    }
    return 0;
}

// A free port no other test on the machine holds a claim on while this one lives. For servers
// that bind with SO_REUSEPORT (smbd): a second one that happened onto the same free port would
// bind beside the first and share its connections, so a free port alone is not enough. The
// claim is a lock on a file named after the port, which the kernel drops with the process.
class ClaimedTcpPort {
public:
    ClaimedTcpPort()
    {
        const char* const folder = "/tmp/kova-test-port-claims";
        ::mkdir(folder, 01777);
        ::chmod(folder, 01777);
        for (int tried = 0; tried < 1000 && port_ == 0; ++tried) {
            const int port = freeTcpPort();
            if (port == 0)
                return;
            const std::string path = std::string(folder) + "/" + std::to_string(port);
            const int claim = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (claim < 0)
                continue;
            // Claimed and still free: a claim taken just after another test's server bound the
            // port must not count.
            if (::flock(claim, LOCK_EX | LOCK_NB) == 0 && tcpPortFree(port)) {
                port_ = port;
                claim_ = claim;
            } else {
                ::close(claim);
            }
        }
    }
    ~ClaimedTcpPort()
    {
        if (claim_ >= 0)
            ::close(claim_);
    }
    ClaimedTcpPort(const ClaimedTcpPort&) = delete;
    ClaimedTcpPort& operator=(const ClaimedTcpPort&) = delete;

    int port() const { return port_; }

private:
    int port_ = 0;
    int claim_ = -1;
};

} // namespace testports
