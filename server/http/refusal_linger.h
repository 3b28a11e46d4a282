#pragma once
#include <QtGlobal>

class QByteArray;
class QTcpSocket;

// Answers a client that may still be sending its request body, then ends the connection.
// Closing with unread bytes would reset it, and the client could lose the answer; a client that
// sees the connection end while it still sends may drop the answer too. So the answer goes out,
// the `bodyStillToCome` bytes are read away as they arrive (when the count is not known, none
// are waited for), the sending side closes once both are done, and what else arrives is read
// away until the client closes too, for two seconds at most. False when the socket cannot
// linger (a QSslSocket, one that refused the bytes, or too many connections lingering already:
// each keeps its descriptor): the caller then closes it as usual.
bool answerAndLinger(QTcpSocket* socket, const QByteArray& answer, qint64 bodyStillToCome = -1);
