#pragma once
#include <QSsl>
#include <QTcpSocket>

#include <memory>

class QSocketNotifier;
class TlsContext;
typedef struct ssl_st SSL;

// The server side of one TLS connection, on OpenSSL directly. To the HTTP code it is a TCP
// socket like any other: readyRead, read, write, bytesToWrite, bytesWritten (bytes that reached
// the kernel), disconnectFromHost, abort, disconnected. Bytes go between the descriptor and the
// caller's buffers without passing through Qt's socket buffers; the Qt event loop still tells
// when the descriptor is ready. The descriptor itself stays hidden (socketDescriptor() is -1),
// so the plain connections' kernel roads leave it alone.
class TlsSocket : public QTcpSocket {
    Q_OBJECT
public:
    explicit TlsSocket(QObject* parent = nullptr);
    ~TlsSocket() override;

    // Takes `descriptor`, an accepted TCP connection; false (descriptor closed) when unusable.
    bool attach(qintptr descriptor, std::shared_ptr<TlsContext> context);
    // Starts the server side of the handshake; `encrypted` or `errorOccurred` follows, or, when
    // the handshake is not done within `timeoutMs`, an abort (`disconnected`, no error).
    void startServerHandshake(int timeoutMs);

    bool isEncrypted() const { return encrypted_; }
    // When the handshake started: a client finishes it within a few round trips, so its age
    // tells a stalled one, however it trickles its bytes in.
    qint64 handshakeStartedMs() const { return handshakeStartedMs_; }
    // Whether the client sent bytes the handshake has not read yet: the server is behind, the
    // client has not stalled.
    bool handshakeInputWaiting() const;
    bool isSessionResumed() const { return resumed_; }
    QSsl::SslProtocol sessionProtocol() const { return protocol_; }

    // True once the kernel encrypts what is sent (kernel TLS): then sendFile works.
    bool kernelSendsRecords() const;
    // Sends up to `count` bytes of `fileFd` from `offset` as TLS records, without copying them
    // through user space. As sendfile(2): the count sent, 0 at the end of the file, -1 with errno
    // EAGAIN when the socket has no room, -1 otherwise when the connection broke.
    qint64 sendFile(int fileFd, qint64 offset, qint64 count);
    // Encrypts from `data` straight to the kernel, as much as it takes now, without queueing:
    // the count taken, or -1 with errno EAGAIN (no room; call again with the same bytes) or
    // another errno (the connection broke). Bytes queued by write() go first.
    qint64 writeSome(const char* data, qint64 size);
    // The TCP descriptor, for waiting on room while sending a file.
    int descriptor() const { return fd_; }

    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    void close() override; // what abort() runs: ends the connection at once
    void disconnectFromHost() override; // the queued bytes go out, then close_notify, then the close

signals:
    void encrypted();

protected:
    void timerEvent(QTimerEvent* event) override;
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    void onReadable();
    void onWritable();
    void continueHandshake();
    bool refusePlainHttp();
    void handshakeDone();
    qint64 afterFailedRead(int result);
    void pullIntoBuffer();
    void flushQueued();
    void notePeerClosed();
    void onPeerClosed();
    void finishGracefully();
    void fail(QAbstractSocket::SocketError error, const QString& text);
    void teardown();
    void setWriteInterest(bool on);
    qint64 queued() const { return out_.size() - outOffset_; }

    int fd_ = -1;
    int handshakeTimer_ = 0; // a timer of the socket's own: gone from the timer list once encrypted
    SSL* ssl_ = nullptr;
    std::shared_ptr<TlsContext> context_;
    QSocketNotifier* readNotifier_ = nullptr;
    QSocketNotifier* writeNotifier_ = nullptr;
    QByteArray in_;  // decrypted bytes nobody took when they were announced
    int inOffset_ = 0;
    QByteArray out_; // bytes written while the kernel had no room, from `outOffset_` on
    int outOffset_ = 0;
    quint64 reads_ = 0;
    bool encrypted_ = false;
    qint64 handshakeStartedMs_ = 0;
    bool firstBytesChecked_ = false;
    bool peerClosed_ = false;
    bool peerCloseHandled_ = false;
    bool closing_ = false;
    bool fatal_ = false; // no close_notify may follow
    bool resumed_ = false;
    QSsl::SslProtocol protocol_ = QSsl::UnknownProtocol;
    bool pausedForFullBuffer_ = false;
};
