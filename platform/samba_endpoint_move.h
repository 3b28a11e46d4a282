#pragma once
#include <linux/filter.h>

#include <map>
#include <string>
#include <vector>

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

} // namespace samba
} // namespace platform
