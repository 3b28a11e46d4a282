#pragma once
#include "server/http/body_budget.h"
#include "server/http/http_request.h"
#include "server/http/head_watch.h"
#include "server/http/http_response.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QTimer>

#include <functional>
#include <unordered_map>

class QTcpServer;
class QTcpSocket;

// The connections of a listener that reads exactly one request per connection, held whole in
// memory up to a cap, and closes the connection after its answer (WebDAV and the custom
// sites). It counts the open connections against a limit, answers "Expect: 100-continue",
// holds requests to the pace of `HeadWatch`, and closes connections that stay silent before
// their request is complete. Bodies held in memory share one ceiling, `maxBufferedBodies`, for
// all connections together; a body that would pass it is refused "request_too_large".
class SingleRequestConnections : public QObject {
    Q_OBJECT
public:
    SingleRequestConnections(int maxConnections, qint64 maxRequestBytes, qint64 maxBufferedBodies,
                             QObject* parent = nullptr);
    ~SingleRequestConnections() override;

    // Consulted once a head is in, before any byte of its body is read. False refuses the
    // request with `refusal`, and the connection closes without reading the body. On true,
    // `bodyFd` may be set to an open file that takes the body instead of memory: the request
    // then comes with `bodyFile` = `bodyPath`, which its handler owns from then on (an
    // incomplete body's file is removed here).
    using HeadCheck = std::function<bool(QTcpSocket* socket, const HttpRequest& head, qint64 contentLength,
                                         HttpResponse* refusal, int* bodyFd, QString* bodyPath)>;
    void setHeadCheck(HeadCheck check) { headCheck_ = std::move(check); }

    // How the owner reads a connection's request (its ready-read handler); lets a full
    // listener read bytes already waiting before it closes a connection that seems silent.
    void setReader(std::function<void(QTcpSocket*)> reader) { reader_ = std::move(reader); }

    // Takes an accepted socket. At the limit the connection whose head has waited longest
    // makes room; when every connection is past its head, the newcomer is answered 503
    // "too_many_connections", closed, and false comes back.
    bool admit(QTcpSocket* socket);
    // The next connection of the listener that `admit` lets in, or null: when the listener
    // holds none, or when this turn of the event loop has taken its share, a quarter of the
    // limit (`more` then runs on the next turn). So the requests of connections taken in one
    // turn are read before a burst of newer ones at a full listener crowds them out.
    QTcpSocket* takeNext(QTcpServer& listener, const std::function<void()>& more);
    // The socket is gone: forget everything about it.
    void remove(QTcpSocket* socket);

    enum class ReadResult { NeedMore, Answered, Complete };
    // Takes what the socket has. Complete fills `request` (head and body); Answered means a
    // refusal ("request_too_large", "bad_request") went out and the connection closes.
    ReadResult read(QTcpSocket* socket, HttpRequest* request);

    // Drops the socket's buffered bytes and sends the answer, closing the connection after it.
    // The answer to a HEAD keeps its length and loses its body.
    void sendAndClose(QTcpSocket* socket, HttpResponse response, bool headRequest = false);

    // Drops the bytes buffered on every connection (the connections stay).
    void dropBuffers();
    int connectionCount() const { return int(connections_.size()); }

    // Silent connections are checked every `sweepIntervalMs` and closed after `idleLimitMs`
    // (10 s and 60 s unless a test shortens them).
    void setIdleLimits(int sweepIntervalMs, qint64 idleLimitMs);

private:
    struct Connection {
        QByteArray buffer;
        qint64 lastActivityMs = 0;
        qint64 headLength = -1; // known once the head is parsed
        qint64 total = -1;      // head and body
        bool done = false;      // the request is complete; no longer idle-checked
        bool continueSent = false;
        BodyClaim bodyClaim;    // a buffered body's share of the ceiling
        int bodyFd = -1;        // a body written to disk goes here
        QString bodyPath;
        qint64 bodyLength = 0;
        qint64 bodyWritten = 0;
        HttpRequest head;       // kept while its body goes to disk
    };
    void sweepIdle();
    void close(QTcpSocket* socket);
    ReadResult readBodyToFile(QTcpSocket* socket, Connection& connection, HttpRequest* request);
    ReadResult writeBody(QTcpSocket* socket, Connection& connection, const QByteArray& bytes, HttpRequest* request);
    static void discardBody(Connection& connection);

    BodyBudget bodyBudget_; // before the connections, whose claims it outlives
    std::unordered_map<QTcpSocket*, Connection> connections_;
    int maxConnections_;
    int perTurn_;
    int takenThisTurn_ = 0;
    qint64 maxRequestBytes_;
    qint64 idleLimitMs_ = 60000;
    QTimer idleTimer_;
    HeadWatch heads_;
    std::function<void(QTcpSocket*)> reader_;
    HeadCheck headCheck_;
};

// The refusal of a connection over the limit: 503 {"error":"too_many_connections","ok":false}.
HttpResponse tooManyConnectionsResponse();
