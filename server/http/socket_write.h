#pragma once
#include <QByteArray>

class QTcpSocket;

// Writes an answer to a connection at once. On a plain socket with nothing queued the bytes go
// straight to the kernel, sparing the event-loop round Qt's write buffer takes; whatever the
// kernel does not take (and everything on a TLS socket) goes through the socket as usual.
// Returns false when the socket refused the bytes.
bool writeToSocket(QTcpSocket* socket, const QByteArray& bytes);
