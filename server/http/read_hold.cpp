/*
 * Switches a socket's read notifiers off while an answer is pending and on again once the queued
 * bytes are gone. hold() finds or creates the object that is the socket's child, collects the
 * notifiers and disables them. An event filter on each collected notifier disables it again if it
 * fires while held_ is set. releaseWhenFlushed() releases at once when nothing is queued, else
 * leaves a watch that calls releaseIfFlushed() as bytes leave.
 */
#include "server/http/read_hold.h"

#include "server/http/socket_write.h"

#include <QEvent>
#include <QSocketNotifier>
#include <QTcpSocket>

ReadHold::ReadHold(QTcpSocket* socket) : QObject(socket), socket_(socket) {}

ReadHold* ReadHold::of(QTcpSocket* socket)
{
    auto* existing = socket->findChild<ReadHold*>(QString(), Qt::FindDirectChildrenOnly);
    return existing ? existing : new ReadHold(socket);
}

// The read notifiers belong to the socket's engine (for TLS, to the TCP socket beneath); they
// live as long as the connection does.
void ReadHold::collectNotifiers()
{
    // An empty list counts as incomplete, and so does one with a destroyed notifier, whose
    // QPointer reads null; both lead to a new search.
    bool complete = !notifiers_.isEmpty();
    for (const QPointer<QSocketNotifier>& seen : notifiers_)
        complete = complete && !seen.isNull();
    if (complete)
        return;
    for (QSocketNotifier* notifier : socket_->findChildren<QSocketNotifier*>()) {
        if (notifier->type() != QSocketNotifier::Read)
            continue;
        bool known = false;
        for (const QPointer<QSocketNotifier>& seen : notifiers_)
            known = known || seen == notifier;
        if (known)
            continue;
        notifier->installEventFilter(this);
        notifiers_ << notifier;
    }
}

void ReadHold::hold(QTcpSocket* socket)
{
    if (!socket)
        return;
    ReadHold* self = of(socket);
    // A watch left from an earlier answer would otherwise end this new hold as soon as the queue
    // is empty.
    QObject::disconnect(self->flushWatch_);
    self->held_ = true;
    self->collectNotifiers();
    for (const QPointer<QSocketNotifier>& notifier : self->notifiers_) {
        if (notifier)
            notifier->setEnabled(false);
    }
}

void ReadHold::releaseWhenFlushed(QTcpSocket* socket)
{
    if (!socket)
        return;
    ReadHold* self = socket->findChild<ReadHold*>(QString(), Qt::FindDirectChildrenOnly);
    if (!self || !self->held_)
        return;
    QObject::disconnect(self->flushWatch_);
    if (queuedBytes(socket) == 0) {
        self->release();
        return;
    }
    self->flushWatch_ = connectBytesLeft(socket, self, [self] { self->releaseIfFlushed(); });
}

void ReadHold::releaseIfFlushed()
{
    if (queuedBytes(socket_) > 0)
        return;
    QObject::disconnect(flushWatch_);
    release();
}

void ReadHold::release()
{
    // Cleared even when the notifiers stay off below: once Qt turns them on, the filter must let
    // their events through.
    held_ = false;
    // Qt keeps its notifier off while its read buffer is full; it turns it on again itself.
    if (socket_->readBufferSize() > 0 && socket_->bytesAvailable() >= socket_->readBufferSize())
        return;
    for (const QPointer<QSocketNotifier>& notifier : notifiers_) {
        if (notifier)
            notifier->setEnabled(true);
    }
}

bool ReadHold::eventFilter(QObject* watched, QEvent* event)
{
    if (held_ && event->type() == QEvent::SockAct) {
        static_cast<QSocketNotifier*>(watched)->setEnabled(false);
        return true;
    }
    return QObject::eventFilter(watched, event);
}
