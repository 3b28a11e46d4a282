/*
 * Moves a running smbd to a new bind address or port while letting copies on a still served
 * address finish. followEndpointLocked compares the wanted endpoint with the served one and finds
 * smbd's listeners and connections by matching socket inodes from the kernel's TCP tables with
 * those in each process's descriptor directory. It narrows the listeners with packet filters set
 * through duplicated descriptors, ends connections to lost addresses, and looks up the rest in the
 * lock listing. While copies run, move_ carries the wait from one call to the next; after that
 * smbd is stopped and started.
 */
#include "platform/samba_backend.h"
#include "platform/json_members.h"
#include "platform/samba_endpoint_move.h"
#include "platform/samba_process.h"
#include "platform/samba_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace platform {
namespace samba {

using nlohmann::json;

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
            // The inode is the tenth field. The queue and timer pairs are joined by colons, so
            // each reads as one token; a line too short for all ten is skipped.
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            const size_t colon = local.find(':');
            if (colon == std::string::npos)
                continue;
            // A local field "0100007F:01BD" with state "0A" becomes local "0100007F", port 445 and
            // state 10, which is kTcpListen.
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
        // readlink adds no terminator, so the zeroed buffer and the byte held back supply it. For
        // "socket:[12345]" the number starts at offset 8 and strtoul stops at the bracket. If two
        // descriptors share a socket, the one read last stays in the map, and either reaches the
        // same socket.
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
        // Names that are not numbers give 0 from atoi and drop out here, as does a process whose
        // stat cannot be read.
        if (pid <= 0 || !readText("/proc/" + std::to_string(pid) + "/stat", &stat))
            continue;
        // The command name stands in parentheses and may itself hold spaces or parentheses, as in
        // "12 (a) b) S 7". Parsing after the last one still finds state S and parent 7.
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
    // A filter's return value is the number of bytes to keep, so 0 discards the packet.
    const sock_filter drop = BPF_STMT(BPF_RET | BPF_K, 0);
    unsigned char bytes[16];
    const bool v4 = family == AF_INET && ::inet_pton(AF_INET, address.c_str(), bytes) == 1;
    const bool v6 = family == AF_INET6 && ::inet_pton(AF_INET6, address.c_str(), bytes) == 1;
    if (!v4 && !v6)
        return {drop};
    const int words = v4 ? 1 : 4;
    const int offset = v4 ? 16 : 24; // destination in the IPv4 / IPv6 header
    std::vector<sock_filter> program;
    // Each word takes a load and a compare, and a mismatch must skip the rest plus the accept. For
    // IPv4 the jump is 1. For IPv6 the first compare, at index 1, jumps 7 from index 2 to the drop
    // at index 9.
    for (int word = 0; word < words; ++word) {
        const uint32_t value = uint32_t(bytes[4 * word]) << 24 | uint32_t(bytes[4 * word + 1]) << 16 |
                               uint32_t(bytes[4 * word + 2]) << 8 | uint32_t(bytes[4 * word + 3]);
        // SKF_NET_OFF counts from the IP header, wherever the data handed to the filter begins.
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_NET_OFF + offset + 4 * word)));
        // On a mismatch jump to the drop at the end.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, uint8_t(2 * (words - word) - 1)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu));
    program.push_back(drop);
    return program;
}

namespace {

// A copy of the descriptor `fd` of process `pid`, -1 when it cannot be had.
int foreignSocket(int pid, int fd)
{
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0)
        return -1;
    // The duplicate refers to the same open socket, so an option set on it takes effect in the
    // other process, and closing it leaves that process's own descriptor open.
    const int socket = static_cast<int>(::syscall(SYS_pidfd_getfd, process, fd, 0));
    ::close(process);
    return socket;
}

} // namespace

bool filterForeignSocket(int pid, int fd, const std::string& address)
{
    const int socket = foreignSocket(pid, fd);
    if (socket < 0)
        return false;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    bool done = ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    if (done) {
        // The program follows the family the socket was bound with, not the one the address is
        // written in, because the destination lies at a different offset in each header.
        std::vector<sock_filter> program = onlyTo(local.ss_family, address);
        // The kernel copies the program during setsockopt, so the vector need not outlive the
        // call.
        const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
        done = ::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
    }
    ::close(socket);
    return done;
}

bool unfilterForeignSocket(int pid, int fd)
{
    const int socket = foreignSocket(pid, fd);
    if (socket < 0)
        return false;
    // The option ignores its value, but setsockopt rejects a length shorter than an int.
    const int unused = 0;
    // ENOENT means no filter was attached, which is the state asked for, so it counts as success.
    const bool done = ::setsockopt(socket, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) == 0 || errno == ENOENT;
    ::close(socket);
    return done;
}

std::map<unsigned long, int> listenersOf(int pid, int port)
{
    std::map<unsigned long, int> out;
    const std::map<unsigned long, int> sockets = socketsOf(pid);
    for (const TcpSocket& socket : tcpSockets()) {
        if (socket.port == port && socket.state == kTcpListen && sockets.count(socket.inode))
            out[socket.inode] = sockets.at(socket.inode);
    }
    return out;
}

std::map<int, std::set<std::string>> connectionsCopying(const json& locks, const std::set<int>& among)
{
    constexpr unsigned long kDataAccess = 0x1 | 0x2 | 0x4; // read, write, append data
    std::map<int, std::set<std::string>> out;
    const json files = locks.is_object() ? locks.value("open_files", json::object()) : json::object();
    if (!files.is_object())
        return out;
    for (const auto& file : files.items()) {
        if (!file.value().is_object())
            continue;
        const std::string name = textOf(file.value(), "filename");
        const std::string path = textOf(file.value(), "service_path") + "/" + name;
        struct stat info {};
        // A path that cannot be examined is still treated as a file, so it can hold the move back.
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            continue;
        const json opens = file.value().value("opens", json::object());
        if (!opens.is_object())
            continue;
        for (const auto& open : opens.items()) {
            // atoi stops at the first character that is no digit, so a key like "1234/56" yields
            // 1234.
            const int pid = std::atoi(open.key().c_str());
            if (!among.count(pid) || !open.value().is_object())
                continue;
            // A mask of 0x00120089 has bit 0x1 set and counts as a copy; 0x00100080 has none of
            // the three data bits and does not.
            const json mask = open.value().value("access_mask", json::object());
            const std::string hex = mask.is_object() ? textOf(mask, "hex") : std::string();
            // An open whose access is not listed is taken for a copy: cutting one is worse.
            if (hex.empty() || (std::strtoul(hex.c_str(), nullptr, 16) & kDataAccess) != 0)
                out[pid].insert(name);
        }
    }
    return out;
}

void EndpointMoveWait::seen(const std::string& target, Clock::time_point now)
{
    if (waiting_ && target == target_)
        return;
    // A new target during a wait keeps the first start time, so changing the endpoint again and
    // again cannot stretch the wait beyond its limit.
    if (!waiting_)
        since_ = now;
    waiting_ = true;
    target_ = target;
    told_.clear();
}

long EndpointMoveWait::waitedSeconds(Clock::time_point now) const
{
    return waiting_ ? long(std::chrono::duration_cast<std::chrono::seconds>(now - since_).count()) : 0;
}

void EndpointMoveWait::narrowedTo(const std::string& address)
{
    narrowed_ = true;
    narrowedTo_ = address;
}

bool EndpointMoveWait::listensOn(std::string* address) const
{
    if (!narrowed_)
        return true;
    if (narrowedTo_.empty())
        return false;
    *address = narrowedTo_;
    return true;
}

bool EndpointMoveWait::untold(const std::string& text)
{
    // Just the latest text is remembered, so an unchanged state stays quiet on repeated calls
    // while a changed one is told again.
    if (told_ == text)
        return false;
    told_ = text;
    return true;
}

} // namespace samba

using namespace samba;

void SambaBackend::followEndpointLocked()
{
    // Works on members guarded by the backend's mutex, which ensureServing holds around this call.
    if (pid_ <= 0 || !childAliveLocked())
        return;
    const std::string wanted = addressLocked();
    if (wanted == servedAddress_ && port_ == servedPort_) {
        // Moved back before the copies finished: the listeners take every served address again.
        std::string narrowedTo;
        // The test is true when the listeners were closed or narrowed to an address. With no
        // narrowing, narrowedTo stays empty and no descriptor is touched.
        if (!move_.listensOn(&narrowedTo) || !narrowedTo.empty()) {
            for (const auto& listener : listenersOf(pid_, servedPort_))
                unfilterForeignSocket(pid_, listener.second);
        }
        move_.clear();
        return;
    }
    auto describe = [](const std::string& address, int port) {
        return (address.empty() ? std::string("every address") : address) + " port " + std::to_string(port);
    };
    const bool samePort = port_ == servedPort_;
    const std::string wantedHex = kernelHex(wanted);
    // Which connection of smbd reaches which local address.
    std::map<unsigned long, std::string> localOf;
    for (const TcpSocket& socket : tcpSockets()) {
        // Listening sockets are left out, so a child is judged by its client connection and not by
        // a listener it may hold too.
        if (socket.port == servedPort_ && socket.state == kTcpEstablished)
            localOf[socket.inode] = socket.local;
    }
    const std::map<unsigned long, int> listeners = listenersOf(pid_, servedPort_);
    // Every address (on the same port) covers whatever was served; otherwise the old
    // listeners take no connection to a lost address any more, and those open end now.
    const bool loses = !samePort || !wanted.empty();
    bool narrowed = true;
    if (loses) {
        for (const auto& listener : listeners) {
            // After a port change the empty address yields the filter that drops everything, since
            // nothing on the old port stays served.
            if (!filterForeignSocket(pid_, listener.second, samePort ? wanted : std::string())) {
                // Without the filter the old listener could go on taking connections to a lost
                // address, so a failure here rules out waiting and leads straight to the restart.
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
    const auto now = Clock::now();
    move_.seen(describe(wanted, port_), now);
    // Recorded once the filters are in place, because the health probes ask move_ where the old
    // listeners still answer.
    if (loses && narrowed)
        move_.narrowedTo(samePort ? wanted : std::string());
    // Copies in flight where the address stays served finish before smbd starts again; a
    // folder watched for changes is no copy, and no copy holds the move back for ever.
    json status;
    std::map<int, std::set<std::string>> copying;
    // The listing is read only if a connection was kept; if reading fails, copying stays empty and
    // the restart goes ahead.
    if (!kept.empty() && readStatusLocked("-L", &status))
        copying = connectionsCopying(status, kept);
    const bool overdue = move_.overdue(now);
    // Returning here leaves the served endpoint as it was, so the next call finds the same
    // difference and takes the move up again.
    if (!copying.empty() && narrowed && !overdue) {
        std::string files;
        for (const auto& connection : copying) {
            for (const std::string& file : connection.second)
                files += (files.empty() ? "" : ", ") + file;
        }
        const std::string text = "smbd listens on " + describe(wanted, port_) + " once " +
                                 std::to_string(copying.size()) + " connection(s) copying on " +
                                 describe(servedAddress_, servedPort_) + " finish (" + files + "), at the latest in " +
                                 std::to_string(EndpointMoveWait::kLongestWait.count() * 60 - move_.waitedSeconds(now)) +
                                 " s";
        // The countdown is left out of the compared text, or each call would count as news and be
        // reported.
        if (move_.untold(std::to_string(copying.size()) + files))
            report(false, text);
        return;
    }
    if (!copying.empty() && overdue)
        report(false, "smbd waited " + std::to_string(move_.waitedSeconds(now)) + " s for " +
                          std::to_string(copying.size()) + " connection(s) copying on " +
                          describe(servedAddress_, servedPort_) + "; they end now");
    report(false, "smbd restarted to listen on " + describe(wanted, port_) + " (was " +
                      describe(servedAddress_, servedPort_) + "): the bind address or port changed");
    stopLocked();
    std::string error;
    if (!startLocked(&error, nullptr))
        report(true, "smbd did not start on " + describe(wanted, port_) + ": " + error);
}

} // namespace platform
