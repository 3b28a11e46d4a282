/*
 * Opens, waits on, writes to and describes sockets through POSIX calls while reporting errors as
 * Windows socket codes. A connect resolves the host through a one-entry cache shared by all
 * threads, binds a source address if one is given, starts without blocking and is polled until it
 * succeeds, fails, times out or is cancelled. The cause of a failure travels in errno, so it must
 * be read on the same thread before another call overwrites it.
 */
#include "relay/tunnel/socket_util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace portix {
namespace {

constexpr auto kCacheSuccessLife = std::chrono::milliseconds(30000);
constexpr auto kCacheFailureLife = std::chrono::milliseconds(5000);
constexpr int kCancelPollMs = 100;

// The mutex guards the other fields. ok tells a remembered address from a remembered failure, and
// when holds the clock reading from before the lookup, so a slow lookup uses up part of the
// entry's life.
struct ResolverCache {
    std::mutex mutex;
    bool filled = false;
    std::string host;
    in_addr address{};
    bool ok = false;
    std::chrono::steady_clock::time_point when;
};

ResolverCache& resolverCache()
{
    static ResolverCache cache;
    return cache;
}

std::atomic<uint64_t> resolverCallCount{0};

// Several errno values share one code, such as EPIPE and ECONNRESET. One that is not listed is
// moved up by 10000, so 2 becomes 10002.
int socketErrorFromErrno(int error)
{
    static const std::map<int, int> kCodes = {
        {EINTR, kWsaEintr},
        {EMFILE, kWsaEmfile},
        {ENFILE, kWsaEmfile},
        {EAGAIN, kWsaEwouldblock},
        {EINPROGRESS, kWsaEwouldblock}, // a pending non-blocking connect
        {EALREADY, kWsaEinprogress},
        {ENOTSOCK, kWsaEnotsock},
        {EBADF, kWsaEnotsock},
        {EACCES, 10013},
        {EFAULT, 10014},
        {EINVAL, 10022},
        {EMSGSIZE, 10040},
        {EPROTONOSUPPORT, 10043},
        {EOPNOTSUPP, 10045},
        {EAFNOSUPPORT, 10047},
        {EADDRINUSE, kWsaEaddrinuse},
        {EADDRNOTAVAIL, 10049},
        {ENETDOWN, kWsaEnetdown},
        {ENETUNREACH, kWsaEnetunreach},
        {ENETRESET, kWsaEnetreset},
        {ECONNABORTED, kWsaEconnaborted},
        {ECONNRESET, kWsaEconnreset},
        {EPIPE, kWsaEconnreset},
        {ENOBUFS, kWsaEnobufs},
        {ENOMEM, kWsaEnobufs},
        {EISCONN, 10056},
        {ENOTCONN, kWsaEnotconn},
        {ESHUTDOWN, kWsaEshutdown},
        {ETIMEDOUT, kWsaEtimedout},
        {ECONNREFUSED, kWsaEconnrefused},
        {EHOSTDOWN, 10064},
        {EHOSTUNREACH, kWsaEhostunreach},
    };
    if (error == 0)
        return 0;
    const auto it = kCodes.find(error);
    return it != kCodes.end() ? it->second : 10000 + error;
}

// A refused or failed connect leaves its cause in SO_ERROR; errno carries it on.
int pendingError(Socket socket)
{
    int error = 0;
    socklen_t length = sizeof error;
    // A failed query hands back its own errno, so it is not mistaken for 0, a completed connect.
    // Reading SO_ERROR also clears it, so the value must be kept from this one call.
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

bool bindSource(Socket socket, const std::string& source)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1) {
        // inet_pton leaves errno alone for malformed text, so a cause is set by hand.
        errno = EINVAL;
        return false;
    }
    return ::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

// Waits for the connect to finish, in short slices when it can be cancelled.
int waitConnected(Socket socket, int timeoutMs, const ConnectOptions& options)
{
    if (!options.cancelled)
        return selectSocket(socket, false, true, timeoutMs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Cancelling gives 0 just as a timeout does, so the caller cannot tell them apart. It is
        // noticed after about 100 ms at most, the longest slice.
        if (options.cancelled())
            return 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return 0;
        const int ready = selectSocket(socket, false, true, static_cast<int>(std::min<long long>(left, kCancelPollMs)));
        if (ready != 0)
            return ready;
    }
}

} // namespace

int lastSocketError() { return socketErrorFromErrno(errno); }

std::string wsaErrorName(int code)
{
    static const std::map<int, const char*> kNames = {
        {kWsaEintr, "WSAEINTR"},
        {kWsaEmfile, "WSAEMFILE"},
        {kWsaEwouldblock, "WSAEWOULDBLOCK"},
        {kWsaEinprogress, "WSAEINPROGRESS"},
        {kWsaEnotsock, "WSAENOTSOCK"},
        {kWsaEaddrinuse, "WSAEADDRINUSE"},
        {kWsaEnetdown, "WSAENETDOWN"},
        {kWsaEnetunreach, "WSAENETUNREACH"},
        {kWsaEnetreset, "WSAENETRESET"},
        {kWsaEconnaborted, "WSAECONNABORTED"},
        {kWsaEconnreset, "WSAECONNRESET"},
        {kWsaEnobufs, "WSAENOBUFS"},
        {kWsaEnotconn, "WSAENOTCONN"},
        {kWsaEshutdown, "WSAESHUTDOWN"},
        {kWsaEtimedout, "WSAETIMEDOUT"},
        {kWsaEconnrefused, "WSAECONNREFUSED"},
        {kWsaEhostunreach, "WSAEHOSTUNREACH"},
    };
    if (code < 0)
        code = lastSocketError();
    if (code == 0)
        return "0";
    const auto it = kNames.find(code);
    // A code without a name here still shows its number: 10022 gives "WSA10022".
    return it != kNames.end() ? it->second : "WSA" + std::to_string(code);
}

void closeSocket(Socket socket)
{
    if (socket == kInvalidSocket)
        return;
    // close may change errno, and connectWithTimeout closes the socket after the cause of a
    // failure has been stored there.
    const int saved = errno;
    ::close(socket);
    errno = saved;
}

bool setNonBlocking(Socket socket, bool nonBlocking)
{
    const int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0)
        return false;
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || ::fcntl(socket, F_SETFL, wanted) == 0;
}

void setNoDelay(Socket socket)
{
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool isLoopbackHost(const std::string& host)
{
    if (host == "localhost")
        return true;
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// On success the caller owns the socket and must close it; the failure paths close it here.
Socket connectWithTimeout(const std::string& host, int port, int timeoutMs, const ConnectOptions& options)
{
    const Socket socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return kInvalidSocket;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    if (!resolveHost(host, &remote.sin_addr)) {
        closeSocket(socket);
        return kInvalidSocket;
    }
    if (!options.sourceAddress.empty() && !bindSource(socket, options.sourceAddress)) {
        closeSocket(socket);
        return kInvalidSocket;
    }
    setNonBlocking(socket, true);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
        closeSocket(socket);
        return kInvalidSocket;
    }
    const int ready = waitConnected(socket, timeoutMs, options);
    if (ready > 0) {
        // A socket also turns writable when the connect was refused, so readiness alone does not
        // prove a connection.
        const int error = pendingError(socket);
        if (error == 0) {
            // sendAll treats EAGAIN as a failure, so on a socket left non-blocking a full send
            // buffer would break off a transfer.
            setNonBlocking(socket, false);
            return socket;
        }
        errno = error;
    }
    closeSocket(socket);
    return kInvalidSocket;
}

bool resolveHost(const std::string& host, in_addr* address)
{
    return detail::resolveHostAt(host, address, std::chrono::steady_clock::now());
}

namespace detail {

uint64_t resolverCalls() { return resolverCallCount.load(); }

bool resolveHostAt(const std::string& host, in_addr* address, std::chrono::steady_clock::time_point now)
{
    if (host.empty())
        return false;
    if (::inet_pton(AF_INET, host.c_str(), address) == 1)
        return true;
    ResolverCache& cache = resolverCache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (cache.filled && cache.host == host) {
            const auto age = now - cache.when;
            const auto life = cache.ok ? kCacheSuccessLife : kCacheFailureLife;
            // now comes from the caller and may be older than the entry; a negative age counts as
            // a miss. A success stored at 0 ms serves until 29999 and is looked up again at 30000,
            // a failure at 5000.
            if (age >= std::chrono::milliseconds(0) && age < life) {
                if (cache.ok)
                    *address = cache.address;
                return cache.ok;
            }
        }
    }
    // The lock is not held during the lookup, so a slow resolver does not hold up other threads.
    // Two of them may resolve at once, and the last to finish fills the entry.
    ++resolverCallCount;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    in_addr found{};
    bool ok = false;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &results) == 0) {
        for (addrinfo* entry = results; entry; entry = entry->ai_next) {
            if (entry->ai_family == AF_INET && entry->ai_addr && entry->ai_addrlen >= sizeof(sockaddr_in)) {
                found = reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr;
                ok = found.s_addr != 0;
                break;
            }
        }
        ::freeaddrinfo(results);
    }
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.filled = true;
        cache.host = host;
        cache.address = found;
        cache.ok = ok;
        cache.when = now;
    }
    if (ok)
        *address = found;
    return ok;
}

} // namespace detail

// Errors and hang-ups count as ready too, since poll reports them unasked; a result above 0 does
// not promise that the next read or write succeeds.
int selectSocket(Socket socket, bool readable, bool writable, int timeoutMs)
{
    pollfd entry{};
    entry.fd = socket;
    entry.events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
    // A signal (the service's SIGTERM) may land on any thread: it is not a socket error,
    // so the wait goes on for the rest of its time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int result = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // A negative time would make poll wait without end, so an expired deadline becomes 0, a
        // single look.
        result = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (result >= 0 || errno != EINTR)
            break;
    }
    // poll reports a closed descriptor as an event, not as a failure; this turns it into an error
    // that lastSocketError maps to kWsaEnotsock.
    if (result > 0 && (entry.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    return result;
}

bool sendAll(Socket socket, const void* data, size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        // A send may take only part: if 600 of 1000 bytes are accepted, the next turn offers 400.
        // MSG_NOSIGNAL makes a broken connection return EPIPE instead of raising SIGPIPE, which by
        // default ends the process.
        const ssize_t sent = ::send(socket, bytes, length, MSG_NOSIGNAL);
        if (sent < 1) {
            if (sent < 0 && errno == EINTR)
                continue;
            return false;
        }
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

std::string formatAddr4(const sockaddr_in& address)
{
    // The address is stored in network order, so its bytes in memory are already in printing
    // order. The longest text has 21 characters and fits.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address.sin_addr);
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", bytes[0], bytes[1], bytes[2], bytes[3],
                  static_cast<unsigned>(ntohs(address.sin_port)));
    return text;
}

std::string formatAddr6(const sockaddr_in6& address)
{
    char host[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, &address.sin6_addr, host, sizeof host))
        return std::string();
    // Brackets keep the port apart from the address's own colons: ::1 with port 443 gives
    // [::1]:443.
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(address.sin6_port));
}

} // namespace portix
