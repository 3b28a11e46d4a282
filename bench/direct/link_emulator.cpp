// A wide-area link between two interfaces, for the direct path's benchmark (this
// kernel has no netem): every Ethernet frame read from one interface goes out of the
// other after a fixed delay, and a share of them is dropped at random.
//   link_emulator <ifaceA> <ifaceB> <delay ms> <loss percent>
// Runs until killed. Offloads must be off on the interfaces, so frames stay small.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    Clock::time_point due;
    std::vector<unsigned char> frame;
};

int openInterface(const char* name)
{
    const int fd = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0)
        return -1;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(::if_nametoindex(name));
    if (address.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
    const int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    return fd;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: link_emulator <ifaceA> <ifaceB> <delay ms> <loss percent>\n");
        return 2;
    }
    const int fds[2] = {openInterface(argv[1]), openInterface(argv[2])};
    if (fds[0] < 0 || fds[1] < 0) {
        std::perror("link_emulator");
        return 1;
    }
    const auto delay = std::chrono::milliseconds(std::atoi(argv[3]));
    const double loss = std::atof(argv[4]) / 100.0;
    std::mt19937_64 random(std::random_device{}());
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::deque<Held> queues[2]; // queues[i]: frames read on i, to go out of the other
    std::vector<unsigned char> buffer(65536);
    for (;;) {
        int timeout = 100;
        const auto now = Clock::now();
        for (const auto& q : queues) {
            if (!q.empty()) {
                const auto left = std::chrono::duration_cast<std::chrono::microseconds>(q.front().due - now).count();
                timeout = std::min(timeout, left <= 0 ? 0 : static_cast<int>((left + 999) / 1000));
            }
        }
        pollfd entries[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        ::poll(entries, 2, timeout);
        for (int i = 0; i < 2; ++i) {
            if (!(entries[i].revents & POLLIN))
                continue;
            for (;;) {
                const ssize_t n = ::recv(fds[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n <= 0)
                    break;
                if (chance(random) < loss)
                    continue;
                queues[i].push_back({Clock::now() + delay, std::vector<unsigned char>(buffer.begin(), buffer.begin() + n)});
            }
        }
        const auto sendNow = Clock::now();
        for (int i = 0; i < 2; ++i) {
            while (!queues[i].empty() && queues[i].front().due <= sendNow) {
                const auto& frame = queues[i].front().frame;
                ::send(fds[1 - i], frame.data(), frame.size(), 0);
                queues[i].pop_front();
            }
        }
    }
}
