#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace platform {
namespace samba {

// Small pieces the parts of the Samba backend share.

using Clock = std::chrono::steady_clock;

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The IPv4 or IPv6 address smbd is told to listen on, at `port`; `anyV4` (network order) when
// it listens on every interface or the text is no address.
SocketAddress socketAddress(const std::string& text, int port, in_addr_t anyV4);

std::string lower(std::string text);
// The end of a tool's output on one line.
std::string lastLines(const std::string& text, size_t limit = 400);
bool readText(const std::string& path, std::string* out);
// Temporary file and rename; unchanged content is left alone.
bool writeIfChanged(const std::string& path, const std::string& text, mode_t mode, bool* changed);
std::string cmdlineOf(int pid);
int pidFromFile(const std::string& path);
// "ipv4:127.0.0.1:55544" -> "127.0.0.1"; "ipv6:[::1]:445" -> "::1".
std::string addressOf(const std::string& hostname);
// The process of an smbstatus entry.
int pidOf(const nlohmann::json& object);
// Where smbd's run-time files live: a folder per instance under the machine's run-time folder
// (memory, emptied at boot), so that a full data disk does not stop smbd. KOVA_SMB_RUN_DIR
// replaces the base (tests).
std::string runFolderFor(const std::string& folder);
bool removeTree(const std::string& path);

} // namespace samba
} // namespace platform
