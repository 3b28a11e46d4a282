#pragma once
#include "server/http/http_response.h"

#include <QFile>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>

#include <functional>
#include <memory>

// What runs when a file body on a kept-alive connection is complete.
using SendContinuation = std::function<void(QTcpSocket*)>;

// Streams the file body of one response to a socket in bounded chunks, pausing while a megabyte
// handed to the socket has not reached the kernel. Lives as a child of the socket, so it dies with it.
class FileSendSession : public QObject {
    Q_OBJECT
public:
    // Writes the head and starts the body; false (continuation dropped) when the socket or the
    // path is missing or the file cannot be opened and positioned.
    static bool start(QTcpSocket* socket, const HttpResponse& response, SendContinuation continuation);

    void pump();

private:
    explicit FileSendSession(QTcpSocket* socket);
    void finish();
    // After the last byte: continue a kept-alive connection whose body matched its declared
    // length, otherwise close it once the written bytes are out.
    static void complete(QTcpSocket* socket, bool continueAfter, bool lengthMatched, SendContinuation& continuation);

    QPointer<QTcpSocket> socket_;
    std::unique_ptr<QFile> file_;
    QByteArray pendingHead_; // goes out together with the first chunk
    qint64 remaining_ = 0;
    bool finished_ = false;
    bool pumping_ = false;
    bool continueAfter_ = false;
    qint64 sent_ = 0;
    qint64 declared_ = -1; // the Content-Length the head announced
    SendContinuation continuation_;
    QMetaObject::Connection drained_; // queued bytes went out: pump again
};

// Writes a response and closes the connection after it, except that a file body on a kept-alive
// connection with a continuation ends by calling the continuation. The continuation is never
// called when the send did not start.
void sendResponseAndClose(QTcpSocket* socket, const HttpResponse& response, SendContinuation continuation = {});
