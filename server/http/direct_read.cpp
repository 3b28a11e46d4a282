/*
 * Puts a filter in front of the socket's read notifiers so that the callback sees readiness before
 * Qt does, and supplies the non-blocking read that such a callback can use. A consumed event never
 * reaches Qt; any other goes on as usual.
 */
#include "server/http/direct_read.h"

#include <QEvent>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpSocket>

#include <cerrno>
#include <sys/socket.h>

namespace {
constexpr int kReadChunk = 65536;
constexpr int kMaxChunksAtOnce = 16; // then the notifier fires again: other connections get their turn
} // namespace

DirectRead::DirectRead(QTcpSocket* socket, std::function<bool()> take) : QObject(socket), take_(std::move(take)) {}

void DirectRead::attach(QTcpSocket* socket, std::function<bool()> take)
{
    if (!socket || qobject_cast<QSslSocket*>(socket) || socket->socketDescriptor() < 0)
        return;
    DirectRead* self = nullptr;
    for (QSocketNotifier* notifier : socket->findChildren<QSocketNotifier*>()) {
        if (notifier->type() != QSocketNotifier::Read)
            continue;
        // Created at the first read notifier only, since take is moved away here; with no such
        // notifier nothing is attached.
        if (!self)
            self = new DirectRead(socket, std::move(take));
        notifier->installEventFilter(self);
    }
}

bool DirectRead::isAttached(const QTcpSocket* socket)
{
    return socket && socket->findChild<DirectRead*>(QString(), Qt::FindDirectChildrenOnly);
}

bool DirectRead::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::SockAct && take_())
        return true;
    return QObject::eventFilter(watched, event);
}

qint64 appendAvailable(qintptr descriptor, QByteArray& buffer)
{
    // One thread serves every connection: one scratch area serves them all.
    static thread_local char scratch[kReadChunk];
    qint64 total = 0;
    // At most 16 reads of 65536 bytes, so 1 MiB per call; an interrupted read uses up a turn too.
    for (int chunk = 0; chunk < kMaxChunksAtOnce; ++chunk) {
        const ssize_t n = ::recv(int(descriptor), scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) {
            buffer.append(scratch, int(n));
            total += n;
            // A read that did not fill the scratch area has most likely emptied the socket, so
            // another call just to hear EAGAIN is saved.
            if (n < ssize_t(sizeof scratch))
                return total;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return total;
        // Bytes already appended are reported first; an end of file shows again on the next call,
        // which then returns -1.
        return total > 0 ? total : -1;
    }
    return total;
}
