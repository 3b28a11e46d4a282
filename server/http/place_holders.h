#pragma once
#include <QHostAddress>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <limits>
#include <unordered_map>

class QTcpSocket;

// Who holds a listener's places, as a full listener weighs them, the same on every listener (the
// main and LAN ports, WebDAV, the custom sites). A stranger (a caller outside the household's own
// networks, `isPrivateNetworkAddress`, who named no account) gives way before any household
// place, since a stranger may take a fresh address for every connection: a stranger lagging
// first, then a silent one, then the oldest place of the network (`callerNetwork`) holding most
// strangers' places. To a stranger only a household place not in use gives way (a slow or silent
// one); which those are each listener tells itself. Lives on the listener's thread.
class PlaceHolders {
public:
    using Eligible = std::function<bool(QTcpSocket*)>;
    using Pick = std::function<QTcpSocket*(const Eligible&)>;

    static bool isHousehold(const QHostAddress& peer);

    // A connection from `peer` took a place.
    void take(QTcpSocket* socket, const QHostAddress& peer);
    // Its caller named an account: a member, wherever he asks from, is no stranger.
    void nameAccount(QTcpSocket* socket);
    void forget(QTcpSocket* socket);
    void clear();
    bool isStranger(QTcpSocket* socket) const;

    // The strangers among `eligible` (all connections when unset).
    Eligible strangers(const Eligible& eligible) const;
    // Those among `eligible` that took their place `ms` or more ago: a younger one that has said
    // nothing yet most likely has its request on its way.
    Eligible takenBefore(const Eligible& eligible, qint64 ms) const;
    // The stranger's place that gives way first among `eligible`: what `lagging` picks among
    // strangers, then what `silent` picks, then the oldest of the network holding most; null
    // when strangers hold none.
    QTcpSocket* strangerToClose(const Eligible& eligible, const Pick& lagging, const Pick& silent) const;

private:
    struct Holder {
        bool household = false;
        bool account = false;
        QString network;
        qint64 takenMs = 0;
    };
    QTcpSocket* oldestOfCrowdedNetwork(const Eligible& strangers) const;

    std::unordered_map<QTcpSocket*, Holder> holders_;
    int strangers_ = 0; // holders that are strangers: none, and nothing is weighed for them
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
