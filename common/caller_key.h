#pragma once
#include <QHostAddress>
#include <QString>

#include <string>

struct sockaddr;

// Whom the limits per caller count a client address as: an IPv4 address (also when it comes
// mapped into IPv6), or the /64 an IPv6 host picks its addresses in, since one device may take
// any of its 2^64 addresses at will. A link-local or loopback IPv6 address counts whole: every
// link shares fe80::/64. Empty for a null address.
QString callerKey(const QHostAddress& address);

// The network behind an address, as a provider hands networks out: an IPv4 /16 (also when it comes
// mapped into IPv6), an IPv6 /48. A relayed caller (`isRelayedAddress`) is a network of its own:
// where it comes from the core cannot tell, and one phone is not to pay for a crowd through the
// relay. Empty for a null address.
QString callerNetwork(const QHostAddress& address);

// A caller the relay client brings in from loopback (`platform/relay_source`): the relay
// server's tunnel (127.0.0.2) or a phone of its own (127.2.0.0/16), also mapped into IPv6. It
// comes from the internet, so it is a stranger for places and limits, each address a device.
bool isRelayedAddress(const QHostAddress& address);

// The box's own loopback, which the limits per address spare: loopback but never a relayed caller.
bool isOwnLoopback(const QHostAddress& address);

// The same key as bytes (4 for IPv4, 8 for an IPv6 /64, 16 for an address counted whole), made
// without allocating for the first two, for the doors that count every new connection; and
// whether the address is the box's own loopback (`isOwnLoopback`). False for an address of
// another family.
bool callerKeyBytes(const sockaddr* address, std::string* key, bool* ownLoopback);
