/*
 * Works entirely on signals in the thread that owns the object, so a test must keep its event loop
 * running to get an answer. Bytes are collected for each socket until the headers and the
 * announced body are complete; the request is then recorded, matched to a route and answered, and
 * the connection is closed. Routes are looked up at that moment, so a test can replace one between
 * two calls.
 */
#pragma once
// A small stand-in for the core service's HTTP API on loopback: each route answers with a
// handler's status and JSON body; every request is recorded.
#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

// The path is the request target as sent, including any query. The authorization is the full
// header value, such as "Bearer t1". The body is an empty object if the client sent none or
// something other than a JSON object.
struct StandInRequest {
    QByteArray method;
    QByteArray path;
    QByteArray authorization;
    QJsonObject body;
};

// The body is sent byte for byte, so a test can also answer with something that is not JSON.
struct StandInReply {
    int status = 200;
    QByteArray body;
    bool hang = false; // never answer
};

class StandInCore : public QObject {
public:
    using Handler = std::function<StandInReply(const StandInRequest&)>;

    StandInCore()
    {
        // With no port given the system picks a free one; port() and url() report it from here on.
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied.
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    quint16 port() const { return server_.serverPort(); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }
    void route(const QByteArray& method, const QByteArray& path, Handler handler)
    {
        // The key has the form "GET /api/health", and inserting it again replaces the earlier
        // handler.
        handlers_.insert(method + ' ' + path, std::move(handler));
    }
    void json(const QByteArray& method, const QByteArray& path, const QJsonObject& body, int status = 200)
    {
        route(method, path, [body, status](const StandInRequest&) {
            return StandInReply{status, QJsonDocument(body).toJson(QJsonDocument::Compact), false};
        });
    }
    // A reference to the live list, which grows as requests arrive; copy what has to stay the
    // same.
    const QList<StandInRequest>& requests() const { return requests_; }
    // Counts requests whatever their answer was, including those without a route.
    int count(const QByteArray& method, const QByteArray& path) const
    {
        int n = 0;
        for (const StandInRequest& request : requests_)
            n += request.method == method && request.path == path ? 1 : 0;
        return n;
    }

private:
    void onData(QTcpSocket* socket)
    {
        QByteArray& buffer = buffers_[socket];
        buffer += socket->readAll();
        const int end = buffer.indexOf("\r\n\r\n");
        // The header block is not complete yet; the next readyRead continues with the same buffer.
        if (end < 0)
            return;
        // Splitting at the line feed leaves a carriage return on the lines, which trimmed()
        // removes below.
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        int length = 0;
        StandInRequest request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (const QByteArray& line : lines.mid(1)) {
            // The first colon ends the name, so a value that has colons itself, such as a host
            // with a port, stays whole. Names are lowered because HTTP ignores their case.
            const int colon = line.indexOf(':');
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-length")
                length = value.toInt();
            if (name == "authorization")
                request.authorization = value;
        }
        // Four bytes are the blank line's separator. With headers ending at 120 and a body of 30,
        // parsing starts over on later data until 154 bytes are there.
        if (buffer.size() < end + 4 + length)
            return;
        request.body = QJsonDocument::fromJson(buffer.mid(end + 4, length)).object();
        // Ends the life of the entry that buffer refers to, so the body had to be taken out first.
        buffers_.remove(socket);
        // Recorded before the handler is looked up, so unknown routes and hanging ones are
        // recorded too.
        requests_.append(request);
        const auto handler = handlers_.find(request.method + ' ' + request.path);
        const StandInReply reply = handler == handlers_.end()
                                       ? StandInReply{404, QByteArrayLiteral("{\"ok\":false,\"error\":\"not_found\"}"), false}
                                       : (*handler)(request);
        // The socket stays open, leaving the client to run into its own time limit.
        if (reply.hang)
            return;
        socket->write("HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\nContent-Type: application/json\r\n"
                      "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      reply.body);
        // Closes only after the pending bytes have been written; the disconnected signal then
        // deletes the socket.
        socket->disconnectFromHost();
    }

    QTcpServer server_;
    QHash<QByteArray, Handler> handlers_;
    QHash<QTcpSocket*, QByteArray> buffers_;
    QList<StandInRequest> requests_;
};
