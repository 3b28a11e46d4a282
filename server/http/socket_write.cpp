#include "server/http/socket_write.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <cerrno>
#include <sys/socket.h>

bool writeToSocket(QTcpSocket* socket, const QByteArray& bytes)
{
    int sent = 0;
    const bool direct = socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() == 0
                        && !qobject_cast<QSslSocket*>(socket) && socket->socketDescriptor() >= 0;
    if (direct) {
        const ssize_t n = ::send(int(socket->socketDescriptor()), bytes.constData(), size_t(bytes.size()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == bytes.size())
            return true;
        if (n > 0)
            sent = int(n);
        // EAGAIN or an error: Qt's own write path queues the rest or reports the failure.
    }
    return socket->write(sent == 0 ? bytes : bytes.mid(sent)) >= 0;
}
