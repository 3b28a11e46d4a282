#include "server/sharing/single_request_connections.h"

#include "server/http/direct_read.h"
#include "server/http/file_send_session.h"
#include "server/http/http_parser.h"
#include "server/http/response_factories.h"
#include "server/http/socket_write.h"
#include "server/http/write_stall_guard.h"

#include <QDateTime>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

namespace {
constexpr int kIdleSweepMs = 10000;
const QByteArray kContinue("HTTP/1.1 100 Continue\r\n\r\n");

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// Takes what the socket holds. A plain connection's bytes come straight from the kernel, so a
// request already waiting at acceptance is read before the connection is first notified.
void takeAvailable(QTcpSocket* socket, QByteArray& buffer)
{
    if (socket->bytesAvailable() > 0 || qobject_cast<QSslSocket*>(socket) || socket->socketDescriptor() < 0) {
        buffer.append(socket->readAll());
        return;
    }
    appendAvailable(socket->socketDescriptor(), buffer); // an end of file is left for Qt to see
}

bool expectsContinue(const HttpRequest& head)
{
    return head.version == QLatin1String("HTTP/1.1")
           && head.header(QStringLiteral("expect")).compare(QLatin1String("100-continue"), Qt::CaseInsensitive) == 0;
}
} // namespace

HttpResponse tooManyConnectionsResponse()
{
    return jsonError(503, QStringLiteral("too_many_connections"));
}

SingleRequestConnections::SingleRequestConnections(int maxConnections, qint64 maxRequestBytes, QObject* parent)
    : QObject(parent),
      maxConnections_(maxConnections),
      perTurn_(qMax(4, maxConnections / 4)),
      maxRequestBytes_(maxRequestBytes),
      heads_([this](QTcpSocket* socket) { close(socket); })
{
    idleTimer_.setInterval(kIdleSweepMs);
    connect(&idleTimer_, &QTimer::timeout, this, &SingleRequestConnections::sweepIdle);
}

void SingleRequestConnections::setIdleLimits(int sweepIntervalMs, qint64 idleLimitMs)
{
    idleTimer_.setInterval(sweepIntervalMs);
    idleLimitMs_ = idleLimitMs;
}

bool SingleRequestConnections::admit(QTcpSocket* socket)
{
    if (connections_.size() >= maxConnections_) {
        QTcpSocket* slowest = heads_.chooseToClose([this](QTcpSocket* waiting) {
            if (reader_)
                reader_(waiting);
        });
        if (slowest && connections_.size() >= maxConnections_)
            close(slowest);
    }
    if (connections_.size() >= maxConnections_) {
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        sendResponseAndClose(socket, tooManyConnectionsResponse());
        if (socket->state() == QAbstractSocket::UnconnectedState)
            socket->deleteLater();
        return false;
    }
    Connection& connection = connections_[socket];
    connection.lastActivityMs = nowMs();
    heads_.await(socket);
    if (!idleTimer_.isActive())
        idleTimer_.start();
    return true;
}

QTcpSocket* SingleRequestConnections::takeNext(QTcpServer& listener, const std::function<void()>& more)
{
    while (takenThisTurn_ < perTurn_) {
        QTcpSocket* socket = listener.nextPendingConnection();
        if (!socket)
            return nullptr;
        if (takenThisTurn_++ == 0) {
            QTimer::singleShot(0, this, [this, more] {
                const bool left = takenThisTurn_ >= perTurn_;
                takenThisTurn_ = 0;
                if (left)
                    more();
            });
        }
        if (admit(socket))
            return socket;
    }
    return nullptr;
}

void SingleRequestConnections::remove(QTcpSocket* socket)
{
    connections_.remove(socket);
    heads_.settle(socket);
}

void SingleRequestConnections::close(QTcpSocket* socket)
{
    remove(socket);
    socket->abort();
    socket->deleteLater();
}

SingleRequestConnections::ReadResult SingleRequestConnections::read(QTcpSocket* socket, HttpRequest* request)
{
    const auto found = connections_.find(socket);
    if (found == connections_.end() || found->done) {
        socket->readAll(); // bytes after the one request are not read as another
        return ReadResult::NeedMore;
    }
    Connection& connection = *found;
    takeAvailable(socket, connection.buffer);
    connection.lastActivityMs = nowMs();
    if (connection.buffer.size() > maxRequestBytes_) {
        sendAndClose(socket, jsonError(QStringLiteral("request_too_large")));
        return ReadResult::Answered;
    }

    if (connection.headLength < 0) {
        HttpRequest head;
        qint64 headLength = 0;
        qint64 contentLength = 0;
        const int parsed = parseHttpHead(connection.buffer, &head, &headLength, &contentLength);
        if (parsed == HttpParseNeedMore) {
            heads_.progress(socket, connection.buffer.size());
            return ReadResult::NeedMore;
        }
        heads_.settle(socket);
        if (parsed == HttpParseMalformed) {
            sendAndClose(socket, jsonError(QStringLiteral("bad_request")));
            return ReadResult::Answered;
        }
        connection.headLength = headLength;
        connection.total = headLength + contentLength;
        *request = head;
        if (expectsContinue(head)) {
            // The client holds its body back until it hears whether it will be read.
            if (connection.total > maxRequestBytes_) {
                sendAndClose(socket, jsonError(QStringLiteral("request_too_large")));
                return ReadResult::Answered;
            }
            if (connection.buffer.size() < connection.total) {
                connection.continueSent = true;
                writeToSocket(socket, kContinue);
            }
        }
        if (connection.total <= maxRequestBytes_)
            connection.buffer.reserve(int(connection.total));
    }
    if (connection.buffer.size() < connection.total)
        return ReadResult::NeedMore;

    // Parse once more to fill the request from the whole buffer; bytes after it are dropped.
    HttpRequest whole;
    parseHttpHead(connection.buffer, &whole);
    whole.body = connection.buffer.mid(int(connection.headLength), int(connection.total - connection.headLength));
    whole.clientAddress = socket->peerAddress();
    *request = whole;
    connection.done = true;
    connection.buffer.clear();
    connection.buffer.squeeze();
    return ReadResult::Complete;
}

void SingleRequestConnections::sendAndClose(QTcpSocket* socket, HttpResponse response, bool headRequest)
{
    heads_.settle(socket);
    const auto found = connections_.find(socket);
    if (found != connections_.end()) {
        found->buffer.clear();
        found->buffer.squeeze();
        found->done = true;
    }
    if (headRequest && !response.body.isEmpty()) {
        if (response.headers.value(QStringLiteral("Content-Length")).isEmpty())
            response.headers.insert(QStringLiteral("Content-Length"), QString::number(response.body.size()));
        response.body.clear();
    }
    response.keepAlive = false;
    // A file body may outlast the socket buffers: a peer that stops reading it is cut off.
    // Smaller answers fit the kernel's buffer and close by themselves.
    if (!response.filePath.isEmpty())
        WriteStallGuard::attach(socket, idleTimer_.interval(), idleLimitMs_);
    sendResponseAndClose(socket, response);
}

void SingleRequestConnections::dropBuffers()
{
    for (Connection& connection : connections_) {
        connection.buffer.clear();
        connection.buffer.squeeze();
    }
}

void SingleRequestConnections::sweepIdle()
{
    const qint64 now = nowMs();
    QList<QTcpSocket*> silent;
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (!it->done && now - it->lastActivityMs >= idleLimitMs_)
            silent << it.key();
    }
    for (QTcpSocket* socket : silent)
        close(socket);
}
