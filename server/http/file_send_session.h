#pragma once
#include "server/http/http_response.h"

#include <QFile>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <functional>
#include <memory>

class TlsSocket;

// What runs when a file body on a kept-alive connection is complete.
using SendContinuation = std::function<void(QTcpSocket*)>;

// Streams the file body of one response to a socket. On a plain connection the kernel copies the
// file to the socket itself (sendfile), waiting for room in the socket between rounds; over TLS
// the file is read a chunk at a time into one buffer that is encrypted straight to the kernel
// (or, with kernel TLS, sent as with sendfile). Other sockets get the bytes in bounded chunks,
// pausing while a megabyte handed to them has not reached the kernel. Lives as a child of the
// socket, so it dies with it.
class FileSendSession : public QObject {
    Q_OBJECT
public:
    // Writes the head and starts the body; false (continuation dropped) when the socket or the
    // path is missing or the file cannot be opened and positioned.
    static bool start(QTcpSocket* socket, const HttpResponse& response, SendContinuation continuation);

    ~FileSendSession() override;

    void pump();

    // Body bytes of a plain connection's answer still to hand to the kernel, and bytes handed so
    // far: the write-stall guard watches them beside the socket's own queue.
    static qint64 directBytesWaiting(const QTcpSocket* socket);
    // Bytes of a TLS connection's file chunk read but not yet taken by the kernel.
    static qint64 chunkBytesWaiting(const QTcpSocket* socket);

private:
    explicit FileSendSession(QTcpSocket* socket);
    static bool startDirect(QTcpSocket* socket, int fd, qint64 offset, qint64 remaining, qint64 declared,
                            bool continueAfter, SendContinuation& continuation);
    void pumpDirect();
    ssize_t sendChunkThroughTls(TlsSocket* tls);
    void finish();
    void closeReadFd();
    // After the last byte: continue a kept-alive connection whose body matched its declared
    // length, otherwise close it once the written bytes are out.
    static void complete(QTcpSocket* socket, bool continueAfter, bool lengthMatched, SendContinuation& continuation);

    QPointer<QTcpSocket> socket_;
    // The ordinary road: the file's descriptor and where the next chunk is read.
    int readFd_ = -1;
    qint64 readOffset_ = 0;
    QByteArray pendingHead_; // goes out together with the first chunk
    qint64 remaining_ = 0;
    bool finished_ = false;
    bool pumping_ = false;
    bool continueAfter_ = false;
    qint64 sent_ = 0;
    qint64 declared_ = -1; // the Content-Length the head announced
    SendContinuation continuation_;
    QMetaObject::Connection drained_; // queued bytes went out: pump again
    // The sendfile road: the file's descriptor, where the next byte comes from, and a notifier
    // for room in the socket (Qt's own is off while its write buffer is empty).
    int directFd_ = -1;
    qint64 directOffset_ = 0;
    QSocketNotifier* roomNotifier_ = nullptr;
    // Over TLS without kernel TLS: the file's bytes in hand, and how many of them went out.
    QByteArray chunk_;
    int chunkOffset_ = 0;
    int corkedFd_ = -1;
};

// Writes a response and closes the connection after it, except that a file body on a kept-alive
// connection with a continuation ends by calling the continuation. A body made in pieces goes
// out in chunks and always closes. The continuation is never
// called when the send did not start.
void sendResponseAndClose(QTcpSocket* socket, const HttpResponse& response, SendContinuation continuation = {});
