#include "server/http/tls_socket.h"

#include "common/logger.h"
#include "server/http/coarse_clock.h"
#include "server/http/tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <QHostAddress>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int kReadChunk = 16384;   // one TLS record
constexpr int kDrainBeforeClose = 65536;
constexpr int kCompactQueueAt = 1048576;

// A client that speaks plain HTTP to the TLS port is told so, as common servers do.
QByteArray plainHttpAnswer()
{
    static const QByteArray body("This port speaks HTTPS: use https:// to reach it.\n");
    static const QByteArray answer = "HTTP/1.1 400 Bad Request\r\n"
                                     "Content-Type: text/plain; charset=utf-8\r\n"
                                     "Content-Length: "
                                     + QByteArray::number(body.size())
                                     + "\r\nConnection: close\r\n\r\n" + body;
    return answer;
}

QString takeOpenSslError(const char* fallback)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QString::fromLatin1(fallback);
    const char* reason = ERR_reason_error_string(code);
    return reason ? QString::fromLatin1(reason) : QString::fromLatin1(fallback);
}

QHostAddress addressOf(const sockaddr_storage& address, quint16* port)
{
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    if (address.ss_family == AF_INET)
        *port = ntohs(reinterpret_cast<const sockaddr_in*>(raw)->sin_port);
    else if (address.ss_family == AF_INET6)
        *port = ntohs(reinterpret_cast<const sockaddr_in6*>(raw)->sin6_port);
    return QHostAddress(raw);
}

// Reads away what the client sent and nobody will read, so the close does not reset the
// connection under bytes still on their way to it.
void drainInput(int fd)
{
    char sink[4096];
    for (int total = 0; total < kDrainBeforeClose;) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0)
            return;
        total += int(n);
    }
}

void reportKernelTlsOnce(bool active)
{
    static bool told = false;
    if (told)
        return;
    told = true;
    logInfo(active ? QStringLiteral("TLS: file bodies go out through kernel TLS")
                   : QStringLiteral("TLS: kernel TLS not available, file bodies are encrypted in user space"));
}
} // namespace

TlsSocket::TlsSocket(QObject* parent) : QTcpSocket(parent) {}

TlsSocket::~TlsSocket()
{
    // The base class would abort through its own (engine-less) close; it finds us closed.
    blockSignals(true);
    teardown();
}

bool TlsSocket::attach(qintptr descriptor, std::shared_ptr<TlsContext> context)
{
    const int fd = int(descriptor);
    const int flags = ::fcntl(fd, F_GETFL);
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (!context || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0
        || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        ::close(fd);
        return false;
    }
    ssl_ = SSL_new(context->native());
    if (!ssl_ || SSL_set_fd(ssl_, fd) != 1) {
        ERR_clear_error();
        SSL_free(ssl_);
        ssl_ = nullptr;
        ::close(fd);
        return false;
    }
    fd_ = fd;
    context_ = std::move(context);
    // Handshake flights and answers are written whole: waiting for more only adds latency.
    const int on = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    quint16 port = 0;
    setLocalAddress(addressOf(local, &port));
    setLocalPort(port);
    setPeerAddress(addressOf(peer, &port));
    setPeerPort(port);
    setSocketState(QAbstractSocket::ConnectedState);
    setOpenMode(QIODevice::ReadWrite | QIODevice::Unbuffered);

    readNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    readNotifier_->setEnabled(false);
    connect(readNotifier_, &QSocketNotifier::activated, this, &TlsSocket::onReadable);
    return true;
}

bool TlsSocket::handshakeInputWaiting() const
{
    int waiting = 0;
    return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0;
}

void TlsSocket::startServerHandshake(int timeoutMs)
{
    if (!ssl_)
        return;
    SSL_set_accept_state(ssl_);
    handshakeStartedMs_ = coarseNowMs();
    readNotifier_->setEnabled(true);
    handshakeTimer_ = startTimer(timeoutMs);
}

void TlsSocket::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != handshakeTimer_)
        return QTcpSocket::timerEvent(event);
    killTimer(handshakeTimer_);
    handshakeTimer_ = 0;
    if (!encrypted_)
        abort();
}

bool TlsSocket::kernelSendsRecords() const
{
    return ssl_ && encrypted_ && !fatal_ && BIO_get_ktls_send(SSL_get_wbio(ssl_));
}

qint64 TlsSocket::sendFile(int fileFd, qint64 offset, qint64 count)
{
    if (!kernelSendsRecords() || closing_) {
        errno = ENOTCONN;
        return -1;
    }
    const ossl_ssize_t n = SSL_sendfile(ssl_, fileFd, off_t(offset), size_t(count), 0);
    if (n > 0)
        return n;
    const int error = SSL_get_error(ssl_, int(n));
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_WRITE || (n < 0 && (errno == EAGAIN || errno == EINTR))) {
        errno = EAGAIN;
        return -1;
    }
    if (n == 0)
        return 0; // the file has nothing more
    fatal_ = true;
    errno = EPIPE;
    return -1; // the caller aborts the connection
}

qint64 TlsSocket::writeSome(const char* data, qint64 size)
{
    if (queued() > 0 && ssl_ && encrypted_ && !fatal_)
        flushQueued();
    if (!ssl_ || !encrypted_ || fatal_) {
        errno = EPIPE;
        return -1;
    }
    if (queued() > 0) {
        errno = EAGAIN;
        return -1;
    }
    const int result = SSL_write(ssl_, data, int(qMin<qint64>(size, INT_MAX)));
    if (result > 0)
        return result;
    const int error = SSL_get_error(ssl_, result);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
        errno = EAGAIN;
        return -1;
    }
    fatal_ = true;
    errno = EPIPE;
    return -1;
}

qint64 TlsSocket::bytesAvailable() const
{
    qint64 available = in_.size() - inOffset_;
    if (ssl_ && encrypted_)
        available += SSL_pending(ssl_);
    return available + QIODevice::bytesAvailable();
}

qint64 TlsSocket::bytesToWrite() const { return queued(); }

// --- the handshake -----------------------------------------------------------------------

// The first byte of a TLS connection is a record type (22 for a handshake); a plain HTTP
// request starts with the upper-case letters of its method.
bool TlsSocket::refusePlainHttp()
{
    unsigned char first = 0;
    const ssize_t n = ::recv(fd_, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n != 1)
        return false; // nothing yet, or an end the handshake reports itself
    firstBytesChecked_ = true;
    if (first < 'A' || first > 'Z')
        return false;
    drainInput(fd_);
    const QByteArray answer = plainHttpAnswer();
    (void)::send(fd_, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)::shutdown(fd_, SHUT_WR);
    fatal_ = true;
    fail(QAbstractSocket::SslHandshakeFailedError, QStringLiteral("plain HTTP sent to the TLS port"));
    return true;
}

void TlsSocket::continueHandshake()
{
    if (!firstBytesChecked_ && refusePlainHttp())
        return;
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        handshakeDone();
        return;
    }
    switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
        setWriteInterest(false);
        return;
    case SSL_ERROR_WANT_WRITE:
        setWriteInterest(true);
        return;
    case SSL_ERROR_ZERO_RETURN:
    case SSL_ERROR_SYSCALL:
        fatal_ = true;
        fail(QAbstractSocket::RemoteHostClosedError, takeOpenSslError("The remote host closed the connection"));
        return;
    default:
        fatal_ = true;
        fail(QAbstractSocket::SslHandshakeFailedError, takeOpenSslError("handshake failed"));
        return;
    }
}

void TlsSocket::handshakeDone()
{
    encrypted_ = true;
    if (handshakeTimer_ != 0) {
        killTimer(handshakeTimer_);
        handshakeTimer_ = 0;
    }
    resumed_ = SSL_session_reused(ssl_) == 1;
    protocol_ = SSL_version(ssl_) == TLS1_3_VERSION ? QSsl::TlsV1_3 : QSsl::TlsV1_2;
    setWriteInterest(false);
    reportKernelTlsOnce(kernelSendsRecords());
    emit encrypted();
}

// --- reading -----------------------------------------------------------------------------

void TlsSocket::onReadable()
{
    if (!ssl_)
        return;
    if (!encrypted_) {
        continueHandshake();
        return;
    }
    if (peerClosed_) { // told only now, so a held read (an answer pending) holds the end back too
        onPeerClosed();
        return;
    }
    const quint64 readsBefore = reads_;
    QPointer<TlsSocket> alive(this);
    emit readyRead();
    if (!alive)
        return;
    // Nobody took the bytes: keep them, or the descriptor would be reported ready for ever.
    if (reads_ == readsBefore && ssl_ && !peerClosed_)
        pullIntoBuffer();
}

qint64 TlsSocket::readData(char* data, qint64 maxSize)
{
    ++reads_;
    if (inOffset_ < in_.size()) {
        const int n = int(qMin<qint64>(maxSize, in_.size() - inOffset_));
        std::memcpy(data, in_.constData() + inOffset_, size_t(n));
        inOffset_ += n;
        if (inOffset_ == in_.size()) {
            in_.clear();
            inOffset_ = 0;
            if (pausedForFullBuffer_ && readNotifier_) {
                pausedForFullBuffer_ = false;
                readNotifier_->setEnabled(true);
            }
        }
        return n;
    }
    if (!ssl_ || peerClosed_)
        return -1;
    if (!encrypted_ || maxSize <= 0)
        return 0;
    const int result = SSL_read(ssl_, data, int(qMin<qint64>(maxSize, INT_MAX)));
    return result > 0 ? result : afterFailedRead(result);
}

qint64 TlsSocket::afterFailedRead(int result)
{
    switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
        return 0;
    case SSL_ERROR_WANT_WRITE: // a record we must answer waits for room
        setWriteInterest(true);
        return 0;
    case SSL_ERROR_ZERO_RETURN:
        break; // close_notify or a bare end of the stream: the client sends no more, but may still read
    default:
        fatal_ = true; // an end without close_notify, or a broken record
        break;
    }
    ERR_clear_error();
    notePeerClosed();
    return -1;
}

void TlsSocket::pullIntoBuffer()
{
    for (;;) {
        if (readBufferSize() > 0 && in_.size() - inOffset_ >= readBufferSize()) {
            pausedForFullBuffer_ = true; // reading goes on once the owner takes some
            readNotifier_->setEnabled(false);
            return;
        }
        const int before = in_.size();
        in_.resize(before + kReadChunk);
        const int result = SSL_read(ssl_, in_.data() + before, kReadChunk);
        in_.resize(before + qMax(result, 0));
        if (result <= 0) {
            afterFailedRead(result);
            return;
        }
    }
}

// The end is acted on at the next read notification, as a plain socket would: the descriptor
// stays readable at its end, and a read hold keeps it unseen while an answer is pending.
void TlsSocket::notePeerClosed() { peerClosed_ = true; }

// The client is done sending: as with a plain socket, the connection ends once our bytes are out.
void TlsSocket::onPeerClosed()
{
    if (peerCloseHandled_ || !ssl_)
        return;
    peerCloseHandled_ = true;
    QPointer<TlsSocket> alive(this);
    emit readChannelFinished();
    if (alive)
        disconnectFromHost();
}

// --- writing -----------------------------------------------------------------------------

qint64 TlsSocket::writeData(const char* data, qint64 size)
{
    if (!ssl_ || !encrypted_ || fatal_) {
        setErrorString(QStringLiteral("Socket is not connected"));
        return -1;
    }
    if (size <= 0)
        return 0;
    if (queued() > 0) {
        out_.append(data, int(size));
        return size;
    }
    qint64 done = 0;
    while (done < size) {
        const int result = SSL_write(ssl_, data + done, int(qMin<qint64>(size - done, INT_MAX)));
        if (result > 0) {
            done += result;
            continue;
        }
        const int error = SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ)
            break;
        // The connection broke under us: say so once the caller is out of its write.
        fatal_ = true;
        const QString text = takeOpenSslError("The remote host closed the connection");
        QMetaObject::invokeMethod(this, [this, text] { fail(QAbstractSocket::RemoteHostClosedError, text); },
                                  Qt::QueuedConnection);
        return done > 0 ? done : -1;
    }
    if (done < size) {
        // OpenSSL may hold a record of these bytes half sent: the retry starts with them.
        out_.append(data + done, int(size - done));
        setWriteInterest(true);
    }
    return size;
}

void TlsSocket::onWritable()
{
    if (!ssl_)
        return;
    if (!encrypted_) {
        continueHandshake();
        return;
    }
    flushQueued();
}

void TlsSocket::flushQueued()
{
    qint64 written = 0;
    while (queued() > 0) {
        const int result = SSL_write(ssl_, out_.constData() + outOffset_, int(qMin<qint64>(queued(), INT_MAX)));
        if (result > 0) {
            outOffset_ += result;
            written += result;
            continue;
        }
        const int error = SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ)
            break;
        fatal_ = true;
        fail(QAbstractSocket::RemoteHostClosedError, takeOpenSslError("The remote host closed the connection"));
        return;
    }
    if (queued() == 0) {
        out_.clear();
        outOffset_ = 0;
        // A read that waited for room (a record to answer) goes on through the read notifier.
        setWriteInterest(false);
    } else if (outOffset_ >= kCompactQueueAt && outOffset_ > out_.size() / 2) {
        out_.remove(0, outOffset_);
        outOffset_ = 0;
    }
    QPointer<TlsSocket> alive(this);
    if (written > 0)
        emit bytesWritten(written);
    if (alive && closing_ && queued() == 0)
        finishGracefully();
}

// Most connections never find the kernel full: their write notifier is made on first need.
void TlsSocket::setWriteInterest(bool on)
{
    if (!writeNotifier_) {
        if (!on || fd_ < 0)
            return;
        writeNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
        connect(writeNotifier_, &QSocketNotifier::activated, this, &TlsSocket::onWritable);
        return;
    }
    if (writeNotifier_->isEnabled() != on)
        writeNotifier_->setEnabled(on);
}

// --- the end -----------------------------------------------------------------------------

void TlsSocket::disconnectFromHost()
{
    if (!ssl_ || closing_)
        return;
    if (!encrypted_ || fatal_) {
        teardown();
        return;
    }
    closing_ = true;
    setSocketState(QAbstractSocket::ClosingState);
    QPointer<TlsSocket> alive(this);
    emit stateChanged(QAbstractSocket::ClosingState);
    if (!alive)
        return;
    if (queued() == 0)
        finishGracefully();
    else
        setWriteInterest(true);
}

void TlsSocket::finishGracefully()
{
    if (!ssl_)
        return;
    if (!fatal_) {
        (void)SSL_shutdown(ssl_); // close_notify; the client's own is not waited for
        ERR_clear_error();
    }
    drainInput(fd_);
    teardown();
}

void TlsSocket::close()
{
    QIODevice::close();
    teardown();
    in_.clear();
    inOffset_ = 0;
}

void TlsSocket::fail(QAbstractSocket::SocketError error, const QString& text)
{
    if (!ssl_)
        return;
    setSocketError(error);
    setErrorString(text);
    QPointer<TlsSocket> alive(this);
    emit errorOccurred(error);
    if (alive)
        teardown();
}

void TlsSocket::teardown()
{
    if (!ssl_ && fd_ < 0)
        return;
    // Notifiers go before the descriptor they watch, also those of whoever sends on it.
    delete readNotifier_;
    readNotifier_ = nullptr;
    delete writeNotifier_;
    writeNotifier_ = nullptr;
    for (QSocketNotifier* notifier : findChildren<QSocketNotifier*>()) {
        if (notifier->socket() == fd_)
            notifier->setEnabled(false);
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    out_.clear();
    outOffset_ = 0;
    const bool wasOpen = state() != QAbstractSocket::UnconnectedState;
    setSocketState(QAbstractSocket::UnconnectedState);
    if (!wasOpen)
        return;
    QPointer<TlsSocket> alive(this);
    emit stateChanged(QAbstractSocket::UnconnectedState);
    if (alive)
        emit disconnected();
}
