/*
 * Records whose place each socket holds and picks the place a full listener gives up. `take`,
 * `nameAccount` and `forget` keep the stranger count and the places per device in step with
 * `holders_`, so any new way to change a holder must adjust them too. The picks work through
 * filters that wrap one another, each looking its socket up in the table when it is called.
 * `PlaceLossLog` stands apart and thins out the log lines about lost places.
 */
#include "server/http/place_holders.h"

#include "common/caller_key.h"
#include "common/logger.h"
#include "server/http/address_limits.h"
#include "server/http/coarse_clock.h"
#include "server/http/private_network.h"

#include <QHash>

#include <algorithm>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {
constexpr qint64 kLossLineEveryMs = 10000;
} // namespace

PlaceHolders::PlaceHolders() : countLoopback_(AddressLimits::limitsLoopback()) {}

bool PlaceHolders::isHousehold(const QHostAddress& peer)
{
    return isPrivateNetworkAddress(plainClientAddress(peer));
}

void PlaceHolders::take(QTcpSocket* socket, const QHostAddress& peer)
{
    // A socket taken twice, or a new one at a reused address, starts afresh instead of being
    // counted double.
    forget(socket);
    Holder& holder = holders_[socket];
    const QHostAddress address = plainClientAddress(peer);
    holder.household = isPrivateNetworkAddress(address);
    holder.network = callerNetwork(address);
    holder.device = newcomer(address).device;
    holder.takenMs = coarseNowMs();
    // Only strangers are counted here; `nameAccount` and `forget` must subtract by the same test.
    strangers_ += holder.household ? 0 : 1;
    if (!holder.device.empty())
        ++perDevice_[holder.device];
}

// An empty key is the mark for "uncounted" that the rest of the class tests for.
void PlaceHolders::deviceOf(const sockaddr* address, std::string* device) const
{
    bool loopback = false;
    if (!callerKeyBytes(address, device, &loopback) || (loopback && !countLoopback_))
        device->clear();
}

PlaceHolders::Newcomer PlaceHolders::newcomer(const QHostAddress& peer) const
{
    Newcomer newcomer;
    newcomer.household = isHousehold(peer);
    sockaddr_storage address{};
    bool isV4 = false;
    // This also unwraps an IPv4 address mapped into IPv6, so a device gets the same key on either
    // kind of socket. Qt gives the number in host order, hence the `htonl`.
    const quint32 v4 = peer.toIPv4Address(&isV4);
    if (isV4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(v4);
    } else if (peer.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        const Q_IPV6ADDR bytes = peer.toIPv6Address();
        memcpy(in6->sin6_addr.s6_addr, bytes.c, sizeof bytes.c);
    }
    deviceOf(reinterpret_cast<const sockaddr*>(&address), &newcomer.device);
    return newcomer;
}

PlaceHolders::Newcomer PlaceHolders::newcomerAt(qintptr descriptor) const
{
    Newcomer newcomer;
    newcomer.household = isPrivateNetworkPeer(descriptor);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // If the peer cannot be read, the device stays empty and the newcomer is weighed as holding no
    // place.
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&address), &length) == 0)
        deviceOf(reinterpret_cast<const sockaddr*>(&address), &newcomer.device);
    return newcomer;
}

void PlaceHolders::nameAccount(QTcpSocket* socket)
{
    const auto found = holders_.find(socket);
    // Naming the account again must change nothing, or the count of strangers would drop twice for
    // one socket.
    if (found == holders_.end() || found->second.account)
        return;
    strangers_ -= found->second.household ? 0 : 1;
    found->second.account = true;
}

void PlaceHolders::forget(QTcpSocket* socket)
{
    const auto found = holders_.find(socket);
    if (found == holders_.end())
        return;
    // Household places were never counted and named accounts were already subtracted, so only a
    // holder that is still a stranger lowers the count.
    strangers_ -= found->second.household || found->second.account ? 0 : 1;
    // A reference into the holder, which is why the holder is erased last.
    const std::string& device = found->second.device;
    // A device with no place left loses its entry, so the map grows with the devices connected and
    // not with all ever seen.
    if (!device.empty() && --perDevice_[device] <= 0)
        perDevice_.erase(device);
    holders_.erase(found);
}

void PlaceHolders::clear()
{
    holders_.clear();
    strangers_ = 0;
    perDevice_.clear();
}

bool PlaceHolders::isStranger(QTcpSocket* socket) const
{
    const auto found = holders_.find(socket);
    return found != holders_.end() && !found->second.household && !found->second.account;
}

PlaceHolders::Eligible PlaceHolders::strangers(const Eligible& eligible) const
{
    // The filter keeps a copy of `eligible` but only a pointer to this object, so it must not
    // outlive it.
    return [this, eligible](QTcpSocket* socket) { return isStranger(socket) && (!eligible || eligible(socket)); };
}

PlaceHolders::Eligible PlaceHolders::takenBefore(const Eligible& eligible, qint64 ms) const
{
    // The limit is fixed when the filter is made, not when it runs. At clock 7000 with `ms` 2000
    // it is 5000, and a place taken at exactly 5000 passes.
    const qint64 before = coarseNowMs() - ms;
    return [this, eligible, before](QTcpSocket* socket) {
        const auto found = holders_.find(socket);
        return found != holders_.end() && found->second.takenMs <= before && (!eligible || eligible(socket));
    };
}

// A stranger is told apart by nothing but an address it may change at will, so a stream of them
// from fresh addresses each looks like a newcomer: what the listener's own picks leave goes by
// network, its oldest place first.
QTcpSocket* PlaceHolders::strangerToClose(const Eligible& eligible, const Pick& lagging, const Pick& silent,
                                          qint64 settledMs) const
{
    if (strangers_ == 0)
        return nullptr;
    // Both picks are called without a test, so they must be set. `settledMs` binds only the last
    // step; a caller who wants young places spared by the picks too must say so in `eligible`.
    const Eligible among = strangers(eligible);
    if (QTcpSocket* slow = lagging(among))
        return slow;
    if (QTcpSocket* quiet = silent(among))
        return quiet;
    return oldestOfCrowdedNetwork(among, settledMs);
}

QTcpSocket* PlaceHolders::oldestStrangerOfCrowdedNetwork(const Eligible& eligible, qint64 settledMs) const
{
    return strangers_ == 0 ? nullptr : oldestOfCrowdedNetwork(strangers(eligible), settledMs);
}

// A socket never taken and an uncounted device both give 0, so the result alone does not tell them
// apart.
int PlaceHolders::devicePlaces(QTcpSocket* socket) const
{
    const auto found = holders_.find(socket);
    if (found == holders_.end() || found->second.device.empty())
        return 0;
    const auto held = perDevice_.find(found->second.device);
    return held == perDevice_.end() ? 0 : held->second;
}

int PlaceHolders::devicePlaces(const Newcomer& newcomer) const
{
    const auto held = newcomer.device.empty() ? perDevice_.end() : perDevice_.find(newcomer.device);
    return held == perDevice_.end() ? 0 : held->second;
}

bool PlaceHolders::givesWayTo(QTcpSocket* socket, int newcomerPlaces) const
{
    const auto found = holders_.find(socket);
    // The margin of two makes a move even things out. Against a newcomer's device with 1 place, a
    // holder's device with 3 gives way and both end at 2; with 2 places the two devices would
    // merely swap counts, and the next newcomer could swap them back.
    return newcomerPlaces == 0 || (found != holders_.end() && found->second.device.empty())
           || devicePlaces(socket) >= newcomerPlaces + 2;
}

// Takes two passes: the first counts the settled strangers of each network, the second finds the
// oldest place in a network with the highest count. Both must use the same conditions, or the
// count would not match the places chosen from. If nobody qualifies, the highest count is 0 and
// the second pass turns everyone away as well.
QTcpSocket* PlaceHolders::oldestOfCrowdedNetwork(const Eligible& strangers, qint64 settledMs) const
{
    const qint64 takenBy = coarseNowMs() - settledMs;
    QHash<QString, int> perNetwork;
    int most = 0;
    for (const auto& entry : holders_) {
        // A place too young to be closed does not add to its network's crowd either.
        if (entry.second.takenMs <= takenBy && strangers(entry.first))
            most = std::max(most, ++perNetwork[entry.second.network]);
    }
    QTcpSocket* oldest = nullptr;
    qint64 earliest = std::numeric_limits<qint64>::max();
    for (const auto& entry : holders_) {
        const Holder& holder = entry.second;
        // Networks tied for the highest count compete together: with 3, 3 and 1 places, the oldest
        // among the first six goes. The cheap tests come first, so the caller's filter runs for
        // fewer sockets.
        if (holder.takenMs >= earliest || holder.takenMs > takenBy || perNetwork.value(holder.network) != most
            || !strangers(entry.first))
            continue;
        oldest = entry.first;
        earliest = holder.takenMs;
    }
    return oldest;
}

bool PlaceLossLog::due()
{
    // Counted even when no line follows, so the next line can report the losses passed over.
    ++sinceLastLine_;
    // The start value, half the lowest 64-bit number, makes the first loss due at once without
    // overflowing this subtraction.
    return coarseNowMs() - lastLineMs_ >= kLossLineEveryMs;
}

void PlaceLossLog::note(quint16 port, int places, qintptr descriptor, const char* why)
{
    if (due())
        line(port, places, peerAddressOf(descriptor), why);
}

void PlaceLossLog::note(quint16 port, int places, const QHostAddress& peer, const char* why)
{
    if (due())
        line(port, places, peer, why);
}

void PlaceLossLog::line(quint16 port, int places, const QHostAddress& peer, const char* why)
{
    logWarn(QStringLiteral("Port %1 at its limit of %2 connections: a connection from %3 %4 (%5 since the last such line)")
                .arg(port)
                .arg(places)
                .arg(plainClientAddress(peer).toString(), QLatin1String(why))
                .arg(sinceLastLine_));
    // The count just written includes the present loss: after 40 silent ones the line says 41.
    // Both values restart together, so each line covers its own span.
    lastLineMs_ = coarseNowMs();
    sinceLastLine_ = 0;
}
