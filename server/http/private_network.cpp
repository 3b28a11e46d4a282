#include "server/http/private_network.h"

#include <cstring>
#include <sys/socket.h>

namespace {
bool inIpv4Block(quint32 address, quint32 network, int prefixLength)
{
    const quint32 mask = prefixLength == 0 ? 0 : ~quint32(0) << (32 - prefixLength);
    return (address & mask) == network;
}

bool isPrivateIpv4(quint32 address)
{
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
    if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) // fe80::/10
        return true;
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

QHostAddress plainClientAddress(const QHostAddress& address)
{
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
