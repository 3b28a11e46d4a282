/*
 * Stateless helpers for the Samba code: socket addresses, text clean-up, reading and replacing
 * files, process lookups through /proc and pid files, fields of smbstatus JSON, and the run-time
 * folder. Failures show as false, 0 or empty text rather than as exceptions of their own, and
 * callers such as the stale-server search build on that.
 */
#include "platform/samba_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace platform {
namespace samba {

using nlohmann::json;

// Text that is no specific IPv6 address is tried as IPv4, and anything unspecified or unreadable
// becomes `anyV4`, given in network byte order. "::1" stays IPv6, while "::" or "" takes `anyV4`.
SocketAddress socketAddress(const std::string& text, int port, in_addr_t anyV4)
{
    SocketAddress out;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1 && !IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr)) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        out.length = sizeof(sockaddr_in6);
        return out;
    }
    // The IPv6 attempt used the same storage, so it is cleared before being filled as IPv4.
    out.storage = sockaddr_storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) != 1 || v4->sin_addr.s_addr == htonl(INADDR_ANY))
        v4->sin_addr.s_addr = anyV4;
    out.length = sizeof(sockaddr_in);
    return out;
}

std::string lower(std::string text)
{
    // tolower is undefined for negative values, hence the unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Makes one line for a message from the last `limit` bytes: "a\nb\n" becomes "a b".
std::string lastLines(const std::string& text, size_t limit)
{
    std::string tail = text.size() > limit ? text.substr(text.size() - limit) : text;
    std::replace(tail.begin(), tail.end(), '\n', ' ');
    while (!tail.empty() && tail.back() == ' ')
        tail.pop_back();
    return tail;
}

// Reads to end of file instead of asking for the size, which /proc files give as 0. If the file
// cannot be opened, *out is left untouched.
bool readText(const std::string& path, std::string* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *out = buffer.str();
    return true;
}

// *changed is set to true but never cleared, so one flag can gather several calls. `mode` applies
// only when the temporary file is created; equal text leaves the existing file as it is.
bool writeIfChanged(const std::string& path, const std::string& text, mode_t mode, bool* changed)
{
    std::string old;
    if (readText(path, &old) && old == text)
        return true;
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // A short write counts as failure. The rename comes last and replaces the file in one step, so
    // readers find the old text or the new, not a part.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::fsync(fd);
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    *changed = true;
    return true;
}

// Arguments end in NUL, so "smbd\0-s\0" reads "smbd -s ". Empty when the process is gone.
std::string cmdlineOf(int pid)
{
    std::string text;
    readText("/proc/" + std::to_string(pid) + "/cmdline", &text);
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

int pidFromFile(const std::string& path)
{
    std::string text;
    if (!readText(path, &text))
        return 0;
    return std::atoi(text.c_str());
}

std::string addressOf(const std::string& hostname)
{
    std::string text = hostname;
    const size_t colon = text.find(':');
    if (colon != std::string::npos && (text.compare(0, 4, "ipv4") == 0 || text.compare(0, 4, "ipv6") == 0))
        text = text.substr(colon + 1);
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        return text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    const size_t last = text.rfind(':');
    return last != std::string::npos && text.find(':') == last ? text.substr(0, last) : text;
}

// Accepts the pid as number or string; 0 means none, and callers must not signal it.
int pidOf(const json& object)
{
    const auto server = object.find("server_id");
    if (server == object.end() || !server->is_object())
        return 0;
    const auto pid = server->find("pid");
    if (pid == server->end())
        return 0;
    if (pid->is_number_integer())
        return pid->get<int>();
    return pid->is_string() ? std::atoi(pid->get<std::string>().c_str()) : 0;
}

std::string runFolderFor(const std::string& folder)
{
    std::string base;
    const char* own = std::getenv("KOVA_SMB_RUN_DIR");
    const char* session = std::getenv("XDG_RUNTIME_DIR");
    if (own && *own)
        base = own;
    else if (::geteuid() == 0)
        base = "/run/kova-service";
    else if (session && *session)
        base = std::string(session) + "/kova-service";
    else
        base = "/tmp/kova-service-" + std::to_string(::geteuid());
    // The same folder gives the same name in every run, so a later run can find what an earlier
    // one left.
    uint64_t hash = 1469598103934665603ull; // FNV-1a of the lasting folder
    for (const unsigned char c : folder) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char name[40];
    std::snprintf(name, sizeof name, "samba-%016llx", static_cast<unsigned long long>(hash));
    ::mkdir(base.c_str(), 0700);
    return base + "/" + name;
}

// FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
// removes symbolic links without following them. The first failure stops the walk.
bool removeTree(const std::string& path)
{
    return ::nftw(
               path.c_str(), [](const char* entry, const struct stat*, int, FTW*) { return ::remove(entry); }, 16,
               FTW_DEPTH | FTW_PHYS) == 0;
}

} // namespace samba
} // namespace platform
