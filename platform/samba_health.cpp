/*
 * Checks that smbd serves clients and restarts it when it is gone. ensureServing writes the files,
 * applies changes to a living smbd, follows an endpoint move, and then probes in two stages: a TCP
 * connect, then an SMB2 negotiate that must be answered. A dead process is restarted at once,
 * failed connects only after enough misses over a long enough time, and a missing negotiate answer
 * is returned as an error without a restart. The probe address is the served one unless move_ has
 * narrowed it.
 */
#include "platform/samba_backend.h"
#include "platform/samba_health.h"
#include "platform/samba_support.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace samba {
namespace {

constexpr int kAnswerWaitMs = 5000;

std::string negotiateRequest()
{
    std::string header(64, '\0');
    header[0] = '\xFE', header[1] = 'S', header[2] = 'M', header[3] = 'B';
    header[4] = 64;  // structure size
    header[14] = 1;  // credits asked
    std::string body(36, '\0');
    body[0] = 36;    // structure size
    body[2] = 2;     // dialect count
    body[4] = 1;     // signing enabled
    // Dialects 0x0210 and 0x0300 in little-endian order, matching the count of 2 above. The
    // explicit length keeps the zero byte from ending the string.
    body += std::string("\x10\x02\x00\x03", 4);
    const std::string message = header + body;
    std::string frame(4, '\0');
    // The header's 64 bytes and the body's 40 make 104, which fits the last byte of the length
    // prefix.
    frame[3] = static_cast<char>(message.size());
    return frame + message;
}

} // namespace

bool smbdTakesConnections(const std::string& where, int port)
{
    // Every interface is reached on loopback.
    const SocketAddress address = socketAddress(where, port, htonl(INADDR_LOOPBACK));
    const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    bool connected = ::connect(fd, address.get(), address.length) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd poller{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // A refused connection also wakes poll, so SO_ERROR tells success from failure. The wait
        // ends after 500 ms.
        connected = ::poll(&poller, 1, 500) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                    error == 0;
    }
    ::close(fd);
    return connected;
}

bool smbdAnswersNegotiate(const std::string& where, int port)
{
    const SocketAddress address = socketAddress(where, port, htonl(INADDR_LOOPBACK));
    const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // On Linux the send timeout also bounds connect, so a hanging smbd cannot block the caller for
    // ever while it holds the mutex.
    const timeval wait{kAnswerWaitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const std::string request = negotiateRequest();
    char reply[8] = {};
    size_t got = 0;
    if (::connect(fd, address.get(), address.length) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        ssize_t n = 0;
        // TCP may deliver the eight bytes in pieces; a close, an error or a timeout ends the loop
        // with got too small.
        while (got < sizeof reply && (n = ::recv(fd, reply + got, sizeof reply - got, 0)) > 0)
            got += static_cast<size_t>(n);
    }
    ::close(fd);
    return got == sizeof reply && reply[0] == 0 && std::memcmp(reply + 4, "\xFESMB", 4) == 0;
}

bool SmbdProbeRecord::missed(Clock::time_point now)
{
    if (misses_++ == 0)
        firstMiss_ = now;
    // Both conditions must hold, so neither a quick burst of probes nor a few misses far apart
    // cause a restart.
    return misses_ >= kMissesInARow && now - firstMiss_ >= kMissingWindow;
}

} // namespace samba

using namespace samba;

namespace {

std::string tr(const char* text) { return text; }

} // namespace

bool SambaBackend::probeTargetLocked(std::string* address, int* port) const
{
    *address = servedAddress_;
    *port = servedPort_;
    // The served address is filled in first because listensOn leaves it alone when nothing was
    // narrowed.
    return move_.listensOn(address);
}

bool SambaBackend::listeningLocked() const
{
    std::string address;
    int port = 0;
    return probeTargetLocked(&address, &port) && smbdTakesConnections(address, port);
}

bool SambaBackend::answersLocked() const
{
    std::string address;
    int port = 0;
    return probeTargetLocked(&address, &port) && smbdAnswersNegotiate(address, port);
}

bool SambaBackend::restartLocked(std::string* error, bool* restarted)
{
    if (restarted)
        *restarted = true;
    stopLocked();
    return startLocked(error, nullptr);
}

bool SambaBackend::ensureServing(std::string* error, bool* restarted)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (restarted)
        *restarted = false;
    if (!wanted_ || !activeLocked())
        return true;
    bool changed = false;
    Revocation revoked;
    // Written before the process is checked, so a restart below starts from current files.
    writeFilesLocked(&changed, &revoked);
    if (childAliveLocked()) {
        applyLocked(changed, revoked);
        followEndpointLocked();
    }
    // Asked again because following the endpoint may have stopped smbd and failed to start it.
    if (!childAliveLocked())
        return restartLocked(error, restarted);
    std::string address;
    int port = 0;
    // A move closed every listener while copies finish: the process is all there is to judge.
    if (!probeTargetLocked(&address, &port))
        return true;
    if (!smbdTakesConnections(address, port)) {
        if (probes_.missed(Clock::now()))
            return restartLocked(error, restarted);
        // Busy, not gone: it serves its sessions on, and is probed again at the next tick.
        return true;
    }
    probes_.reached();
    // Taking connections is not serving them: smbd may fail each one (no room for its
    // lock files, for one), and then SMB is not healthy.
    if (!smbdAnswersNegotiate(address, port)) {
        if (error)
            *error = tr("smbd 接受连接却不应答 SMB 请求，无法提供服务（详见 ") + folder_ + "/log/smbd.out）";
        return false;
    }
    return true;
}

} // namespace platform
