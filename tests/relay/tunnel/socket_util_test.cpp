/*
 * Exercises the socket helpers of the tunnel: error names, connecting with a timeout, name lookup
 * with its cache, address texts, sending and waiting. Connections and waits use real loopback
 * listeners and socket pairs, so upper and lower time bounds are part of the checks. The cache
 * test passes its own time points instead of sleeping. The resolver's call counter is shared by
 * the whole program, so tests compare it with a value read beforehand and not with a fixed number.
 */
#include "relay/tunnel/socket_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

#include "relay_test_support.h"

using namespace portix;

TEST(PortixSocketErrorNames, TableAndFallbacks)
{
    // A code with no name of its own falls back to "WSA" and the number, as 10013 shows, while 0
    // stays a bare "0".
    const std::pair<int, const char*> cases[] = {
        {0, "0"},
        {10004, "WSAEINTR"},
        {10035, "WSAEWOULDBLOCK"},
        {10053, "WSAECONNABORTED"},
        {10054, "WSAECONNRESET"},
        {10060, "WSAETIMEDOUT"},
        {10061, "WSAECONNREFUSED"},
        {10065, "WSAEHOSTUNREACH"},
        {10013, "WSA10013"},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(wsaErrorName(entry.first), entry.second) << entry.first;
}

TEST(PortixConnectWithTimeout, RefusedPortGivesInvalidSocketAndRefusedError)
{
    int port = 0;
    const int listener = relaytest::listenOn("127.0.0.1", &port);
    ::close(listener); // nothing listens there any more
    const auto start = relaytest::Clock::now();
    const Socket socket = connectWithTimeout("127.0.0.1", port, 2000);
    EXPECT_EQ(socket, kInvalidSocket);
    // Passing -1 asks for the error left by the failed connect, so it has to be read before
    // another socket call can replace it. The name also tells a refusal from a timeout.
    EXPECT_EQ(wsaErrorName(-1), "WSAECONNREFUSED");
    EXPECT_LT(relaytest::msSince(start), 2500);
}

TEST(PortixConnectWithTimeout, ConnectsBlockingAndBindsTheSourceAddress)
{
    int port = 0;
    const int listener = relaytest::listenOn("127.0.0.1", &port);
    ConnectOptions options;
    options.sourceAddress = "127.0.0.2";
    const Socket socket = connectWithTimeout("localhost", port, 2000, options);
    ASSERT_NE(socket, kInvalidSocket);
    std::string peer;
    const int accepted = relaytest::acceptWithin(listener, 2000, &peer);
    EXPECT_EQ(peer, "127.0.0.2");
    // Whatever mode the timed connect uses inside, the caller must get the socket back in blocking
    // mode.
    EXPECT_EQ(::fcntl(socket, F_GETFL) & O_NONBLOCK, 0);
    ::close(accepted);
    ::close(socket);
    ::close(listener);
}

TEST(PortixConnectWithTimeout, CancelEndsTheWaitEarly)
{
    // 192.0.2.1 (TEST-NET-1) never answers; the attempt runs until cancelled.
    ConnectOptions options;
    const auto start = relaytest::Clock::now();
    // The callback turns true after about 300 ms. Returning within 2000 ms therefore shows that it
    // ended the wait, not the 5000 ms timeout.
    options.cancelled = [start] { return relaytest::msSince(start) > 300; };
    const Socket socket = connectWithTimeout("192.0.2.1", 9, 5000, options);
    if (socket != kInvalidSocket)
        ::close(socket);
    EXPECT_EQ(socket, kInvalidSocket);
    EXPECT_LT(relaytest::msSince(start), 2000);
}

TEST(PortixResolveHost, LiteralsAndEmptyNames)
{
    in_addr address{};
    const uint64_t before = detail::resolverCalls();
    EXPECT_TRUE(resolveHost("127.0.0.1", &address));
    EXPECT_EQ(address.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_FALSE(resolveHost("", &address));
    // Neither an address literal nor an empty name may reach the resolver, so the counter has not
    // moved.
    EXPECT_EQ(detail::resolverCalls(), before);
}

TEST(PortixResolveHost, CachesSuccessThirtySecondsAndFailureFiveSeconds)
{
    using std::chrono::milliseconds;
    in_addr address{};
    uint64_t calls = detail::resolverCalls();
    // Adds to a running total, so each check covers just the lookup before it: 0 means answered
    // from the cache, 1 means the resolver was asked.
    const auto expectCalls = [&calls](uint64_t more) {
        calls += more;
        EXPECT_EQ(detail::resolverCalls(), calls);
    };
    // The cache holds one name: a failing one first, so nothing cached earlier counts.
    // Two lookups 3 s apart reach the resolver once, 6 s apart twice.
    const std::string missing = "no-such-host.invalid";
    // One hour ahead, so an entry cached at real time has long expired at these made-up times.
    const auto t0 = std::chrono::steady_clock::now() + std::chrono::hours(1);
    EXPECT_FALSE(detail::resolveHostAt(missing, &address, t0));
    expectCalls(1);
    EXPECT_FALSE(detail::resolveHostAt(missing, &address, t0 + milliseconds(3000)));
    expectCalls(0);
    EXPECT_FALSE(detail::resolveHostAt(missing, &address, t0 + milliseconds(6000)));
    expectCalls(1);

    const auto t1 = t0 + milliseconds(60000);
    ASSERT_TRUE(detail::resolveHostAt("localhost", &address, t1));
    expectCalls(1);
    EXPECT_TRUE(detail::resolveHostAt("localhost", &address, t1 + milliseconds(29999)));
    expectCalls(0);
    // The entry stored at t1 is still good at 29999 ms and expired at exactly 30000. The hit one
    // millisecond earlier must not have renewed it, or this lookup would not reach the resolver.
    EXPECT_TRUE(detail::resolveHostAt("localhost", &address, t1 + milliseconds(30000)));
    expectCalls(1);
}

TEST(PortixSocketHelpers, AddressTextsSendAllAndSelect)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(6190);
    ::inet_pton(AF_INET, "192.168.1.2", &v4.sin_addr);
    EXPECT_EQ(formatAddr4(v4), "192.168.1.2:6190");
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(443);
    ::inet_pton(AF_INET6, "::1", &v6.sin6_addr);
    EXPECT_EQ(formatAddr6(v6), "[::1]:443");

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Sending nothing succeeds and leaves the other end with nothing to read, so the next wait
    // times out with 0.
    EXPECT_TRUE(sendAll(pair[0], "", 0));
    EXPECT_EQ(selectSocket(pair[1], true, false, 50), 0);
    EXPECT_TRUE(sendAll(pair[0], "abc", 3));
    EXPECT_GT(selectSocket(pair[1], true, false, 50), 0);
    ::close(pair[1]);
    // With the peer closed, the failure has to come back as a return value; a SIGPIPE with its
    // default action would end the test program.
    EXPECT_FALSE(sendAll(pair[0], "abc", 3));
    ::close(pair[0]);
}

// A signal that interrupts the wait (the service's SIGTERM may land on any thread) is
// not a socket error: the wait runs to its end.
TEST(PortixSocketHelpers, SelectWaitsThroughASignal)
{
    struct sigaction quiet {};
    // An empty handler, unlike ignoring the signal, lets it interrupt the blocked call without
    // ending the program.
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Starts at 1 so that a 0 at the end can only come from selectSocket.
    std::atomic<int> result{1};
    std::atomic<bool> waiting{false};
    const auto start = relaytest::Clock::now();
    std::thread waiter([&] {
        waiting = true;
        result = selectSocket(pair[1], true, false, 600);
    });
    relaytest::waitUntil([&] { return waiting.load(); }, 1000, 1);
    // The flag is set just before the call, so this pause gives the thread time to be inside the
    // wait when the signal arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    // A wait cut short by the signal would end after about 100 ms; the full one takes 600, less 50
    // for timer tolerance.
    EXPECT_GE(relaytest::msSince(start), 550);
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(PortixSocketHelpers, LoopbackHosts)
{
    EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
    EXPECT_TRUE(isLoopbackHost("127.1.2.3"));
    EXPECT_TRUE(isLoopbackHost("localhost"));
    EXPECT_FALSE(isLoopbackHost("192.168.1.5"));
    EXPECT_FALSE(isLoopbackHost("kova.local"));
}
