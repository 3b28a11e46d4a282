/*
 * Turns client addresses into the keys and networks that limits count by, as text or as raw bytes.
 * IPv4 mapped into IPv6 is unwrapped first in both forms, so a host counts the same whichever way
 * its connection arrives. Loopback counts as the box's own only after relayed addresses have been
 * ruled out.
 */
#include "common/caller_key.h"

#include "platform/relay_source.h"

#include <algorithm>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {
// How many leading bytes of an IPv6 address name its caller.
int ipv6KeyLength(const quint8* bytes)
{
    static const quint8 loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Matches fe80::/10 by the top two bits of the second byte: 0x9a & 0xc0 is 0x80 and matches,
    // while 0xc0 stays 0xc0 and does not.
    const bool linkLocal = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
    return linkLocal || std::equal(bytes, bytes + 16, loopback) ? 16 : 8;
}
} // namespace

QString callerKey(const QHostAddress& address)
{
    if (address.isNull())
        return QString();
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4); // also unwraps ::ffff:a.b.c.d
    if (isV4)
        return QHostAddress(v4).toString();
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address.toString();
    Q_IPV6ADDR bytes = address.toIPv6Address();
    if (ipv6KeyLength(bytes.c) == 16)
        return address.toString();
    // Clears the host half: 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64".
    std::fill(bytes.c + 8, bytes.c + 16, quint8(0));
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

QString callerNetwork(const QHostAddress& address)
{
    if (address.isNull())
        return QString();
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    // Must come before the /16 case, which would put relayed callers together in one network.
    if (isV4 && relaysource::isRelayed(v4))
        return QHostAddress(v4).toString() + QStringLiteral("/32");
    if (isV4)
        return QHostAddress(v4 & 0xffff0000u).toString() + QStringLiteral("/16");
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address.toString();
    Q_IPV6ADDR bytes = address.toIPv6Address();
    // Six bytes are the 48 bits kept: 2001:db8:1:2::5 becomes "2001:db8:1::/48".
    std::fill(bytes.c + 6, bytes.c + 16, quint8(0));
    return QHostAddress(bytes).toString() + QStringLiteral("/48");
}

namespace {
bool ownLoopbackV4(quint32 v4) { return (v4 >> 24) == 127 && !relaysource::isRelayed(v4); }
} // namespace

bool isRelayedAddress(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 && relaysource::isRelayed(v4);
}

bool isOwnLoopback(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? ownLoopbackV4(v4) : address.isLoopback();
}

bool callerKeyBytes(const sockaddr* address, std::string* key, bool* ownLoopback)
{
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        // The bytes stay in network order, as in the mapped case below, so both forms give an
        // equal key.
        key->assign(reinterpret_cast<const char*>(&v4->sin_addr), sizeof v4->sin_addr);
        *ownLoopback = ownLoopbackV4(ntohl(v4->sin_addr.s_addr));
        return true;
    }
    // `key` and `ownLoopback` are left unset here, so a caller must check the result first.
    if (address->sa_family != AF_INET6)
        return false;
    const in6_addr& bytes = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&bytes)) {
        key->assign(reinterpret_cast<const char*>(bytes.s6_addr) + 12, 4);
        quint32 v4 = 0;
        // Copied out because the byte array need not be aligned for a 32-bit read.
        memcpy(&v4, bytes.s6_addr + 12, 4);
        *ownLoopback = ownLoopbackV4(ntohl(v4));
        return true;
    }
    key->assign(reinterpret_cast<const char*>(bytes.s6_addr), size_t(ipv6KeyLength(bytes.s6_addr)));
    *ownLoopback = IN6_IS_ADDR_LOOPBACK(&bytes);
    return true;
}
