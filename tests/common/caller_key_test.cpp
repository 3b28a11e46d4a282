#include "common/caller_key.h"

#include <gtest/gtest.h>

namespace {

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
    }
    EXPECT_EQ(callerKey(QHostAddress(QStringLiteral("::ffff:198.51.100.9"))), QStringLiteral("198.51.100.9"));
    EXPECT_EQ(callerKey(QHostAddress(QStringLiteral("2001:db8:4b:1:a8c3:11ff:fe22:9"))), QStringLiteral("2001:db8:4b:1::/64"));
    EXPECT_TRUE(callerKey(QHostAddress()).isEmpty());
}

} // namespace
