#pragma once
#include "server/http/api_handler.h"
#include "server/http/conn_state.h"
#include "server/http/http_request.h"
#include "server/http/http_response.h"
#include "server/http/ssl_tcp_server.h"
#include "server/http/static_file_server.h"

#include <QObject>
#include <QSslConfiguration>
#include <QThreadPool>
#include <QTimer>

#include <memory>
#include <unordered_map>

class QTcpSocket;

// The HTTP/1.1 server of the REST API and the web front end: a main listener (plain or TLS) and
// an optional plain listener for private-network clients, one state per connection, request
// limits, keep-alive, deferred jobs on thread pools and idle reaping. Lives on one thread.
class HttpServer : public QObject {
    Q_OBJECT
public:
    explicit HttpServer(QObject* parent = nullptr);
    ~HttpServer() override;

    bool start(const QString& bindAddress, quint16 port, bool https, const QSslConfiguration& tls, quint16 lanPort);
    void stop();

    quint16 port() const { return port_; }
    quint16 lanPort() const { return lanPort_; }
    bool isHttps() const { return https_; }
    bool isListening() const { return mainListener_.isListening(); }

    // The API router; until one is installed every "/api/" path is an unknown route.
    void setApiHandler(std::unique_ptr<ApiHandler> handler);

    // The single road by which every answer leaves the server.
    void sendResponse(QTcpSocket* socket, HttpResponse response);
    // Ends a streamed body with an error answer.
    void sendErrorAndReset(QTcpSocket* socket, const HttpResponse& response);
    ConnState* findState(QTcpSocket* socket) const;
    int connectionCount() const { return int(connections_.size()); }

    // Idle reaping runs every `sweepIntervalMs` and aborts connections quiet for `idleLimitMs`
    // (10 s and 60 s unless a test shortens them).
    void setIdleLimits(int sweepIntervalMs, qint64 idleLimitMs);

public slots:
    void onNewConnection();
    void onLanConnection();

private:
    void acceptPending(SslTcpServer& listener, bool privateNetworksOnly);
    void refuse(QTcpSocket* socket, const HttpResponse& response);
    void connectReading(QTcpSocket* socket, ConnState& state);
    void onDisconnected();
    void onReadyRead(QTcpSocket* socket);
    void processBuffer(QTcpSocket* socket, ConnState& state);
    void answerMalformedHead(QTcpSocket* socket, ConnState& state, const HttpRequest& partial);
    void answerAndClose(QTcpSocket* socket, ConnState& state, const HttpResponse& response);
    HttpResponse dispatch(const HttpRequest& request);
    void scheduleRead(QTcpSocket* socket, quint64 connectionId);
    void resumeReading(QTcpSocket* socket, quint64 connectionId);
    void onFileSendDone(QTcpSocket* socket, quint64 connectionId);
    struct JobLink; // lets pool jobs post back only while the server exists

    void runDeferred(QTcpSocket* socket, HttpResponse response);
    // On the pool thread: runs the job, compresses its answer and posts it back.
    static void runJob(const std::shared_ptr<JobLink>& link, QTcpSocket* socket, quint64 connectionId,
                       const std::function<HttpResponse()>& job, const QString& acceptEncoding);
    void jobDoneSlot(QTcpSocket* socket, quint64 connectionId, const HttpResponse& result);
    void sweepIdle();
    std::unique_ptr<ConnState> takeState(QTcpSocket* socket);

    // Streamed request bodies (large uploads and sync deltas written to disk as they arrive).
    void writeStreamBody(QTcpSocket* socket, ConnState& state, const QByteArray& bytes);

    std::unique_ptr<ApiHandler> apiHandler_;
    StaticFileServer staticFiles_;
    quint16 port_ = 0;
    quint16 lanPort_ = 0;
    bool https_ = false;
    QString bindAddress_ = QStringLiteral("0.0.0.0");
    std::unordered_map<QTcpSocket*, std::unique_ptr<ConnState>> connections_;
    quint64 nextConnectionId_ = 1;
    qint64 idleLimitMs_ = 60000;
    QTimer idleTimer_;
    QThreadPool serverPool_;
    std::shared_ptr<JobLink> jobLink_;
    // Last, so they (and the sockets they parent) go first while the rest is still whole.
    SslTcpServer mainListener_;
    SslTcpServer lanListener_;
};
