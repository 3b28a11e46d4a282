#pragma once
#include "server/http/body_budget.h"
#include "server/http/http_request.h"
#include "server/http/head_watch.h"
#include "server/http/http_response.h"
#include "server/http/place_holders.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <functional>
#include <limits>
#include <unordered_map>

class QTcpServer;
class QTcpSocket;

// The connections of a listener that reads exactly one request per connection, held whole in
// memory up to a cap, and closes the connection after its answer (WebDAV and the custom
// sites). It counts the open connections against a limit, answers "Expect: 100-continue",
// holds requests to the pace of `HeadWatch`, and closes connections that stay silent before
// their request is complete. Bodies held in memory share one ceiling, `maxBufferedBodies`, for
// all connections together; a body that would pass it is told 503 "server_busy" with
// Retry-After ("request_too_large" is for a request past the cap per request). A body
// held in memory is a small one (its owner sends larger ones to disk or refuses them from the
// head), which a real client sends at once: at a limit, one still arriving gives way. Answers
// held in memory count against the budget every listener shares (answerhold::begin) for
// the caller's account and client address, as on the main port: beyond a share, 503.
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

    // The most places one client address may hold (none unless set). Loopback is spared, as
    // `AddressLimits` spares it.
    void setAddressShare(int places) { addressShare_ = places; }

    // A head longer than this is refused "headers_too_large" from its first bytes past it, before
    // more of it is held (unless set, only the request's cap bounds it).
    void setMaxHeadBytes(qint64 bytes) { maxHeadBytes_ = bytes; }
    // The most places one account may hold, whatever its pace (none unless set).
    void setAccountShare(int places) { accountShare_ = places; }
    // Places that accounts holding some already may not take, however many accounts there are:
    // they stay for a caller who holds none (none unless set).
    void setPlacesKeptForNewcomers(int places) { keptForNewcomers_ = places; }

    // The caller the head named once its credentials were checked: an account by its stored
    // name, or none (empty). An account at its share, or holding places while accounts hold all
    // but those kept for newcomers, makes room among its own connections as an address does;
    // when none gives way, false, and the owner refuses the request.
    bool nameCaller(QTcpSocket* socket, const QString& account);

    // Takes an accepted socket. At the limit, a place of a stranger (a caller outside the
    // household's own network who named no account) gives way first, by the rules below but
    // for the grace of a request on its way, and last the oldest place of the network holding
    // most strangers' places; only when strangers hold none does a household's place give way, and
    // to a stranger only one not yet in use (a slow or silent one).
    // At the limit, or at its address's share, a connection makes
    // room (within that address at its share): a refusal still reading its body away; a head
    // trickling in or a body fallen behind its pace, the one that has waited longest first;
    // then a body held in memory still arriving, the oldest first; then one that has sent
    // nothing yet; at the limit then, of the address holding most places of callers without an
    // account, the place held longest (a download that crawls), and last a connection taken
    // within the last second that has sent nothing yet while its address holds fewer places
    // than another (a household device's request on its way). When none is left, the newcomer
    // is answered 503 "too_many_connections", closed, and false comes back.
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
        QString address;        // its caller (`callerKey`), counted against its share; empty when spared
        quint64 bodyTurn = 0;   // the order in which bodies began
        qint64 admittedMs = 0;
        qint64 lingeringSinceMs = -1; // a refusal whose body is being read away
        bool anonymous = false; // its head named no account
        QString account;        // the account its head named, counted against its share
    };
    void sweepIdle();
    // The limit, within the descriptors there are.
    int places() const;
    QString sharedAddress(QTcpSocket* socket) const;
    bool atShare(const QString& address) const;
    bool hasSent(QTcpSocket* socket) const;
    QTcpSocket* oldestUnfinishedBody(const HeadWatch::Eligible& eligible) const;
    QTcpSocket* oldestWhere(const std::function<qint64(const Connection&)>& since,
                            const HeadWatch::Eligible& eligible) const;
    QTcpSocket* chooseToClose(const HeadWatch::Eligible& eligible, bool anonymousGiveWay, bool strangerComing);
    QTcpSocket* laggingToClose(const HeadWatch::Eligible& eligible) const;
    // Reads what waits for a connection that seems silent (the owner's reader).
    void readWaiting(QTcpSocket* socket);
    QTcpSocket* chooseStrangerToClose(const HeadWatch::Eligible& eligible);
    QTcpSocket* oldestAnonymousOfCrowdedAddress(const HeadWatch::Eligible& eligible) const;
    QHash<QString, int> placesPerAddress(const std::function<bool(QTcpSocket*, const Connection&)>& counted,
                                         int* most) const;
    HeadWatch::Eligible withoutRequestsOnTheirWay(const HeadWatch::Eligible& eligible) const;
    void makeRoom(const std::function<bool()>& full, const HeadWatch::Eligible& eligible,
                  bool anonymousGiveWay = false, bool strangerComing = false);
    HeadWatch::Eligible heldBy(const std::function<bool(const Connection&)>& holder) const;
    void close(QTcpSocket* socket);
    // Frees the place of a connection chosen to make room. A request under way (its head read,
    // its body still arriving) is told 503 "server_busy" with Retry-After before it ends.
    void giveWay(QTcpSocket* socket);
    void noteClosed(QTcpSocket* socket, const char* why);
    ReadResult readBodyToFile(QTcpSocket* socket, Connection& connection, HttpRequest* request);
    ReadResult takeUpAnswer(QTcpSocket* socket, Connection& connection, HttpRequest* request);
    ReadResult writeBody(QTcpSocket* socket, Connection& connection, const QByteArray& bytes, HttpRequest* request);
    static void discardBody(Connection& connection);

    BodyBudget bodyBudget_; // before the connections, whose claims it outlives
    std::unordered_map<QTcpSocket*, Connection> connections_;
    int maxConnections_;
    int perTurn_;
    int takenThisTurn_ = 0;
    qint64 maxRequestBytes_;
    qint64 maxHeadBytes_ = 0;
    qint64 idleLimitMs_ = 60000;
    QTimer idleTimer_;
    HeadWatch heads_;
    std::function<void(QTcpSocket*)> reader_;
    HeadCheck headCheck_;
    int addressShare_ = 0;
    bool shareLoopback_;
    QHash<QString, int> held_; // places per caller with a share
    int accountShare_ = 0;
    int keptForNewcomers_ = 0;
    QHash<QString, int> heldByAccount_;
    int heldByAccounts_ = 0; // all accounts together
    quint64 bodiesBegun_ = 0;
    PlaceHolders placeHolders_;
    PlaceLossLog losses_;
    size_t peakConnections_ = 0; // since the last sweep
};

// The refusal of a connection over the limit: 503 {"error":"too_many_connections","ok":false}.
HttpResponse tooManyConnectionsResponse();
