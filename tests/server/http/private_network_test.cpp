// Which client addresses the LAN listener serves.
#include "server/http/private_network.h"

#include <gtest/gtest.h>

namespace {

// Runs each address literal through isPrivateNetworkAddress and compares the answer with the
// table, then checks a default-constructed address separately. The rows pair addresses just inside
// a range with neighbours just outside it, so a wrong prefix length fails here.
TEST(PrivateNetwork, AddressTable)
{
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", true},       {"127.0.0.3", true},          {"127.255.255.254", true},
        {"::1", true},             {"::ffff:127.0.0.1", true},   {"127.1.255.255", true}, {"127.3.0.1", true},
        // The relay client's callers come from the internet: its tunnel's address and its phones'.
        {"127.0.0.2", false},      {"::ffff:127.0.0.2", false},  {"127.2.0.1", false}, {"127.2.255.254", false},
        {"::ffff:127.2.17.9", false},
        {"169.254.0.1", true},     {"169.254.255.255", true},    {"169.255.0.1", false},
        {"fe80::1", true},         {"febf::1", true},            {"fec0::1", false},
        {"10.0.0.0", true},        {"10.255.255.255", true},     {"11.0.0.1", false}, {"9.255.255.255", false},
        {"172.16.0.0", true},      {"172.31.255.255", true},     {"172.32.0.1", false}, {"172.15.255.255", false},
        {"192.168.0.1", true},     {"192.168.255.255", true},    {"192.169.0.1", false}, {"192.167.255.255", false},
        {"::ffff:10.1.2.3", true}, {"::ffff:172.20.0.1", true},  {"::ffff:192.168.1.1", true},
        {"::ffff:8.8.8.8", false}, {"::ffff:172.32.0.1", false},
        {"fc00::1", true},         {"fd00::2", true},            {"fdff:ffff::1", true},
        {"fe00::1", false},        {"fbff::1", false},
        {"8.8.8.8", false},        {"192.0.2.2", false},         {"100.64.0.1", false}, {"0.0.0.0", false},
        {"2001:db8::1", false},    {"::", false},                {"255.255.255.255", false},
    };
    // Texts must parse: a mistyped one becomes a null address, which is refused, so a row
    // expecting false would still pass.
    for (const Case& c : cases)
        EXPECT_EQ(isPrivateNetworkAddress(QHostAddress(QString::fromLatin1(c.address))), c.allowed) << c.address;
    EXPECT_FALSE(isPrivateNetworkAddress(QHostAddress()));
}

} // namespace
