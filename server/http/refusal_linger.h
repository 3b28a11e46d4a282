#pragma once
#include <QByteArray>

class QTcpSocket;

// Sends an answer while the client may still be sending its request's body. Closing with unread
// bytes would reset the connection, and the client could lose the answer; so the answer goes
// out, the sending side closes once it is in the kernel, and whatever still arrives is read
// away, a chunk at a time, until the client closes too, for two seconds at most. False, with
// nothing sent, when the connection cannot linger (a QSslSocket, a socket that took no bytes,
// or too many connections lingering already): the caller closes it as usual.
bool lingerAfterRefusal(QTcpSocket* socket, const QByteArray& answer);
