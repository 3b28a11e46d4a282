/*
 * Hands relay connections to a test through a queue. A background thread accepts clients, finishes
 * their handshake and appends a RelayLink, and nextLink takes the oldest one out. The mutex guards
 * that queue, while the UDP socket is used directly by the test.
 */
#pragma once
// A relay server reachable on one address (not only loopback): HELLO answered OK, then
// a frame link; its UDP rendezvous listens on the same port.
#include "direct_test_support.h"
#include "relay/tunnel/relay_test_support.h"

namespace directtest {

using relaytest::RelayLink;

class WanRelay {
public:
    explicit WanRelay(const char* address)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &local.sin_addr);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        ::listen(listener_, 8);
        socklen_t length = sizeof local;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        // Needs the port that getsockname just reported. TCP and UDP ports are separate, so the
        // same number can be bound for both.
        rendezvous_ = std::make_unique<UdpSocket>(address, AF_INET, port_);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~WanRelay()
    {
        // The accept loop checks this flag between connections, and the listener stays open until
        // the thread has ended.
        stop_ = true;
        acceptor_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    UdpSocket& rendezvous() { return *rendezvous_; }
    std::shared_ptr<RelayLink> nextLink(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits for a link if the queue is empty and returns null when the time runs out.
        if (!cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !links_.empty(); }))
            return nullptr;
        auto link = links_.front();
        links_.pop_front();
        return link;
    }

private:
    void acceptLoop()
    {
        while (!stop_) {
            const int fd = relaytest::acceptWithin(listener_, 100);
            if (fd < 0)
                continue;
            // The line's content is not checked: whatever the client sends first is answered with
            // OK.
            relaytest::readLine(fd, 10000);
            relaytest::sendBytes(fd, "OK\n");
            auto link = std::make_shared<RelayLink>(fd);
            // Locked only after the handshake, so a slow client does not block nextLink.
            std::lock_guard<std::mutex> lock(mutex_);
            links_.push_back(link);
            cond_.notify_all();
        }
    }
    int listener_ = -1;
    int port_ = 0;
    std::unique_ptr<UdpSocket> rendezvous_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<std::shared_ptr<RelayLink>> links_;
    std::thread acceptor_;
};

} // namespace directtest
