#pragma once
#include <QHostAddress>

// True for the household's own callers, the clients the LAN listener serves: loopback,
// link-local (169.254.0.0/16, fe80::/10), 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 (also mapped
// into IPv6) and fc00::/7; never a caller the relay client brings in from loopback
// (127.0.0.2, 127.2.0.0/16: `platform/relay_source`), who comes from the internet. A null
// address is not private.
bool isPrivateNetworkAddress(const QHostAddress& address);
// The same for the peer of a connected socket no socket object wraps yet, made without
// allocating for the door that weighs every newcomer; false when it has none.
bool isPrivateNetworkPeer(qintptr descriptor);

// The address as people write it: an IPv4 client on a dual-stack socket shows as 203.0.113.5,
// not as ::ffff:203.0.113.5.
QHostAddress plainClientAddress(const QHostAddress& address);

// The peer of a connected socket that no socket object wraps yet; null when it has none.
QHostAddress peerAddressOf(qintptr descriptor);
