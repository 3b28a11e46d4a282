/*
 * Opens TCP sockets with a bounded connect wait and sends on them. connectTcp resolves the host
 * and tries the addresses one after another, each with a non-blocking connect followed by poll,
 * then switches the connected socket back to blocking mode. Errno values pass through
 * socketErrorCode into Windows numbers before wsaErrorText words them. The caller owns the
 * returned socket and releases it with closeSocket.
 */
#include "server/net/tcp_connect.h"

#include <QVector>

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
constexpr int kDefaultSocketTimeoutMs = 20000;
constexpr int kMinConnectMs = 3000;
constexpr int kMaxConnectMs = 15000;
// The number socketErrorCode gives for EINPROGRESS, by which connectAddress recognises a connect
// that is still under way.
constexpr int kWouldBlock = 10035;

void setBlocking(int socket, bool blocking)
{
    // The current flags are read first so that only O_NONBLOCK changes.
    const int flags = ::fcntl(socket, F_GETFL, 0);
    ::fcntl(socket, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Fetches the outcome of a non-blocking connect: 0 when it succeeded, else an errno value. Reading
// SO_ERROR also clears it, so the caller keeps the value instead of asking twice.
int pendingSocketError(int socket)
{
    int value = 0;
    socklen_t size = sizeof(value);
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &value, &size) != 0)
        return errno;
    return value;
}

// One address; true when connected, else `reason` says why.
bool connectAddress(const addrinfo* address, int waitMs, int* socketOut, QString* reason)
{
    const int socket = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (socket < 0) {
        *reason = wsaErrorText(socketErrorCode(errno));
        return false;
    }
    // In non-blocking mode connect returns at once and poll can limit the wait; a blocking connect
    // would wait as long as the system likes.
    setBlocking(socket, false);
    if (::connect(socket, address->ai_addr, address->ai_addrlen) == 0) {
        *socketOut = socket;
        return true;
    }
    const int code = socketErrorCode(errno);
    if (code != kWouldBlock) {
        *reason = wsaErrorText(code);
        ::close(socket);
        return false;
    }
    pollfd watch{socket, POLLOUT, 0};
    const int events = ::poll(&watch, 1, waitMs);
    if (events == 0) {
        *reason = QStringLiteral("连接超时");
        ::close(socket);
        return false;
    }
    const int pending = pendingSocketError(socket);
    // A refused connect wakes poll as well, so being writable is not enough: the pending error
    // must be 0 and no error or hang-up flag set. A negative poll result also ends up in the
    // failure path, with errno as the reason.
    if (events > 0 && pending == 0 && (watch.revents & POLLOUT) && !(watch.revents & (POLLERR | POLLHUP))) {
        *socketOut = socket;
        return true;
    }
    *reason = wsaErrorText(socketErrorCode(pending != 0 ? pending : errno));
    ::close(socket);
    return false;
}
} // namespace

int connectTimeoutMs(int timeoutMs) { return qBound(kMinConnectMs, timeoutMs, kMaxConnectMs); }

int connectTcp(const QByteArray& host, quint16 port, int timeoutMs, QString* error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &found);
    if (rc != 0 || !found) {
        if (found)
            ::freeaddrinfo(found);
        if (error)
            *error = QStringLiteral("无法解析 %1（%2）").arg(QString::fromLatin1(host)).arg(rc);
        return kInvalidSocket;
    }
    // Two passes put IPv4 first and keep the resolver's order within each group. The entries point
    // into the `found` list, which therefore may be freed only after the connect loop.
    QVector<const addrinfo*> ordered;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET)
            ordered << entry;
    }
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET)
            ordered << entry;
    }
    // The wait applies to each address, not to the whole call: a budget of 20000 is cut to 15000,
    // so two silent addresses can take 30 seconds.
    const int waitMs = connectTimeoutMs(timeoutMs);
    // Each failed address overwrites this, so the error text names the reason of the last one
    // tried.
    QString last;
    int socket = kInvalidSocket;
    for (const addrinfo* entry : ordered) {
        if (connectAddress(entry, waitMs, &socket, &last))
            break;
    }
    ::freeaddrinfo(found);
    if (socket == kInvalidSocket) {
        if (error)
            *error = QStringLiteral("无法连接 %1:%2（%3）")
                         .arg(QString::fromLatin1(host))
                         .arg(port)
                         .arg(last.isEmpty() ? QStringLiteral("未知错误") : last);
        return kInvalidSocket;
    }
    setBlocking(socket, true);
    return socket;
}

void setSocketTimeouts(int socket, int milliseconds)
{
    if (socket == kInvalidSocket)
        return;
    const int ms = milliseconds <= 0 ? kDefaultSocketTimeoutMs : milliseconds;
    // Splits into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
    timeval value{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value));
}

void closeSocket(int socket)
{
    if (socket != kInvalidSocket)
        ::close(socket);
}

bool sendAll(int socket, const QByteArray& bytes)
{
    qint64 sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the data. If it accepts 4 of 10 bytes, the next round starts
        // at offset 4 with 6 left.
        const ssize_t n = ::send(socket, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) {
            // A return of 0 does not set errno, so a value is supplied for callers that turn it
            // into a message.
            if (n == 0)
                errno = ECONNABORTED;
            return false;
        }
        sent += n;
    }
    return true;
}

int socketErrorCode(int errnoValue)
{
    switch (errnoValue) {
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ECONNRESET:
    case EPIPE: return 10054;
    case ECONNABORTED: return 10053;
    case ENETUNREACH: return 10051;
    case EHOSTUNREACH: return 10065;
    case EAGAIN:
    case EINPROGRESS: return kWouldBlock;
    // Other errno values pass through unchanged and show up as plain numbers in wsaErrorText's
    // default text.
    default: return errnoValue;
    }
}

QString wsaErrorText(int code)
{
    switch (code) {
    case 10051:
    case 10065: return QStringLiteral("网络不可达");
    case 10053: return QStringLiteral("连接被中止");
    case 10054: return QStringLiteral("连接被对方重置");
    case 10060: return QStringLiteral("连接超时");
    case 10061: return QStringLiteral("连接被拒绝");
    default: return QStringLiteral("网络错误 WSA %1").arg(code);
    }
}
