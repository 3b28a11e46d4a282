#include "server/http/file_send_session.h"

#include "server/http/chunk_send_session.h"
#include "server/http/response_factories.h"
#include "server/http/socket_write.h"
#include "server/http/tls_socket.h"
#include "server/http/write_stall_guard.h"
#include "server/storage/opened_file.h"
#include "server/storage/positional_io.h"

#include <QSslSocket>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr qint64 kMaxQueuedBytes = 1048576;
constexpr qint64 kChunkBytes = 262144;
// The most one connection hands the kernel before the event loop serves the others.
constexpr qint64 kDirectRoundBytes = 8388608;

bool isPlainConnection(const QTcpSocket* socket)
{
    return !qobject_cast<const QSslSocket*>(socket) && socket->socketDescriptor() >= 0
           && socket->state() == QAbstractSocket::ConnectedState;
}

TlsSocket* connectedTls(QTcpSocket* socket)
{
    auto* tls = qobject_cast<TlsSocket*>(socket);
    return tls && tls->isEncrypted() && tls->state() == QAbstractSocket::ConnectedState ? tls : nullptr;
}
} // namespace

FileSendSession::FileSendSession(QTcpSocket* socket) : QObject(socket), socket_(socket) {}

FileSendSession::~FileSendSession()
{
    if (directFd_ >= 0)
        ::close(directFd_);
    closeReadFd();
}

void FileSendSession::closeReadFd()
{
    if (readFd_ >= 0)
        ::close(readFd_);
    readFd_ = -1;
}

qint64 FileSendSession::directBytesWaiting(const QTcpSocket* socket)
{
    qint64 waiting = 0;
    for (const FileSendSession* session : socket->findChildren<FileSendSession*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!session->finished_ && session->directFd_ >= 0)
            waiting += session->remaining_;
    }
    return waiting;
}

namespace {
// Reads up to `count` bytes at `offset`; fewer when the file ends first.
QByteArray readAt(int fd, qint64 offset, qint64 count)
{
    QByteArray bytes(int(count), Qt::Uninitialized);
    bytes.truncate(int(qMax<qint64>(0, readAllAt(fd, bytes.data(), count, offset))));
    return bytes;
}

// A descriptor of its own for the file the answer was made from; the path is opened only for
// an answer that carries no open file.
int descriptorFor(const HttpResponse& response)
{
    if (response.openedFile)
        return response.openedFile->isOpen() ? ::fcntl(response.openedFile->descriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    return ::open(QFile::encodeName(response.filePath).constData(), O_RDONLY | O_CLOEXEC);
}
} // namespace

bool FileSendSession::start(QTcpSocket* socket, const HttpResponse& response, SendContinuation continuation)
{
    if (!socket || response.filePath.isEmpty())
        return false;

    const int fd = descriptorFor(response);
    if (fd < 0)
        return false;
    struct stat info {};
    const qint64 offset = response.fileOffset < 0 ? 0 : response.fileOffset;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < offset) {
        ::close(fd);
        return false;
    }
    qint64 remaining = info.st_size - offset;
    if (response.fileLength >= 0 && response.fileLength < remaining)
        remaining = response.fileLength;

    HttpResponse head = response;
    if (!head.headers.contains(QStringLiteral("Content-Length")))
        head.headers.insert(QStringLiteral("Content-Length"), QString::number(remaining));
    head.body.clear();
    bool declaredOk = false;
    qint64 declared = head.headers.value(QStringLiteral("Content-Length")).toLongLong(&declaredOk);
    if (!declaredOk)
        declared = -1;
    const bool continueAfter = response.keepAlive && bool(continuation);

    // A body that fits one chunk goes out with its head in a single write; nothing is left to pump.
    if (remaining <= kChunkBytes && queuedBytes(socket) < kMaxQueuedBytes) {
        const QByteArray body = readAt(fd, offset, remaining);
        ::close(fd);
        if (!writeToSocket(socket, head.toBytes() + body))
            return true; // the connection is gone; the continuation is dropped with it
        complete(socket, continueAfter, body.size() == declared, continuation);
        return true;
    }

    QByteArray headBytes = head.toBytes();
    if (connectedTls(socket) && queuedBytes(socket) == 0) {
        // The head goes out as a record of its own; the body follows from the file, through
        // one reused chunk (or, with kernel TLS, without passing through us at all).
        if (!writeToSocket(socket, headBytes)) {
            ::close(fd);
            return true; // the connection is gone; the continuation is dropped with it
        }
        return startDirect(socket, fd, offset, remaining, declared, continueAfter, continuation);
    }
    if (isPlainConnection(socket) && queuedBytes(socket) == 0) {
        // The head leaves at once and the kernel sends the file behind it; a head the kernel
        // cannot take whole goes the ordinary road.
        const ssize_t n = ::send(int(socket->socketDescriptor()), headBytes.constData(), size_t(headBytes.size()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
        if (n == headBytes.size())
            return startDirect(socket, fd, offset, remaining, declared, continueAfter, continuation);
        if (n > 0)
            headBytes.remove(0, int(n));
    }

    // No request is read while the body goes out; the server reconnects in its continuation.
    QObject::disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    auto* session = new FileSendSession(socket);
    // On a TLS socket the bytes leave Qt's count once encrypted, long before they are sent:
    // the pump waits for the encrypted bytes to go out, or a file would be queued whole.
    session->drained_ = connectBytesLeft(socket, session, [session] { session->pump(); });
    session->continueAfter_ = continueAfter;
    session->continuation_ = std::move(continuation);
    // Read at explicit offsets: a duplicated descriptor shares its position with the original.
    session->readFd_ = fd;
    session->readOffset_ = offset;
    session->remaining_ = remaining;
    session->declared_ = declared;
    session->pendingHead_ = headBytes;
    session->pump();
    return true;
}

bool FileSendSession::startDirect(QTcpSocket* socket, int fd, qint64 offset, qint64 remaining, qint64 declared,
                                  bool continueAfter, SendContinuation& continuation)
{
    QObject::disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    auto* session = new FileSendSession(socket);
    session->continueAfter_ = continueAfter;
    session->continuation_ = std::move(continuation);
    session->directFd_ = fd;
    session->directOffset_ = offset;
    session->remaining_ = remaining;
    session->declared_ = declared;
    auto* tls = qobject_cast<TlsSocket*>(socket);
    const qintptr socketFd = tls ? tls->descriptor() : socket->socketDescriptor();
    session->roomNotifier_ = new QSocketNotifier(socketFd, QSocketNotifier::Write, session);
    // The body leaves in full segments, across the rounds and (over TLS) records: fewer packets
    // and fewer wake-ups of the client. The cork comes off with the last byte.
    const int on = 1;
    if (::setsockopt(int(socketFd), IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0)
        session->corkedFd_ = int(socketFd);
    session->roomNotifier_->setEnabled(false);
    // A closing socket closes its descriptor: the notifier stops watching it first.
    connect(socket, &QAbstractSocket::stateChanged, session, [session](QAbstractSocket::SocketState state) {
        if (state != QAbstractSocket::ConnectedState && session->roomNotifier_)
            session->roomNotifier_->setEnabled(false);
    });
    connect(socket, &QIODevice::aboutToClose, session, [session] {
        if (session->roomNotifier_)
            session->roomNotifier_->setEnabled(false);
    });
    connect(session->roomNotifier_, &QSocketNotifier::activated, session, [session] {
        session->roomNotifier_->setEnabled(false);
        session->pumpDirect();
    });
    session->pumpDirect();
    return true;
}

void FileSendSession::pumpDirect()
{
    if (finished_ || !socket_)
        return;
    if (socket_->state() != QAbstractSocket::ConnectedState) {
        finished_ = true;
        return;
    }
    TlsSocket* tls = qobject_cast<TlsSocket*>(socket_.data());
    const int socketFd = int(socket_->socketDescriptor());
    qint64 round = 0;
    bool failed = false;
    while (remaining_ > 0 && round < kDirectRoundBytes) {
        const qint64 count = qMin(remaining_, kDirectRoundBytes - round);
        ssize_t n = 0;
        if (tls && tls->kernelSendsRecords()) { // whole records straight from the file
            n = ssize_t(tls->sendFile(directFd_, directOffset_, count));
        } else if (tls) {
            n = sendChunkThroughTls(tls);
        } else {
            off_t offset = off_t(directOffset_);
            n = ::sendfile(socketFd, directFd_, &offset, size_t(count));
        }
        if (n > 0) {
            directOffset_ += n;
            remaining_ -= n;
            sent_ += n;
            round += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n == 0) { // the file shrank
            remaining_ = 0;
            break;
        }
        failed = true;
        break;
    }
    if (round > 0)
        WriteStallGuard::noteProgress(socket_);
    if (failed) { // the connection is gone: Qt learns of it when it next looks, so it is told
        finished_ = true;
        ::close(directFd_);
        directFd_ = -1;
        QTimer::singleShot(0, socket_, [socket = socket_] {
            if (socket)
                socket->abort();
        });
        return;
    }
    if (remaining_ > 0) {
        // Full, or a round is over: go on once there is room, after the others had their turn.
        roomNotifier_->setEnabled(true);
        return;
    }
    finish();
}

// The chunk is read at the next unsent byte once the last one is all out; OpenSSL may hold a
// record of it half sent, so it stays as it is until then.
ssize_t FileSendSession::sendChunkThroughTls(TlsSocket* tls)
{
    if (chunkOffset_ >= chunk_.size()) {
        chunk_.resize(int(qMin(remaining_, kChunkBytes)));
        const qint64 got = readAllAt(directFd_, chunk_.data(), chunk_.size(), directOffset_);
        chunk_.resize(int(qMax<qint64>(got, 0)));
        chunkOffset_ = 0;
        if (got <= 0)
            return 0; // the file shrank (or cannot be read): the body ends short
    }
    const qint64 n = tls->writeSome(chunk_.constData() + chunkOffset_, chunk_.size() - chunkOffset_);
    if (n > 0)
        chunkOffset_ += int(n);
    return ssize_t(n);
}

qint64 FileSendSession::chunkBytesWaiting(const QTcpSocket* socket)
{
    qint64 waiting = 0;
    for (const FileSendSession* session : socket->findChildren<FileSendSession*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!session->finished_)
            waiting += session->chunk_.size() - session->chunkOffset_;
    }
    return waiting;
}

void FileSendSession::pump()
{
    if (finished_ || pumping_ || !socket_)
        return;
    if (socket_->state() == QAbstractSocket::UnconnectedState) {
        finished_ = true;
        return;
    }
    pumping_ = true;
    while (remaining_ > 0 && queuedBytes(socket_) < kMaxQueuedBytes) {
        QByteArray chunk = readAt(readFd_, readOffset_, qMin(kChunkBytes, remaining_));
        if (chunk.isEmpty()) { // the file shrank
            remaining_ = 0;
            break;
        }
        readOffset_ += chunk.size();
        remaining_ -= chunk.size();
        sent_ += chunk.size();
        if (!pendingHead_.isEmpty()) {
            chunk.prepend(pendingHead_);
            pendingHead_.clear();
        }
        if (socket_->write(chunk) < 0) { // the connection is gone: nothing more to do
            finished_ = true;
            closeReadFd();
            pumping_ = false;
            return;
        }
    }
    if (remaining_ <= 0)
        finish();
    pumping_ = false;
}

void FileSendSession::finish()
{
    finished_ = true;
    closeReadFd();
    if (directFd_ >= 0) {
        ::close(directFd_);
        directFd_ = -1;
        roomNotifier_->setEnabled(false);
    }
    chunk_ = QByteArray();
    chunkOffset_ = 0;
    if (corkedFd_ >= 0) {
        const int off = 0;
        (void)::setsockopt(corkedFd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        corkedFd_ = -1;
    }
    disconnect(drained_);
    if (!pendingHead_.isEmpty()) { // an empty body: the head alone
        socket_->write(pendingHead_);
        pendingHead_.clear();
    }
    const bool continues = continueAfter_ && sent_ == declared_;
    complete(socket_, continueAfter_, sent_ == declared_, continuation_);
    continuation_ = nullptr;
    if (continues)
        deleteLater();
}

void FileSendSession::complete(QTcpSocket* socket, bool continueAfter, bool lengthMatched,
                               SendContinuation& continuation)
{
    // A body that differs from its declared length (the file shrank, or a handler declared
    // another size) leaves the client no way to find the next answer: close rather than continue.
    if (continueAfter && lengthMatched) {
        SendContinuation next = std::move(continuation);
        continuation = nullptr;
        next(socket);
        return;
    }
    socket->disconnectFromHost();
}

void sendResponseAndClose(QTcpSocket* socket, const HttpResponse& response, SendContinuation continuation)
{
    if (!socket)
        return;
    if (response.chunks) {
        ChunkSendSession::start(socket, response); // closes after its last chunk
        return;
    }
    if (!response.filePath.isEmpty()) {
        if (!FileSendSession::start(socket, response, std::move(continuation))) {
            writeToSocket(socket, textResponse(500, QStringLiteral("Read failed"), QStringLiteral("text/plain; charset=utf-8")).toBytes());
            socket->disconnectFromHost();
        }
        return;
    }
    writeResponse(socket, response);
    socket->disconnectFromHost();
}
