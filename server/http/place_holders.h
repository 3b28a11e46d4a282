#pragma once
#include <QHostAddress>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <limits>
#include <string>
#include <unordered_map>

class QTcpSocket;
struct sockaddr;

// Who holds a listener's places, as a full listener weighs them, the same on every listener (the
// main and LAN ports, WebDAV, the custom sites). A stranger (a caller outside the household's own
// networks, `isPrivateNetworkAddress`, who named no account) gives way before any household
// place, since a stranger may take a fresh address for every connection: a stranger lagging
// first, then a silent one, then the oldest place of the network (`callerNetwork`) holding most
// strangers' places. To a stranger only a household place not in use gives way (a slow or silent
// one); which those are each listener tells itself. It also counts the places each device holds
// (`callerKey`; the box's own loopback uncounted unless the limits per address cover it, as
// `AddressLimits` has it), so that a reader fallen behind gives way to a device holding fewer.
// Lives on the listener's thread.
class PlaceHolders {
public:
    using Eligible = std::function<bool(QTcpSocket*)>;
    using Pick = std::function<QTcpSocket*(const Eligible&)>;

    PlaceHolders();

    static bool isHousehold(const QHostAddress& peer);

    // A connection from `peer` took a place.
    void take(QTcpSocket* socket, const QHostAddress& peer);
    // Its caller named an account: a member, wherever he asks from, is no stranger.
    void nameAccount(QTcpSocket* socket);
    void forget(QTcpSocket* socket);
    void clear();
    bool isStranger(QTcpSocket* socket) const;
    bool holdsStrangers() const { return strangers_ > 0; }

    // The strangers among `eligible` (all connections when unset).
    Eligible strangers(const Eligible& eligible) const;
    // Those among `eligible` that took their place `ms` or more ago: a younger one that has said
    // nothing yet most likely has its request on its way.
    Eligible takenBefore(const Eligible& eligible, qint64 ms) const;
    // The stranger's place that gives way first among `eligible`: what `lagging` picks among
    // strangers, then what `silent` picks, then the oldest of the network holding most, of
    // those taken `settledMs` or more ago; null when none.
    QTcpSocket* strangerToClose(const Eligible& eligible, const Pick& lagging, const Pick& silent,
                                qint64 settledMs = 0) const;
    // The oldest stranger's place among `eligible` of the network holding most; null when none.
    QTcpSocket* oldestStrangerOfCrowdedNetwork(const Eligible& eligible, qint64 settledMs = 0) const;

    // Who asks for a place: whether of the household, and its device (`callerKeyBytes`; empty
    // when uncounted). Made without allocating, for the doors that weigh every newcomer.
    struct Newcomer {
        bool household = false;
        std::string device;
    };
    Newcomer newcomer(const QHostAddress& peer) const;
    Newcomer newcomerAt(qintptr descriptor) const;

    // The places held by the device of `socket`, or by the newcomer's; 0 when it is uncounted.
    int devicePlaces(QTcpSocket* socket) const;
    int devicePlaces(const Newcomer& newcomer) const;
    // Whether `socket` may give its place to a newcomer whose device holds `newcomerPlaces`,
    // once it keeps it in use no more (a reader fallen behind): to a device holding none,
    // always; else only when its own device holds two places more at least. So a crowd whose
    // readers fall behind one after the other never takes their places for itself, one device's
    // from another's and back again, each time a new reader with a new window of grace, while
    // a device holding none waits; and a device never closes its own place for itself. An
    // uncounted holder is not weighed.
    bool givesWayTo(QTcpSocket* socket, int newcomerPlaces) const;

private:
    struct Holder {
        bool household = false;
        bool account = false;
        QString network;
        std::string device; // empty when uncounted
        qint64 takenMs = 0;
    };
    QTcpSocket* oldestOfCrowdedNetwork(const Eligible& strangers, qint64 settledMs) const;
    // The device `address` is counted as, in `device`; left empty when uncounted.
    void deviceOf(const sockaddr* address, std::string* device) const;

    std::unordered_map<QTcpSocket*, Holder> holders_;
    int strangers_ = 0; // holders that are strangers: none, and nothing is weighed for them
    std::unordered_map<std::string, int> perDevice_;
    bool countLoopback_;
};

// Places closed or refused at a full listener: the caller hears of each, the owner reads of them
// a line every 10 s at most, with a count, since a crowd would fill the log.
class PlaceLossLog {
public:
    void note(quint16 port, int places, const QHostAddress& peer, const char* why);
    // The same for the peer of a socket no object wraps yet, named only when a line is due.
    void note(quint16 port, int places, qintptr descriptor, const char* why);

private:
    // Counts the loss; true when a line is due.
    bool due();
    void line(quint16 port, int places, const QHostAddress& peer, const char* why);

    qint64 lastLineMs_ = std::numeric_limits<qint64>::min() / 2;
    int sinceLastLine_ = 0;
};
