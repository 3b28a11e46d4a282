#pragma once
#include <QHostAddress>
#include <QString>

// Whom the limits per caller count a client address as: an IPv4 address (also when it comes
// mapped into IPv6), or the /64 an IPv6 host picks its addresses in, since one device may take
// any of its 2^64 addresses at will. A link-local address counts whole: every link shares
// fe80::/64. Empty for a null address.
QString callerKey(const QHostAddress& address);
