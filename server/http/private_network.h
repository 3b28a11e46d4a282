#pragma once
#include <QHostAddress>

// True for the clients the LAN listener serves: loopback, link-local (169.254.0.0/16, fe80::/10),
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 (also mapped into IPv6) and fc00::/7.
// A null address is not private.
bool isPrivateNetworkAddress(const QHostAddress& address);
