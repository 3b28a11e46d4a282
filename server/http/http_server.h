#pragma once
#include "server/http/api_handler.h"
#include "server/http/body_budget.h"
#include "server/http/conn_state.h"
#include "server/http/head_watch.h"
#include "server/http/http_request.h"
#include "server/http/http_response.h"
#include "server/http/job_handoff.h"
#include "server/http/listener_slot.h"
#include "server/http/place_holders.h"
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

    // Listens, or brings running listeners to new settings: one whose address and port stay
    // keeps running and serves new connections with the new TLS settings; one that moves
    // stops accepting, and its connections finish on it while the new one serves.
    bool start(const QString& bindAddress, quint16 port, bool https, const QSslConfiguration& tls, quint16 lanPort);
    // Ends everything at once: listeners, connections, uploads under way.
    void stop();

    quint16 port() const { return port_; }
    quint16 lanPort() const { return lanPort_; }
    bool isHttps() const { return https_; }
    bool isListening() const { return mainListener_.isListening(); }
    // Listeners replaced by a restart whose connections have not all ended yet.
    int replacedListenerCount() const { return mainListener_.retiredCount() + lanListener_.retiredCount(); }

    // The API router; until one is installed every "/api/" path is an unknown route.
    void setApiHandler(std::unique_ptr<ApiHandler> handler);

    // The single road by which every answer leaves the server.
    void sendResponse(QTcpSocket* socket, HttpResponse response);
    // Ends a streamed body with an error answer.
    void sendErrorAndReset(QTcpSocket* socket, const HttpResponse& response);
    ConnState* findState(QTcpSocket* socket) const;
    int connectionCount() const { return int(connections_.size()); }
    // Bytes of request bodies held in memory right now.
    qint64 bufferedBodyBytes() const { return bodyBudget_.used(); }

    // Idle reaping runs every `sweepIntervalMs` and aborts connections quiet for `idleLimitMs`
    // (10 s and 60 s unless a test shortens them). The write-stall guard of later connections
    // follows them. Requests, heads and bodies, keep the pace of `HeadWatch`.
    void setIdleLimits(int sweepIntervalMs, qint64 idleLimitMs);
    // Test hook: the write-stall guard of later connections on its own terms.
    void setWriteStallLimits(int checkIntervalMs, qint64 stallLimitMs);
    // Test hook: how long a connection must rest between requests before it gives way to a
    // newcomer at a full server ahead of trickling requests (5 s); one resting less gives way
    // after them.
    void setMakeRoomIdleMs(qint64 ms) { makeRoomIdleMs_ = ms; }

private:
    void prepareListener(SslTcpServer& listener, bool lan);
    void startLanListener(quint16 lanPort);
    void acceptPending(SslTcpServer& listener, bool privateNetworksOnly);
    // The gate of the plain listeners: refuses at the descriptor, before any socket is made.
    bool refusedAtTheDoor(qintptr descriptor, bool privateNetworksOnly);
    void logLanRefusal(const QHostAddress& client) const;
    // Whether a newcomer (of the household or a stranger) through the LAN listener (or the main
    // one) finds a place, making room when the server or the LAN listener's share is full.
    bool roomFor(bool lan, const PlaceHolders::Newcomer& newcomer);
    // Closes a place for a newcomer (`PlaceHolders`), first where nothing is lost: a stranger's
    // whose head trickles or whose body or reader fell behind, then one resting or silent, then
    // the oldest of the network holding most, of those taken a second ago or more; then the
    // household's not in use (`householdNotInUse`); for a household newcomer, the one resting
    // longest after an answer (to a stranger it is in use); then a stranger's taken a moment
    // ago, its request read first where it came, still silent; the one silent longest since its
    // acceptance; last, a stranger's taken a moment ago, the oldest of the network holding most.
    // With `lanOnly`, only among the LAN listener's connections.
    bool makeRoom(bool lanOnly, const PlaceHolders::Newcomer& newcomer);
    // Of the household, the connection resting longest between requests once it rested a while,
    // the one whose head trickles longest or whose body fell behind, a reader fallen behind that
    // may give way to the newcomer (`PlaceHolders::givesWayTo`).
    QTcpSocket* householdNotInUse(const HeadWatch::Eligible& eligible, const PlaceHolders::Newcomer& newcomer);
    // The connection resting longest between requests, for at least `minRestMs`; with
    // `servedOnly`, only one that has been answered and sent nothing since.
    QTcpSocket* restingLongest(const HeadWatch::Eligible& eligible, qint64 minRestMs, bool servedOnly) const;
    // Of the connections with requests waiting behind answers their reader keeps waiting
    // (`ReaderPace`) that give way to a newcomer whose device holds `newcomerPlaces`
    // (`PlaceHolders::givesWayTo`), one of the device holding most places, the one waiting longest.
    QTcpSocket* slowestReader(const HeadWatch::Eligible& eligible, int newcomerPlaces = 0);
    // An answer of `bytes` was handed to the socket.
    void noteHanded(QTcpSocket* socket, ConnState& state, qint64 bytes);
    // Every byte handed reached the kernel: a request waiting behind the answer is read now.
    void onFlushed(QTcpSocket* socket, ConnState& state);
    int places() const;
    void closeConnection(QTcpSocket* socket);
    // Takes bytes already waiting for the connection, past Qt's notification.
    void readWaiting(QTcpSocket* socket);
    void refuse(QTcpSocket* socket, const QByteArray& answer);
    void connectReading(QTcpSocket* socket, ConnState& state);
    void onDisconnected();
    void onReadyRead(QTcpSocket* socket);
    // Takes a plain connection's waiting bytes from the kernel; false leaves them to Qt.
    bool readDirectly(QTcpSocket* socket);
    void processBuffer(QTcpSocket* socket, ConnState& state);
    void answerMalformedHead(QTcpSocket* socket, ConnState& state, const HttpRequest& partial);
    void answerAndClose(QTcpSocket* socket, ConnState& state, const HttpResponse& response);
    HttpResponse dispatch(const HttpRequest& request);
    // Decides from the head what its body may cost, and holds its place; false once a refusal
    // went out.
    bool admitBody(QTcpSocket* socket, ConnState& state, HttpRequest& head, qint64 contentLength);
    // Holds a place for a body under way, within the share of its account and client address.
    bool holdBodyPlace(QTcpSocket* socket, ConnState& state, const QString& account);
    // Whom a request speaks for, as holders of bodies and answers: its account, its client address.
    QStringList holdersOf(QTcpSocket* socket, const QString& account) const;
    // The account whose session the request carries, if any.
    QString accountOf(const HttpRequest& request) const;
    void scheduleRead(QTcpSocket* socket, quint64 connectionId);
    void resumeReading(QTcpSocket* socket, quint64 connectionId);
    void onFileSendDone(QTcpSocket* socket, quint64 connectionId);
    void runDeferred(QTcpSocket* socket, HttpResponse response);
    void jobDone(QTcpSocket* socket, quint64 connectionId, HttpResponse result);
    void sweepIdle();
    void returnMemoryAfterBurst();
    std::unique_ptr<ConnState> takeState(QTcpSocket* socket);

    // Streamed request bodies (large uploads and sync deltas written to disk as they arrive).
    void writeStreamBody(QTcpSocket* socket, ConnState& state, const QByteArray& bytes);

    std::unique_ptr<ApiHandler> apiHandler_;
    StaticFileServer staticFiles_;
    quint16 port_ = 0;
    quint16 lanPort_ = 0;
    bool https_ = false;
    QString bindAddress_ = QStringLiteral("0.0.0.0");
    BodyBudget bodyBudget_; // before the connections, whose claims it outlives
    std::unordered_map<QTcpSocket*, std::unique_ptr<ConnState>> connections_;
    size_t lanConnections_ = 0;
    size_t peakConnections_ = 0; // since memory was last given back
    quint64 nextConnectionId_ = 1;
    qint64 idleLimitMs_ = 60000;
    int stallCheckMs_ = 10000;
    qint64 stallLimitMs_ = 60000;
    qint64 makeRoomIdleMs_ = 5000;
    QTimer idleTimer_;
    HeadWatch heads_;
    QThreadPool serverPool_;
    JobHandoff globalJobs_;
    JobHandoff serverPoolJobs_;
    PlaceHolders placeHolders_;
    PlaceLossLog losses_;
    // Last, so they (and the sockets they parent) go first while the rest is still whole.
    ListenerSlot mainListener_;
    ListenerSlot lanListener_;
};
