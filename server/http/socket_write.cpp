/*
 * Hands bytes and whole answers to a connection and tells how much of them is still waiting.
 * Writing tries one direct send to the kernel when nothing is queued ahead, then leaves the rest
 * to Qt's buffer. The two functions after it let a sender pace itself: one counts what is left,
 * the other calls back when some of it has gone.
 */
#include "server/http/socket_write.h"

#include "server/http/file_send_session.h"
#include "server/http/tls_socket.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <cerrno>
#include <sys/socket.h>

bool writeToSocket(QTcpSocket* socket, const QByteArray& bytes)
{
    int sent = 0;
    // The queue must be empty: bytes sent past Qt's buffer would overtake those still in it.
    const bool direct = socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() == 0
                        && !qobject_cast<QSslSocket*>(socket) && socket->socketDescriptor() >= 0;
    if (direct) {
        const ssize_t n = ::send(int(socket->socketDescriptor()), bytes.constData(), size_t(bytes.size()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == bytes.size())
            return true;
        // A partial send is finished below: of 5000 bytes with 3000 taken, the last 2000 are
        // written from offset 3000.
        if (n > 0)
            sent = int(n);
        // EAGAIN or an error: Qt's own write path queues the rest or reports the failure.
    }
    // The rest from where the kernel stopped: a copy of it would be copied again by the socket.
    return (sent == 0 ? socket->write(bytes) : socket->write(bytes.constData() + sent, bytes.size() - sent)) >= 0;
}

qint64 writeResponse(QTcpSocket* socket, const HttpResponse& response)
{
    if (response.body.size() < kSharedBodyBytes || (response.keepAlive && !response.keepAliveWire.isEmpty())) {
        const QByteArray bytes = response.toBytes();
        return writeToSocket(socket, bytes) ? bytes.size() : -1;
    }
    const QByteArray head = response.headBytes();
    // If part of the head is queued, the body finds bytesToWrite() above zero and queues behind
    // it, so the order holds.
    if (!writeToSocket(socket, head) || !writeToSocket(socket, response.body))
        return -1;
    return head.size() + response.body.size();
}

qint64 queuedBytes(const QTcpSocket* socket)
{
    if (!socket)
        return 0;
    if (const auto* tls = qobject_cast<const QSslSocket*>(socket))
        return tls->bytesToWrite() + tls->encryptedBytesToWrite();
    if (qobject_cast<const TlsSocket*>(socket)) // a file chunk in hand counts as handed over
        return socket->bytesToWrite() + FileSendSession::chunkBytesWaiting(socket);
    return socket->bytesToWrite();
}

QMetaObject::Connection connectBytesLeft(QTcpSocket* socket, QObject* context, std::function<void()> onBytesLeft)
{
    if (auto* tls = qobject_cast<QSslSocket*>(socket))
        return QObject::connect(tls, &QSslSocket::encryptedBytesWritten, context, [onBytesLeft](qint64) { onBytesLeft(); });
    return QObject::connect(socket, &QIODevice::bytesWritten, context, [onBytesLeft](qint64) { onBytesLeft(); });
}
