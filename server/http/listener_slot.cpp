/*
 * Moves a service between listening addresses without cutting its open connections. `listen`
 * either adjusts the current listener or retires it and binds the new place; retiring hands a
 * listener that still has sockets to `retired_` and puts a fresh one in `current_`. The end of
 * each of those sockets queues `releaseFinished`, which deletes a retired listener once no socket
 * is left under it. The bind, address and port fields describe the place last tried, so whatever
 * needs the old place must read it before `listenAt` overwrites them.
 */
#include "server/http/listener_slot.h"

#include "common/logger.h"
#include "server/http/listen_backlog.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace {
// Counts by parentage: a socket moved to another parent no longer keeps its listener alive.
QList<QTcpSocket*> connectionsOf(const SslTcpServer& listener)
{
    return listener.findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly);
}

QString connectionCountText(int count)
{
    return count == 1 ? QStringLiteral("1 connection finishes") : QStringLiteral("%1 connections finish").arg(count);
}
} // namespace

QHostAddress listenHostAddress(const QString& bind)
{
    return bind == QLatin1String("0.0.0.0") ? QHostAddress(QHostAddress::Any) : QHostAddress(bind);
}

// The answer holds only for the moment of the probe, so a later listen can still fail.
bool canListenAt(const QString& bind, quint16 port)
{
    QTcpServer probe;
    const bool free = probe.listen(listenHostAddress(bind), port);
    probe.close();
    return free;
}

// `current_` is built by a call that reads `prepare_`, so `prepare_` must stay declared before it
// in the class.
ListenerSlot::ListenerSlot(const QString& label, Prepare prepare, QObject* parent)
    : QObject(parent), label_(label), prepare_(std::move(prepare)), current_(freshListener())
{
}

ListenerSlot::~ListenerSlot()
{
    // The replaced listeners are children of this object and go with it.
    retired_.clear();
}

std::unique_ptr<SslTcpServer> ListenerSlot::freshListener()
{
    auto listener = std::make_unique<SslTcpServer>();
    if (prepare_)
        prepare_(*listener);
    return listener;
}

QString ListenerSlot::where() const { return QStringLiteral("%1:%2").arg(bind_).arg(servedPort_); }

ListenerSlot::Outcome ListenerSlot::listen(const QString& bind, quint16 port, bool tls,
                                           const QSslConfiguration& configuration)
{
    const QHostAddress address = listenHostAddress(bind);
    // After a request for port 0 that was served on 49152, both 0 and 49152 count as the same
    // place. Port 0 also matches a listener on a fixed port, since any port will do.
    const bool samePlace = address == address_ && (port == 0 || port == requestedPort_ || port == servedPort_);
    if (current_->isListening() && samePlace) {
        // The configuration matters only with TLS on: plain before and plain after is no change,
        // whatever it holds.
        const bool changed = tls != current_->isTlsEnabled() || (tls && !(configuration == current_->sslConfiguration()));
        if (!changed)
            return Outcome::Unchanged;
        current_->setTlsEnabled(tls);
        if (tls)
            current_->setSslConfiguration(configuration);
        logInfo(QStringLiteral("%1 listener on %2 keeps its connections; new ones get the new TLS settings").arg(label_, where()));
        return Outcome::Updated;
    }
    // Saved now because `listenAt` overwrites these fields even when it fails.
    const bool wasListening = current_->isListening();
    const QString oldBind = bind_;
    const QHostAddress oldAddress = address_;
    const quint16 oldRequested = requestedPort_;
    const quint16 oldPort = servedPort_;
    retireAs(QStringLiteral("replaced"));
    current_->setTlsEnabled(tls);
    if (tls)
        current_->setSslConfiguration(configuration);
    failure_.clear();
    if (listenAt(bind, address, port))
        return Outcome::Opened;
    // Copied before the way back, which listens on the same object and may change its error text.
    failure_ = current_->errorString();
    // The old place was given up only a moment ago; nobody else is expected to hold it.
    if (wasListening && listenAt(oldBind, oldAddress, oldPort)) {
        // The way back binds the port that was served, say 49152; the port once asked for, say 0,
        // is restored so that later calls compare against it.
        requestedPort_ = oldRequested;
        logWarn(QStringLiteral("%1 listener cannot move to %2:%3 (%4); it stays on %5")
                    .arg(label_, bind)
                    .arg(port)
                    .arg(failure_, where()));
        return Outcome::Kept;
    }
    // Nothing listens now, so the next call skips the comparison of places and tries to bind
    // again.
    return Outcome::Failed;
}

bool ListenerSlot::listenAt(const QString& bind, const QHostAddress& address, quint16 port)
{
    bind_ = bind;
    address_ = address;
    requestedPort_ = port;
    // Stays 0 if the bind fails; after a request for port 0 the real number is known only once
    // listening.
    servedPort_ = 0;
    if (!current_->listen(address, port))
        return false;
    servedPort_ = current_->serverPort();
    widenListenBacklog(*current_);
    return true;
}

void ListenerSlot::retire() { retireAs(QStringLiteral("closed")); }

void ListenerSlot::retireAs(const QString& verb)
{
    const bool wasListening = current_->isListening();
    current_->stopAccepting();
    // Taken after accepting has ended, so this is the whole set of sockets to wait for.
    const QList<QTcpSocket*> open = connectionsOf(*current_);
    if (open.isEmpty())
        return; // nothing to wait for: the same object serves the next listen
    if (wasListening)
        logInfo(QStringLiteral("%1 listener on %2 %3; %4 on it").arg(label_, where(), verb, connectionCountText(open.size())));
    // Ownership passes from the unique_ptr to this object as Qt parent, so `retired_` holds plain
    // pointers and an entry must go together with its listener.
    SslTcpServer* old = current_.release();
    old->setParent(this);
    retired_.append(Retired{old, where()});
    current_ = freshListener();
    for (QTcpSocket* socket : open) {
        // This fires while the socket is still its listener's child: the look comes later.
        connect(socket, &QObject::destroyed, this, [this] {
            QMetaObject::invokeMethod(this, &ListenerSlot::releaseFinished, Qt::QueuedConnection);
        });
    }
}

// Sockets that end together queue several calls; the later ones find nothing left to do.
void ListenerSlot::releaseFinished()
{
    // Walks backwards so that a removal shifts only entries already looked at.
    for (int i = retired_.size() - 1; i >= 0; --i) {
        if (!connectionsOf(*retired_[i].listener).isEmpty())
            continue;
        logInfo(QStringLiteral("%1 listener on %2: its last connection ended").arg(label_, retired_[i].where));
        delete retired_[i].listener;
        retired_.removeAt(i);
    }
}

void ListenerSlot::closeAll()
{
    QList<SslTcpServer*> listeners{current_.get()};
    for (const Retired& retired : retired_)
        listeners << retired.listener;
    for (SslTcpServer* listener : listeners) {
        listener->close();
        // Connections still in their handshake would otherwise be served once encrypted.
        for (QTcpSocket* socket : connectionsOf(*listener)) {
            socket->abort();
            // Deletion waits for the event loop, so a handler of this socket that is still running
            // can return first.
            socket->deleteLater();
        }
    }
    for (const Retired& retired : retired_)
        retired.listener->deleteLater();
    // Emptied at once, so a `releaseFinished` still queued no longer meets these listeners.
    retired_.clear();
}

void ListenerSlot::detach(QObject* receiver)
{
    QList<SslTcpServer*> listeners{current_.get()};
    for (const Retired& retired : retired_)
        listeners << retired.listener;
    for (SslTcpServer* listener : listeners) {
        // Covers every direct child, not only sockets, but leaves the listener's own signals to
        // `receiver` connected.
        for (QObject* child : listener->children())
            disconnect(child, nullptr, receiver, nullptr);
    }
}
