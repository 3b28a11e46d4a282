#include "server/http/file_send_session.h"

#include "server/http/response_factories.h"
#include "server/http/socket_write.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr qint64 kMaxQueuedBytes = 1048576;
constexpr qint64 kChunkBytes = 262144;
} // namespace

FileSendSession::FileSendSession(QTcpSocket* socket) : QObject(socket), socket_(socket) {}

namespace {
// Reads up to `count` bytes at `offset`; fewer when the file ends first.
QByteArray readAt(int fd, qint64 offset, qint64 count)
{
    QByteArray bytes(int(count), Qt::Uninitialized);
    qint64 done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, bytes.data() + done, size_t(count - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    bytes.truncate(int(done));
    return bytes;
}
} // namespace

bool FileSendSession::start(QTcpSocket* socket, const HttpResponse& response, SendContinuation continuation)
{
    if (!socket || response.filePath.isEmpty())
        return false;

    const int fd = ::open(QFile::encodeName(response.filePath).constData(), O_RDONLY | O_CLOEXEC);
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

    auto file = std::make_unique<QFile>();
    if (!file->open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)
        || (offset > 0 && !file->seek(offset))) {
        if (!file->isOpen())
            ::close(fd);
        return false;
    }

    // No request is read while the body goes out; the server reconnects in its continuation.
    QObject::disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    auto* session = new FileSendSession(socket);
    // On a TLS socket the bytes leave Qt's count once encrypted, long before they are sent:
    // the pump waits for the encrypted bytes to go out, or a file would be queued whole.
    session->drained_ = connectBytesLeft(socket, session, [session] { session->pump(); });
    session->continueAfter_ = continueAfter;
    session->continuation_ = std::move(continuation);
    session->file_ = std::move(file);
    session->remaining_ = remaining;
    session->declared_ = declared;
    session->pendingHead_ = head.toBytes();
    session->pump();
    return true;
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
        QByteArray chunk = file_->read(qMin(kChunkBytes, remaining_));
        if (chunk.isEmpty()) { // the file shrank
            remaining_ = 0;
            break;
        }
        remaining_ -= chunk.size();
        sent_ += chunk.size();
        if (!pendingHead_.isEmpty()) {
            chunk.prepend(pendingHead_);
            pendingHead_.clear();
        }
        if (socket_->write(chunk) < 0) { // the connection is gone: nothing more to do
            finished_ = true;
            file_->close();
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
    file_->close();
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
    if (!response.filePath.isEmpty()) {
        if (!FileSendSession::start(socket, response, std::move(continuation))) {
            writeToSocket(socket, textResponse(500, QStringLiteral("Read failed"), QStringLiteral("text/plain; charset=utf-8")).toBytes());
            socket->disconnectFromHost();
        }
        return;
    }
    writeToSocket(socket, response.toBytes());
    socket->disconnectFromHost();
}
