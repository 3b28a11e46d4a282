#pragma once
#include <linux/filter.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform {
namespace samba {

// What a move of smbd's bind address or port reads and changes in the running smbd: its
// sockets as the kernel lists them, and a filter that narrows a listener to one address.

constexpr int kTcpEstablished = 0x01;
constexpr int kTcpListen = 0x0A;

// One line of /proc/net/tcp or tcp6: the local address as the kernel prints it (hex words).
struct TcpSocket {
    std::string local;
    int port = 0;
    int state = 0;
    unsigned long inode = 0;
};

std::vector<TcpSocket> tcpSockets();
// The address as /proc/net/tcp prints it: each 32-bit word of the network-order bytes in hex.
std::string kernelHex(const std::string& text);
// Socket inode -> descriptor number, for every socket the process holds.
std::map<unsigned long, int> socketsOf(int pid);
std::vector<int> childrenOf(int parent);
// A socket filter that lets through only packets sent to `address` (nothing when it is of
// the other family or empty): a listener keeps serving that address and no other.
std::vector<sock_filter> onlyTo(int family, const std::string& address);
// Puts the filter on a socket another process holds (reached through its descriptor table).
bool filterForeignSocket(int pid, int fd, const std::string& address);
// Takes the filter off again: the listener serves every address it is bound to.
bool unfilterForeignSocket(int pid, int fd);
// The listening sockets of the process on `port`: inode -> descriptor number.
std::map<unsigned long, int> listenersOf(int pid, int port);

// The connections among `among` that hold a file open to read or write its data, with the
// files they hold, from smbstatus's lock listing: a copy in flight. A folder held open (a
// file manager watching it for changes) or a file opened for its attributes is no copy.
std::map<int, std::set<std::string>> connectionsCopying(const nlohmann::json& locks, const std::set<int>& among);

// A move of smbd's endpoint that waits for the copies in flight where the address stays
// served: never longer than kLongestWait from when it was first seen, and meanwhile the old
// listeners take connections only where the move narrowed them.
class EndpointMoveWait {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kLongestWait{3};

    // The move to `target` is (still) under way; its wait counts from the first sight of it.
    void seen(const std::string& target, Clock::time_point now);
    bool overdue(Clock::time_point now) const { return waiting_ && now - since_ >= kLongestWait; }
    long waitedSeconds(Clock::time_point now) const;
    // The listeners now take connections only to `address` (empty: to none).
    void narrowedTo(const std::string& address);
    // Where the old listeners still take connections: false when the move closed them all;
    // `address` is left alone when no move narrowed them.
    bool listensOn(std::string* address) const;
    // The text has not been told yet for this move.
    bool untold(const std::string& text);
    void clear() { *this = EndpointMoveWait(); }

private:
    bool waiting_ = false;
    std::string target_;
    Clock::time_point since_;
    bool narrowed_ = false;
    std::string narrowedTo_;
    std::string told_;
};

} // namespace samba
} // namespace platform
