#pragma once
#include <QHostAddress>

// True for the clients the LAN listener serves: loopback, link-local (169.254.0.0/16, fe80::/10),
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 (also mapped into IPv6) and fc00::/7.
// A null address is not private.
bool isPrivateNetworkAddress(const QHostAddress& address);

// The address as people write it: an IPv4 client on a dual-stack socket shows as 203.0.113.5,
// not as ::ffff:203.0.113.5.
QHostAddress plainClientAddress(const QHostAddress& address);

// The peer of a connected socket that no socket object wraps yet; null when it has none.
QHostAddress peerAddressOf(qintptr descriptor);
