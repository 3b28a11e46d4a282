#include "platform/samba_backend.h"
#include "platform/samba_endpoint_move.h"
#include "platform/samba_process.h"
#include "platform/samba_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace platform {
namespace samba {

std::vector<TcpSocket> tcpSockets()
{
    std::vector<TcpSocket> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            const size_t colon = local.find(':');
            if (colon == std::string::npos)
                continue;
            out.push_back({local.substr(0, colon), int(std::strtol(local.c_str() + colon + 1, nullptr, 16)),
                           int(std::strtol(state.c_str(), nullptr, 16)), inode});
        }
    }
    return out;
}

std::string kernelHex(const std::string& text)
{
    unsigned char bytes[16];
    size_t length = 0;
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1)
        length = 4;
    else if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1)
        length = 16;
    std::string hex;
    for (size_t word = 0; word < length; word += 4) {
        uint32_t value = 0;
        std::memcpy(&value, bytes + word, 4);
        char part[9];
        std::snprintf(part, sizeof part, "%08X", value);
        hex += part;
    }
    return hex;
}

std::map<unsigned long, int> socketsOf(int pid)
{
    std::map<unsigned long, int> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (!fds)
        return out;
    while (const dirent* entry = ::readdir(fds)) {
        char target[64] = {};
        if (::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0 &&
            std::strncmp(target, "socket:[", 8) == 0)
            out[std::strtoul(target + 8, nullptr, 10)] = std::atoi(entry->d_name);
    }
    ::closedir(fds);
    return out;
}

std::vector<int> childrenOf(int parent)
{
    std::vector<int> out;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return out;
    while (const dirent* entry = ::readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        std::string stat;
        if (pid <= 0 || !readText("/proc/" + std::to_string(pid) + "/stat", &stat))
            continue;
        const size_t close = stat.rfind(')');
        int ppid = 0;
        char state = 0;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == parent)
            out.push_back(pid);
    }
    ::closedir(proc);
    return out;
}

std::vector<sock_filter> onlyTo(int family, const std::string& address)
{
    const sock_filter drop = BPF_STMT(BPF_RET | BPF_K, 0);
    unsigned char bytes[16];
    const bool v4 = family == AF_INET && ::inet_pton(AF_INET, address.c_str(), bytes) == 1;
    const bool v6 = family == AF_INET6 && ::inet_pton(AF_INET6, address.c_str(), bytes) == 1;
    if (!v4 && !v6)
        return {drop};
    const int words = v4 ? 1 : 4;
    const int offset = v4 ? 16 : 24; // destination in the IPv4 / IPv6 header
    std::vector<sock_filter> program;
    for (int word = 0; word < words; ++word) {
        const uint32_t value = uint32_t(bytes[4 * word]) << 24 | uint32_t(bytes[4 * word + 1]) << 16 |
                               uint32_t(bytes[4 * word + 2]) << 8 | uint32_t(bytes[4 * word + 3]);
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_NET_OFF + offset + 4 * word)));
        // On a mismatch jump to the drop at the end.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, uint8_t(2 * (words - word) - 1)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu));
    program.push_back(drop);
    return program;
}

bool filterForeignSocket(int pid, int fd, const std::string& address)
{
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0)
        return false;
    const int socket = static_cast<int>(::syscall(SYS_pidfd_getfd, process, fd, 0));
    ::close(process);
    if (socket < 0)
        return false;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    bool done = ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    if (done) {
        std::vector<sock_filter> program = onlyTo(local.ss_family, address);
        const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
        done = ::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
    }
    ::close(socket);
    return done;
}

} // namespace samba

using namespace samba;
using nlohmann::json;

void SambaBackend::followEndpointLocked()
{
    if (pid_ <= 0 || !childAliveLocked())
        return;
    const std::string wanted = addressLocked();
    if (wanted == servedAddress_ && port_ == servedPort_)
        return;
    auto describe = [](const std::string& address, int port) {
        return (address.empty() ? std::string("every address") : address) + " port " + std::to_string(port);
    };
    const bool samePort = port_ == servedPort_;
    const std::string wantedHex = kernelHex(wanted);
    // Which connection of smbd reaches which local address.
    std::map<unsigned long, std::string> localOf;
    std::map<unsigned long, int> listeners;
    const std::map<unsigned long, int> parentSockets = socketsOf(pid_);
    for (const TcpSocket& socket : tcpSockets()) {
        if (socket.port != servedPort_)
            continue;
        if (socket.state == kTcpEstablished)
            localOf[socket.inode] = socket.local;
        else if (socket.state == kTcpListen && parentSockets.count(socket.inode))
            listeners[socket.inode] = parentSockets.at(socket.inode);
    }
    // Every address (on the same port) covers whatever was served; otherwise the old
    // listeners take no connection to a lost address any more, and those open end now.
    const bool loses = !samePort || !wanted.empty();
    bool narrowed = true;
    if (loses) {
        for (const auto& listener : listeners) {
            if (!filterForeignSocket(pid_, listener.second, samePort ? wanted : std::string())) {
                narrowed = false;
                break;
            }
        }
    }
    std::set<int> kept;
    for (const int child : childrenOf(pid_)) {
        for (const auto& socket : socketsOf(child)) {
            const auto local = localOf.find(socket.first);
            if (local == localOf.end())
                continue;
            if (!loses || (samePort && local->second == wantedHex)) {
                kept.insert(child);
            } else {
                ::kill(child, SIGTERM);
                report(false, "ended connection " + std::to_string(child) + " to an address no longer served");
            }
        }
    }
    // Copies in flight where the address stays served finish before smbd starts again.
    json status;
    std::set<int> copying;
    if (!kept.empty() && readStatusLocked("-L", &status)) {
        json files = status.value("open_files", json::object());
        if (!files.is_object())
            files = json::object();
        for (const auto& file : files.items()) {
            if (!file.value().is_object())
                continue;
            const json opens = file.value().value("opens", json::object());
            if (!opens.is_object())
                continue;
            for (const auto& open : opens.items()) {
                const int pid = std::atoi(open.key().c_str());
                if (kept.count(pid))
                    copying.insert(pid);
            }
        }
    }
    if (!copying.empty() && narrowed) {
        if (!followTold_)
            report(false, "smbd listens on " + describe(wanted, port_) + " once " + std::to_string(copying.size()) +
                              " connection(s) copying on " + describe(servedAddress_, servedPort_) + " finish");
        followTold_ = true;
        return;
    }
    report(false, "smbd restarted to listen on " + describe(wanted, port_) + " (was " +
                      describe(servedAddress_, servedPort_) + "): the bind address or port changed");
    stopLocked();
    std::string error;
    if (!startLocked(&error, nullptr))
        report(true, "smbd did not start on " + describe(wanted, port_) + ": " + error);
}

} // namespace platform
