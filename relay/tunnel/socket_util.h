#pragma once
// Small socket helpers shared by the relay tunnel and the direct path.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <netinet/in.h>

namespace portix {

using Socket = int;
constexpr Socket kInvalidSocket = -1;

// Windows socket error codes, the names the logs and close reasons use.
enum SocketError : int {
    kWsaEintr = 10004,
    kWsaEmfile = 10024,
    kWsaEwouldblock = 10035,
    kWsaEinprogress = 10036,
    kWsaEnotsock = 10038,
    kWsaEaddrinuse = 10048,
    kWsaEnetdown = 10050,
    kWsaEnetunreach = 10051,
    kWsaEnetreset = 10052,
    kWsaEconnaborted = 10053,
    kWsaEconnreset = 10054,
    kWsaEnobufs = 10055,
    kWsaEnotconn = 10057,
    kWsaEshutdown = 10058,
    kWsaEtimedout = 10060,
    kWsaEconnrefused = 10061,
    kWsaEhostunreach = 10065,
};

// The calling thread's last socket error (errno) as a Windows socket error code.
int lastSocketError();

// Name of a socket error code; a negative code means the calling thread's last error.
std::string wsaErrorName(int code);

// Options of connectWithTimeout beyond host, port and time limit.
struct ConnectOptions {
    // Local IPv4 address to bind before connecting; empty binds nothing.
    std::string sourceAddress;
    // Polled while waiting; true abandons the attempt.
    std::function<bool()> cancelled;
};

// A connected, blocking IPv4 TCP socket, or kInvalidSocket (the thread's last error
// then says why, except after a plain timeout).
Socket connectWithTimeout(const std::string& host, int port, int timeoutMs,
                          const ConnectOptions& options = {});

// IPv4 resolution with a one-entry cache (30 s for a success, 5 s for a failure).
bool resolveHost(const std::string& host, in_addr* address);

// poll() on one socket: above 0 ready, 0 timeout, below 0 error.
int selectSocket(Socket socket, bool readable, bool writable, int timeoutMs);

// Sends everything; false as soon as one send fails.
bool sendAll(Socket socket, const void* data, size_t length);

std::string formatAddr4(const sockaddr_in& address);
std::string formatAddr6(const sockaddr_in6& address);

// Closes a handle without disturbing the thread's last error.
void closeSocket(Socket socket);
bool setNonBlocking(Socket socket, bool nonBlocking);
void setNoDelay(Socket socket);

// True for an IPv4 literal in 127.0.0.0/8 or the name "localhost".
bool isLoopbackHost(const std::string& host);

namespace detail {
// resolveHost with an explicit clock reading, and the number of resolver calls so far.
bool resolveHostAt(const std::string& host, in_addr* address, std::chrono::steady_clock::time_point now);
uint64_t resolverCalls();
} // namespace detail

} // namespace portix
