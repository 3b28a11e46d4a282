#pragma once
#include "server/http/http_response.h"

#include <QByteArray>
#include <QMetaObject>

#include <functional>

class QObject;
class QTcpSocket;

// Writes an answer to a connection at once. On a plain socket with nothing queued the bytes go
// straight to the kernel, sparing the event-loop round Qt's write buffer takes; whatever the
// kernel does not take (and everything on a TLS socket) goes through the socket as usual.
// Returns false when the socket refused the bytes.
bool writeToSocket(QTcpSocket* socket, const QByteArray& bytes);

// From this size a body goes to the socket apart from its head, never joined to it in a copy.
constexpr int kSharedBodyBytes = 1048576;

// Writes an answer's head and body at once. A large body is handed to the socket as it is, never
// joined to its head in a copy (Qt 5.15's socket still copies into its write buffer what the
// kernel does not take at once). Returns the bytes handed, -1 when the socket refused them.
qint64 writeResponse(QTcpSocket* socket, const HttpResponse& response);

// Bytes handed to a connection that the kernel has not taken yet. On a TLS socket that is the
// plain text still to encrypt plus the encrypted bytes waiting in the TCP socket beneath, which
// the socket's own count leaves out.
qint64 queuedBytes(const QTcpSocket* socket);

// Connects `slot` to the signal that tells queued bytes reached the kernel: the encrypted bytes
// on a TLS socket, the written bytes on a plain one.
QMetaObject::Connection connectBytesLeft(QTcpSocket* socket, QObject* context, std::function<void()> onBytesLeft);
