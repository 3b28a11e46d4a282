#include "common/caller_key.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// The key bytes of a textual address, as the doors make them from the kernel's sockaddr, and
// whether the doors spare it as the box's own loopback.
std::string keyBytes(const char* text, bool* ownLoopback = nullptr)
{
    sockaddr_storage address{};
    std::string key;
    bool spare = false;
    bool& loopback = ownLoopback ? *ownLoopback : spare;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1)
        v4->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1)
        v6->sin6_family = AF_INET6;
    return callerKeyBytes(reinterpret_cast<const sockaddr*>(&address), &key, &loopback) ? key : std::string();
}

// Addresses that are one caller share a key; those that are not, differ.
TEST(CallerKeyTest, OneKeyPerDevice)
{
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"203.0.113.5", "::ffff:203.0.113.5", true},       // IPv4 over a dual-stack socket
        {"203.0.113.5", "203.0.113.6", false},
        {"2001:db8:4b:1::7", "2001:db8:4b:1:a8c3:11ff:fe22:9", true}, // one /64
        {"2001:db8:4b:1::7", "2001:db8:4b:2::7", false},
        {"fe80::1", "fe80::2", false},                     // every link shares fe80::/64
        {"::1", "::2", false},
    };
    for (const auto& c : cases) {
        const QString a = callerKey(QHostAddress(QString::fromLatin1(c.a)));
        const QString b = callerKey(QHostAddress(QString::fromLatin1(c.b)));
        EXPECT_FALSE(a.isEmpty()) << c.a;
        EXPECT_EQ(a == b, c.same) << c.a << " " << c.b << ": " << a.toStdString() << " " << b.toStdString();
        EXPECT_FALSE(keyBytes(c.a).empty()) << c.a;
        EXPECT_EQ(keyBytes(c.a) == keyBytes(c.b), c.same) << c.a << " " << c.b << " as bytes";
    }
    EXPECT_EQ(callerKey(QHostAddress(QStringLiteral("::ffff:198.51.100.9"))), QStringLiteral("198.51.100.9"));
    EXPECT_EQ(callerKey(QHostAddress(QStringLiteral("2001:db8:4b:1:a8c3:11ff:fe22:9"))), QStringLiteral("2001:db8:4b:1::/64"));
    EXPECT_TRUE(callerKey(QHostAddress()).isEmpty());
}

// The relay client brings callers from the internet in through loopback: they are never the
// box's own, and each of its addresses is a caller of its own, on every road alike.
TEST(CallerKeyTest, RelayedCallersAreNoneOfTheBoxsOwnLoopback)
{
    const struct {
        const char* address;
        bool relayed;
        bool ownLoopback;
    } cases[] = {
        {"127.0.0.1", false, true},         {"::ffff:127.0.0.1", false, true}, {"::1", false, true},
        {"127.0.0.3", false, true},         {"127.1.2.3", false, true},        {"127.3.0.1", false, true},
        {"127.0.0.2", true, false},         {"::ffff:127.0.0.2", true, false}, {"127.2.0.1", true, false},
        {"127.2.255.254", true, false},     {"::ffff:127.2.17.9", true, false},
        {"10.0.0.2", false, false},         {"203.0.113.5", false, false},     {"2001:db8::1", false, false},
    };
    for (const auto& c : cases) {
        const QHostAddress address(QString::fromLatin1(c.address));
        EXPECT_EQ(isRelayedAddress(address), c.relayed) << c.address;
        EXPECT_EQ(isOwnLoopback(address), c.ownLoopback) << c.address;
        bool spared = !c.ownLoopback;
        EXPECT_FALSE(keyBytes(c.address, &spared).empty()) << c.address;
        EXPECT_EQ(spared, c.ownLoopback) << c.address << " at the door";
    }
    EXPECT_NE(callerKey(QHostAddress(QStringLiteral("127.2.0.1"))), callerKey(QHostAddress(QStringLiteral("127.2.0.2"))));
    // A phone through the relay pays for no crowd through it: it is a network of its own.
    EXPECT_NE(callerNetwork(QHostAddress(QStringLiteral("127.2.0.1"))), callerNetwork(QHostAddress(QStringLiteral("127.2.0.2"))));
    EXPECT_NE(callerNetwork(QHostAddress(QStringLiteral("127.0.0.2"))), callerNetwork(QHostAddress(QStringLiteral("127.0.0.1"))));
    EXPECT_EQ(callerNetwork(QHostAddress(QStringLiteral("::ffff:127.2.9.9"))), QStringLiteral("127.2.9.9/32"));
    EXPECT_EQ(callerNetwork(QHostAddress(QStringLiteral("203.0.113.5"))), QStringLiteral("203.0.0.0/16"));
    EXPECT_FALSE(isOwnLoopback(QHostAddress()));
}

} // namespace
