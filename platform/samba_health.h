#pragma once
#include <string>

namespace platform {
namespace samba {

// What the health check asks smbd at `address` (empty or unspecified: every interface,
// reached on loopback) and `port`.

// Something takes TCP connections there.
bool smbdTakesConnections(const std::string& address, int port);
// An SMB2 NEGOTIATE there is answered with an SMB2 header.
bool smbdAnswersNegotiate(const std::string& address, int port);

} // namespace samba
} // namespace platform
