/*
 * Decides whether a caller is on a private network, from a Qt address or straight from a connected
 * descriptor. Both roads unwrap IPv4 addresses mapped into IPv6 and end in the same two block
 * tests, so a range changed there changes for both. Those tests take IPv4 in host byte order,
 * which is why the descriptor's road converts first. An address that cannot be read, or of another
 * family, counts as not private.
 */
#include "server/http/private_network.h"

#include "platform/relay_source.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {
bool inIpv4Block(quint32 address, quint32 network, int prefixLength)
{
    const quint32 mask = prefixLength == 0 ? 0 : ~quint32(0) << (32 - prefixLength);
    return (address & mask) == network;
}

// The relay client's callers come in through loopback from the internet.
bool isPrivateIpv4(quint32 address)
{
    if (relaysource::isRelayed(address))
        return false;
    return inIpv4Block(address, 0x7F000000u, 8)     // 127.0.0.0/8
           || inIpv4Block(address, 0xA9FE0000u, 16) // 169.254.0.0/16
           || inIpv4Block(address, 0x0A000000u, 8)  // 10.0.0.0/8
           || inIpv4Block(address, 0xAC100000u, 12) // 172.16.0.0/12
           || inIpv4Block(address, 0xC0A80000u, 16); // 192.168.0.0/16
}

bool isPrivateIpv6(const Q_IPV6ADDR& bytes)
{
    static const Q_IPV6ADDR loopback = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    if (memcmp(bytes.c, loopback.c, sizeof bytes.c) == 0)
        return true;
    // Only the top two bits of the second byte belong to the prefix, so fe80 to febf match and
    // fec0 does not.
    if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) // fe80::/10
        return true;
    // Ignoring the lowest bit lets both fc and fd through.
    return (bytes[0] & 0xfe) == 0xfc; // fc00::/7
}
} // namespace

bool isPrivateNetworkAddress(const QHostAddress& address)
{
    if (address.isNull())
        return false;
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4); // also unwraps ::ffff:a.b.c.d
    if (isIpv4)
        return isPrivateIpv4(ipv4);
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    return isPrivateIpv6(address.toIPv6Address());
}

bool isPrivateNetworkPeer(qintptr descriptor)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    if (address.ss_family == AF_INET)
        return isPrivateIpv4(ntohl(reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr));
    if (address.ss_family != AF_INET6)
        return false;
    const in6_addr& bytes = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&bytes)) {
        quint32 v4 = 0;
        // The IPv4 address is the last 4 of the 16 bytes, in network order; copying avoids any
        // demand on alignment.
        memcpy(&v4, bytes.s6_addr + 12, 4);
        return isPrivateIpv4(ntohl(v4));
    }
    Q_IPV6ADDR v6;
    memcpy(v6.c, bytes.s6_addr, 16);
    return isPrivateIpv6(v6);
}

QHostAddress plainClientAddress(const QHostAddress& address)
{
    // Anything but IPv6 is already in its plain form, and a null address stays null.
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address;
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4) : address;
}

QHostAddress peerAddressOf(qintptr descriptor)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return QHostAddress();
    return QHostAddress(reinterpret_cast<const sockaddr*>(&address));
}
