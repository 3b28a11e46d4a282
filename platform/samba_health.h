#pragma once
#include <chrono>
#include <string>

namespace platform {
namespace samba {

// What the health check asks smbd at `address` (empty or unspecified: every interface,
// reached on loopback) and `port`.

// Something takes TCP connections there.
bool smbdTakesConnections(const std::string& address, int port);
// An SMB2 NEGOTIATE there is answered with an SMB2 header.
bool smbdAnswersNegotiate(const std::string& address, int port);

// The probes' record for one running smbd. A busy smbd (a flood of connections, a loaded
// machine) misses a probe now and then while it serves its sessions on, and a restart would
// cut every one of them: only one that misses every check, several in a row over a longer
// window, is judged gone.
class SmbdProbeRecord {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kMissesInARow = 3;
    static constexpr std::chrono::seconds kMissingWindow{60};

    // True when smbd is to be started again.
    bool missed(Clock::time_point now);
    void reached() { misses_ = 0; }
    int misses() const { return misses_; }

private:
    int misses_ = 0;
    Clock::time_point firstMiss_;
};

} // namespace samba
} // namespace platform
