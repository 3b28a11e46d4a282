#pragma once
// Callers who ask and walk away: rounds of sockets that each connect from one of the given
// addresses, send a request, wait a moment without reading, and close. Runs on a thread of its
// own until stopped, so the server's event loop stays with the test.
#include <QHostAddress>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace abandoned {

// A blocking socket connected from `from` (IPv4) to the loopback server at `port`, its sends and
// receives given up after `timeoutSeconds`; -1 when it cannot be made.
inline int connectFrom(const QHostAddress& from, quint16 port, int timeoutSeconds)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval timeout{timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from.toIPv4Address());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class Requests {
public:
    // `sockets` at once, spread over `sources` (IPv4), each held `holdMs` after sending `request`.
    Requests(quint16 port, std::vector<QHostAddress> sources, int sockets, std::string request, int holdMs)
        : port_(port), sources_(std::move(sources)), sockets_(sockets), request_(std::move(request)), holdMs_(holdMs)
    {
    }
    ~Requests() { stop(); }

    void start()
    {
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    void stop()
    {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }

    std::atomic<int> sent{0}; // requests sent and walked away from

private:
    int openOne(const QHostAddress& from) const
    {
        const int fd = connectFrom(from, port_, 2);
        if (fd >= 0 && ::send(fd, request_.data(), request_.size(), MSG_NOSIGNAL) != ssize_t(request_.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void run()
    {
        while (running_) {
            std::vector<int> open;
            for (int i = 0; i < sockets_ && running_; ++i) {
                const int fd = openOne(sources_[size_t(i) % sources_.size()]);
                if (fd >= 0)
                    open.push_back(fd);
            }
            sent += int(open.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs_));
            for (int fd : open)
                ::close(fd);
        }
    }

    quint16 port_;
    std::vector<QHostAddress> sources_;
    int sockets_;
    std::string request_;
    int holdMs_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

} // namespace abandoned
