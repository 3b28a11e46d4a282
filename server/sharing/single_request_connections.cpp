#include "server/sharing/single_request_connections.h"

#include "common/caller_key.h"
#include "common/logger.h"
#include "server/http/address_limits.h"
#include "server/http/answer_hold.h"
#include "server/http/descriptor_budget.h"
#include "server/http/direct_read.h"
#include "server/http/file_send_session.h"
#include "server/http/http_parser.h"
#include "server/http/private_network.h"
#include "server/http/refusal_linger.h"
#include "server/http/response_factories.h"
#include "server/http/socket_write.h"
#include "server/http/write_stall_guard.h"
#include "server/http/streamed_upload_file.h"
#include "server/sharing/dav_replies.h"

#include <QDateTime>
#include <QFile>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <cerrno>
#include <malloc.h>
#include <limits>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int kIdleSweepMs = 10000;
constexpr qint64 kBodyChunk = 262144;
constexpr qint64 kHeadChunk = 65536;
constexpr size_t kTrimAfterConnectionsLeft = 16;
// A client sends its request within a round trip of its connection being taken, so a
// connection that has said nothing for less than this is most likely one whose request is on
// its way.
constexpr qint64 kRequestOnItsWayMs = 1000;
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

// Takes at most `most` bytes of what the socket holds; the count taken.
qint64 takeSome(QTcpSocket* socket, QByteArray& buffer, qint64 most)
{
    if (socket->bytesAvailable() > 0 || qobject_cast<QSslSocket*>(socket) || socket->socketDescriptor() < 0) {
        const QByteArray bytes = socket->read(most);
        buffer.append(bytes);
        return bytes.size();
    }
    const int before = buffer.size();
    buffer.resize(before + int(most));
    const ssize_t n = ::recv(int(socket->socketDescriptor()), buffer.data() + before, size_t(most), MSG_DONTWAIT);
    buffer.resize(before + int(qMax<ssize_t>(n, 0))); // an end of file is left for Qt to see
    return qMax<ssize_t>(n, 0);
}

// Takes bytes until the head's blank line is in (or nothing more waits), a chunk at a time: a
// head is refused or admitted before the body behind it is read.
void takeHead(QTcpSocket* socket, QByteArray& buffer, qint64 most)
{
    while (buffer.size() <= most) {
        if (takeSome(socket, buffer, kHeadChunk) <= 0 || httpHeadLength(buffer) >= 0)
            return;
    }
}

bool headTooLarge(const QByteArray& buffer, qint64 most)
{
    // The bound counts the lines, not the empty line that ends them (at most four bytes).
    const int length = httpHeadLength(buffer);
    return length < 0 ? buffer.size() > most : length > most + 4;
}

bool expectsContinue(const HttpRequest& head)
{
    return head.version == QLatin1String("HTTP/1.1")
           && head.header(QStringLiteral("expect")).compare(QLatin1String("100-continue"), Qt::CaseInsensitive) == 0;
}
} // namespace

HttpResponse tooManyConnectionsResponse()
{
    return retryLaterResponse(QStringLiteral("too_many_connections"));
}

SingleRequestConnections::SingleRequestConnections(int maxConnections, qint64 maxRequestBytes,
                                                   qint64 maxBufferedBodies, QObject* parent)
    : QObject(parent),
      bodyBudget_(maxBufferedBodies),
      maxConnections_(maxConnections),
      perTurn_(qMax(4, maxConnections / 4)),
      maxRequestBytes_(maxRequestBytes),
      heads_([this](QTcpSocket* socket) { close(socket); }),
      shareLoopback_(AddressLimits::limitsLoopback())
{
    // A body fallen behind its pace hears why its connection ends.
    heads_.setLateBody([this](QTcpSocket* socket) { sendAndClose(socket, jsonError(408, QStringLiteral("request_timeout"))); });
    idleTimer_.setInterval(kIdleSweepMs);
    connect(&idleTimer_, &QTimer::timeout, this, &SingleRequestConnections::sweepIdle);
}

SingleRequestConnections::~SingleRequestConnections()
{
    for (auto& entry : connections_)
        discardBody(entry.second);
}

void SingleRequestConnections::setIdleLimits(int sweepIntervalMs, qint64 idleLimitMs)
{
    idleTimer_.setInterval(sweepIntervalMs);
    idleLimitMs_ = idleLimitMs;
}

int SingleRequestConnections::places() const
{
    return descriptorbudget::listenerCap(maxConnections_);
}

QString SingleRequestConnections::sharedAddress(QTcpSocket* socket) const
{
    if (addressShare_ <= 0)
        return QString();
    const QHostAddress address = plainClientAddress(socket->peerAddress());
    return isOwnLoopback(address) && !shareLoopback_ ? QString() : callerKey(address);
}

bool SingleRequestConnections::atShare(const QString& address) const
{
    return !address.isEmpty() && held_.value(address) >= addressShare_;
}

// Whether part of the request has come: of its head, or of its body once the head is in.
bool SingleRequestConnections::hasSent(QTcpSocket* socket) const
{
    const auto found = connections_.find(socket);
    if (found == connections_.end())
        return false;
    const Connection& connection = found->second;
    if (connection.headLength < 0)
        return !connection.buffer.isEmpty();
    return connection.bodyFd >= 0 ? connection.bodyWritten > 0 : connection.buffer.size() > connection.headLength;
}

// A small body on pace that is still coming after its first bytes, the oldest: a client sends
// such a body with its head or a moment after, so one that trickles has no client waiting on it.
QTcpSocket* SingleRequestConnections::oldestUnfinishedBody(const HeadWatch::Eligible& eligible) const
{
    QTcpSocket* oldest = nullptr;
    quint64 turn = std::numeric_limits<quint64>::max();
    for (const auto& entry : connections_) {
        const Connection& connection = entry.second;
        if (connection.done || connection.bodyFd >= 0 || connection.headLength < 0 || connection.bodyTurn >= turn
            || connection.buffer.size() <= connection.headLength || (eligible && !eligible(entry.first)))
            continue;
        oldest = entry.first;
        turn = connection.bodyTurn;
    }
    return oldest;
}

// The eligible connection whose `since` is earliest, among those where it is not negative.
QTcpSocket* SingleRequestConnections::oldestWhere(const std::function<qint64(const Connection&)>& since,
                                                  const HeadWatch::Eligible& eligible) const
{
    QTcpSocket* oldest = nullptr;
    qint64 earliest = std::numeric_limits<qint64>::max();
    for (const auto& entry : connections_) {
        const qint64 at = since(entry.second);
        if (at < 0 || at >= earliest || (eligible && !eligible(entry.first)))
            continue;
        oldest = entry.first;
        earliest = at;
    }
    return oldest;
}

HeadWatch::Eligible SingleRequestConnections::heldBy(const std::function<bool(const Connection&)>& holder) const
{
    return [this, holder](QTcpSocket* held) {
        const auto found = connections_.find(held);
        return found != connections_.end() && holder(found->second);
    };
}

// What gives way first among `eligible`: a refusal reading its body away (its answer is out
// already; what is left is a courtesy to a client still sending), then a head or body fallen
// behind its pace.
QTcpSocket* SingleRequestConnections::laggingToClose(const HeadWatch::Eligible& eligible) const
{
    if (QTcpSocket* refused = oldestWhere([](const Connection& c) { return c.lingeringSinceMs; }, eligible))
        return refused;
    QTcpSocket* slow = heads_.longestWaiting(eligible);
    if (slow && hasSent(slow))
        return slow;
    return oldestUnfinishedBody(eligible);
}

void SingleRequestConnections::readWaiting(QTcpSocket* socket)
{
    if (reader_)
        reader_(socket);
}

QTcpSocket* SingleRequestConnections::chooseToClose(const HeadWatch::Eligible& eligible, bool anonymousGiveWay,
                                                    bool strangerComing)
{
    // A crowd from outside never takes the household's places while a stranger holds one.
    if (anonymousGiveWay) {
        if (QTcpSocket* stranger = chooseStrangerToClose(eligible))
            return stranger;
    }
    if (QTcpSocket* lagging = laggingToClose(eligible))
        return lagging;
    const auto readNow = [this](QTcpSocket* waiting) { readWaiting(waiting); };
    QTcpSocket* silent = heads_.chooseToClose(readNow, anonymousGiveWay ? withoutRequestsOnTheirWay(eligible) : eligible);
    if (silent && hasSent(silent))
        return silent;
    // Reading the silent ones may have shown bodies that trickle.
    if (QTcpSocket* unfinished = oldestUnfinishedBody(eligible))
        return unfinished;
    // A stranger's place taken a moment ago holds a request on its way or just in: it goes only
    // after the places whose loss costs nothing.
    if (!silent && anonymousGiveWay) {
        if (QTcpSocket* young = placeHolders_.oldestStrangerOfCrowdedNetwork(eligible))
            return young;
    }
    // A stranger never takes a household's place that is in use.
    if (silent || !anonymousGiveWay || strangerComing)
        return silent;
    if (QTcpSocket* crowded = oldestAnonymousOfCrowdedAddress(eligible))
        return crowded;
    return heads_.chooseToClose(readNow, eligible);
}

// Strangers give way first, by the listener's own rules of who lags or is silent, then by
// network among those taken a second ago or more. One just taken goes by its network's age: a
// member asking from outside, not yet named, is not closed for the next of a crowd, nor before
// the household's places that lag, while his request is on its way or just in.
QTcpSocket* SingleRequestConnections::chooseStrangerToClose(const HeadWatch::Eligible& eligible)
{
    return placeHolders_.strangerToClose(
        eligible, [this](const HeadWatch::Eligible& strangers) { return laggingToClose(strangers); },
        [this](const HeadWatch::Eligible& strangers) {
            return heads_.chooseToClose([this](QTcpSocket* waiting) { readWaiting(waiting); },
                                        placeHolders_.takenBefore(strangers, kRequestOnItsWayMs));
        },
        kRequestOnItsWayMs);
}

// The places of each address among those `counted`, and the most one address holds.
QHash<QString, int> SingleRequestConnections::placesPerAddress(
    const std::function<bool(QTcpSocket*, const Connection&)>& counted, int* most) const
{
    QHash<QString, int> perAddress;
    for (const auto& entry : connections_) {
        if (counted(entry.first, entry.second))
            *most = std::max(*most, ++perAddress[entry.second.address]);
    }
    return perAddress;
}

// At the limit a connection just taken whose request has not come yet is most likely a
// household device's, its request on its way: it gives way after the places of callers without
// an account, unless its address holds as many places as any (a crowd's newcomer).
HeadWatch::Eligible SingleRequestConnections::withoutRequestsOnTheirWay(const HeadWatch::Eligible& eligible) const
{
    int most = 0;
    const QHash<QString, int> perAddress = placesPerAddress([](QTcpSocket*, const Connection&) { return true; }, &most);
    const qint64 takenSince = nowMs() - kRequestOnItsWayMs;
    return [this, eligible, perAddress, most, takenSince](QTcpSocket* socket) {
        const auto found = connections_.find(socket);
        if (found == connections_.end() || (eligible && !eligible(socket)))
            return false;
        return found->second.admittedMs <= takenSince || perAddress.value(found->second.address) >= most;
    };
}

// A caller without an account is told apart only by its address (one device may have several),
// so at the limit a place of the address holding most such places goes, its oldest first,
// however well it keeps pace: a crowd's churn never closes the one place a household device
// holds while its answer is being made.
QTcpSocket* SingleRequestConnections::oldestAnonymousOfCrowdedAddress(const HeadWatch::Eligible& eligible) const
{
    int most = 0;
    const QHash<QString, int> perAddress = placesPerAddress([&eligible](QTcpSocket* socket, const Connection& c) {
        return c.anonymous && (!eligible || eligible(socket));
    }, &most);
    return oldestWhere([&](const Connection& c) {
        return c.anonymous && perAddress.value(c.address) == most ? c.admittedMs : -1;
    }, eligible);
}

void SingleRequestConnections::makeRoom(const std::function<bool()>& full, const HeadWatch::Eligible& eligible,
                                        bool anonymousGiveWay, bool strangerComing)
{
    if (!full())
        return;
    QTcpSocket* slowest = chooseToClose(eligible, anonymousGiveWay, strangerComing);
    if (slowest && full()) { // reading a waiting request may have freed a place already
        noteClosed(slowest, "closed to make room for a newcomer");
        giveWay(slowest);
    }
}

bool SingleRequestConnections::admit(QTcpSocket* socket)
{
    const QString address = sharedAddress(socket);
    // At its share an address gives way among its own connections; a place freed there is
    // one of the listener's too.
    makeRoom([this, &address] { return atShare(address); },
             heldBy([&address](const Connection& held) { return held.address == address; }));
    const auto listenerFull = [this] { return int(connections_.size()) >= places(); };
    const bool household = PlaceHolders::isHousehold(socket->peerAddress());
    makeRoom(listenerFull, HeadWatch::Eligible(), true, !household);
    if (listenerFull() || atShare(address)) {
        noteClosed(socket, "refused, every place taken");
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        sendResponseAndClose(socket, tooManyConnectionsResponse());
        if (socket->state() == QAbstractSocket::UnconnectedState)
            socket->deleteLater();
        return false;
    }
    Connection& connection = connections_[socket];
    peakConnections_ = std::max(peakConnections_, connections_.size());
    connection.lastActivityMs = nowMs();
    connection.admittedMs = connection.lastActivityMs;
    connection.address = address;
    placeHolders_.take(socket, socket->peerAddress());
    if (!address.isEmpty())
        ++held_[address];
    heads_.await(socket);
    if (!idleTimer_.isActive())
        idleTimer_.start();
    return true;
}

bool SingleRequestConnections::nameCaller(QTcpSocket* socket, const QString& account)
{
    const auto found = connections_.find(socket);
    if (found == connections_.end())
        return false;
    if (account.isEmpty()) {
        found->second.anonymous = true;
        return true;
    }
    const QString key = account.toLower();
    const auto atAccountShare = [this, &key] {
        const int held = heldByAccount_.value(key);
        const bool atShare = accountShare_ > 0 && held >= accountShare_;
        const bool onlyKeptLeft = keptForNewcomers_ > 0 && held > 0 && heldByAccounts_ >= places() - keptForNewcomers_;
        return atShare || onlyKeptLeft;
    };
    makeRoom(atAccountShare, heldBy([&key](const Connection& held) { return held.account == key; }));
    if (atAccountShare())
        return false;
    connections_[socket].account = key;
    placeHolders_.nameAccount(socket);
    ++heldByAccount_[key];
    ++heldByAccounts_;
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
        // A peer that left while its connection waited to be taken would hold a place until
        // its head's time ran out: nobody would hear of its end again.
        if (socket->state() != QAbstractSocket::ConnectedState) {
            socket->deleteLater();
            continue;
        }
        if (admit(socket))
            return socket;
    }
    return nullptr;
}

void SingleRequestConnections::remove(QTcpSocket* socket)
{
    const auto found = connections_.find(socket);
    if (found != connections_.end()) {
        discardBody(found->second);
        const QString address = found->second.address;
        if (!address.isEmpty() && --held_[address] <= 0)
            held_.remove(address);
        const QString account = found->second.account;
        if (!account.isEmpty()) {
            --heldByAccounts_;
            if (--heldByAccount_[account] <= 0)
                heldByAccount_.remove(account);
        }
        connections_.erase(found);
    }
    placeHolders_.forget(socket);
    heads_.settle(socket);
}

// Memory holds one chunk of a body bound for disk, however fast it comes.
SingleRequestConnections::ReadResult SingleRequestConnections::readBodyToFile(QTcpSocket* socket,
                                                                              Connection& connection,
                                                                              HttpRequest* request)
{
    for (;;) {
        const QByteArray chunk = socket->read(kBodyChunk);
        if (chunk.isEmpty())
            return ReadResult::NeedMore;
        const ReadResult result = writeBody(socket, connection, chunk, request);
        if (result != ReadResult::NeedMore)
            return result;
    }
}

void SingleRequestConnections::discardBody(Connection& connection)
{
    if (connection.bodyFd >= 0)
        discardUploadFile(*adoptUploadFile(connection.bodyFd, connection.bodyPath), connection.bodyPath);
    else if (!connection.bodyPath.isEmpty())
        discardUploadFile(connection.bodyPath);
    connection.bodyFd = -1;
    connection.bodyPath.clear();
}

SingleRequestConnections::ReadResult SingleRequestConnections::writeBody(QTcpSocket* socket, Connection& connection,
                                                                         const QByteArray& bytes, HttpRequest* request)
{
    const qint64 wanted = qMin<qint64>(bytes.size(), connection.bodyLength - connection.bodyWritten);
    qint64 written = 0;
    while (written < wanted) {
        const ssize_t n = ::write(connection.bodyFd, bytes.constData() + written, size_t(wanted - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A full disk is the client's to hear of: WebDAV has its own status for it.
            const int cause = n < 0 ? errno : EIO;
            connection.bodyWritten += wanted; // read, if not written: the rest is still to come
            sendAndClose(socket, davWriteFailure(cause, "Write failed"));
            return ReadResult::Answered;
        }
        written += n;
    }
    connection.bodyWritten += written;
    if (connection.bodyWritten < connection.bodyLength) {
        heads_.bodyProgress(socket, connection.bodyWritten);
        return ReadResult::NeedMore;
    }
    heads_.settle(socket);
    *request = connection.head;
    request->bodyFile = connection.bodyPath;
    request->bodyHandle = adoptUploadFile(connection.bodyFd, connection.bodyPath);
    connection.bodyFd = -1;
    request->clientAddress = socket->peerAddress();
    connection.bodyPath.clear(); // the handler's from now on
    connection.head = HttpRequest();
    connection.done = true;
    return takeUpAnswer(socket, connection, request);
}

// The request is complete: its answer is under way for whom it spoke, within their share of the
// answers every listener holds in memory; a caller with its share taken is refused here.
SingleRequestConnections::ReadResult SingleRequestConnections::takeUpAnswer(QTcpSocket* socket, Connection& connection,
                                                                            HttpRequest* request)
{
    const QStringList holders = answerhold::holdersFor(connection.account, socket->peerAddress());
    HttpResponse refusal;
    if (answerhold::begin(socket, holders, &refusal))
        return ReadResult::Complete;
    discardRequestBody(*request);
    sendAndClose(socket, refusal);
    return ReadResult::Answered;
}

void SingleRequestConnections::noteClosed(QTcpSocket* socket, const char* why)
{
    losses_.note(socket->localPort(), places(), socket->peerAddress(), why);
}

void SingleRequestConnections::close(QTcpSocket* socket)
{
    remove(socket);
    socket->abort();
    socket->deleteLater();
}

void SingleRequestConnections::giveWay(QTcpSocket* socket)
{
    const auto found = connections_.find(socket);
    const bool underWay = found != connections_.end() && found->second.headLength >= 0 && !found->second.done
                          && found->second.lingeringSinceMs < 0;
    if (!underWay) {
        close(socket);
        return;
    }
    HttpResponse busy = retryLaterResponse(QStringLiteral("server_busy"));
    busy.keepAlive = false;
    remove(socket);
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    if (answerAndLinger(socket, busy.toBytes()))
        return;
    writeToSocket(socket, busy.toBytes());
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

SingleRequestConnections::ReadResult SingleRequestConnections::read(QTcpSocket* socket, HttpRequest* request)
{
    const auto found = connections_.find(socket);
    if (found == connections_.end() || found->second.done) {
        // Bytes after the one request are not read as another; a chunk at a time, so that a
        // body read away after a refusal never gathers in memory.
        char sink[65536];
        while (socket->read(sink, sizeof sink) > 0) {
        }
        return ReadResult::NeedMore;
    }
    Connection& connection = found->second;
    connection.lastActivityMs = nowMs();
    if (connection.bodyFd >= 0)
        return readBodyToFile(socket, connection, request);
    if (connection.headLength < 0) {
        takeHead(socket, connection.buffer, maxHeadBytes_ > 0 ? maxHeadBytes_ : maxRequestBytes_);
        if (maxHeadBytes_ > 0 && headTooLarge(connection.buffer, maxHeadBytes_)) {
            sendAndClose(socket, jsonError(QStringLiteral("headers_too_large")));
            return ReadResult::Answered;
        }
    } else {
        takeAvailable(socket, connection.buffer);
    }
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
        heads_.headDone(socket);
        if (parsed != HttpParseComplete) {
            sendAndClose(socket, headRefusalResponse(parsed));
            return ReadResult::Answered;
        }
        connection.headLength = headLength;
        connection.total = headLength + contentLength;
        connection.bodyTurn = ++bodiesBegun_;
        *request = head;
        // Refused before a byte of the body is read: the body never costs memory or time.
        if (connection.total > maxRequestBytes_) {
            sendAndClose(socket, jsonError(QStringLiteral("request_too_large")));
            return ReadResult::Answered;
        }
        HttpResponse refusal;
        int bodyFd = -1;
        QString bodyPath;
        if (headCheck_) {
            head.clientAddress = socket->peerAddress();
            if (!headCheck_(socket, head, contentLength, &refusal, &bodyFd, &bodyPath)) {
                sendAndClose(socket, refusal, head.method == QLatin1String("HEAD"));
                return ReadResult::Answered;
            }
        }
        if (bodyFd < 0 && contentLength > 0 && !connection.bodyClaim.take(bodyBudget_, contentLength)) {
            // Within the request's limit, a body that finds the shared buffer full waits for no
            // one: it is told to come again.
            sendAndClose(socket, retryLaterResponse(QStringLiteral("server_busy")));
            return ReadResult::Answered;
        }
        if (expectsContinue(head) && connection.buffer.size() < connection.total) {
            // The client holds its body back until it hears that it will be read.
            connection.continueSent = true;
            writeToSocket(socket, kContinue);
        }
        if (bodyFd >= 0) {
            connection.bodyFd = bodyFd;
            connection.bodyPath = bodyPath;
            connection.bodyLength = contentLength;
            connection.head = head;
            const QByteArray rest = connection.buffer.mid(int(headLength));
            connection.buffer.clear();
            connection.buffer.squeeze();
            const ReadResult result = writeBody(socket, connection, rest, request);
            return result == ReadResult::NeedMore ? readBodyToFile(socket, connection, request) : result;
        }
        connection.buffer.reserve(int(connection.total));
        takeAvailable(socket, connection.buffer); // the rest of a body held in memory
    }
    if (connection.buffer.size() < connection.total) {
        heads_.bodyProgress(socket, connection.buffer.size() - connection.headLength); // a body keeps a pace too
        return ReadResult::NeedMore;
    }
    heads_.settle(socket);

    // Parse once more to fill the request from the whole buffer; bytes after it are dropped.
    HttpRequest whole;
    parseHttpHead(connection.buffer, &whole);
    whole.body = connection.buffer.mid(int(connection.headLength), int(connection.total - connection.headLength));
    whole.clientAddress = socket->peerAddress();
    *request = whole;
    connection.done = true;
    connection.buffer.clear();
    connection.buffer.squeeze();
    connection.bodyClaim.release();
    return takeUpAnswer(socket, connection, request);
}

void SingleRequestConnections::sendAndClose(QTcpSocket* socket, HttpResponse response, bool headRequest)
{
    heads_.settle(socket);
    const auto found = connections_.find(socket);
    bool bodyUnread = false;
    qint64 bodyStillToCome = -1; // known once the body goes to disk
    if (found != connections_.end()) {
        Connection& connection = found->second;
        bodyUnread = !connection.done;
        if (connection.bodyFd >= 0)
            bodyStillToCome = connection.bodyLength - connection.bodyWritten;
        connection.buffer.clear();
        connection.buffer.squeeze();
        connection.bodyClaim.release();
        discardBody(connection);
        connection.done = true;
    }
    if (headRequest && !response.body.isEmpty()) {
        if (response.headers.value(QStringLiteral("Content-Length")).isEmpty())
            response.headers.insert(QStringLiteral("Content-Length"), QString::number(response.body.size()));
        response.body.clear();
    }
    response.keepAlive = false;
    // A large answer held in memory until its reader takes it holds its bytes for whom the
    // request spoke; with no room left it goes out as a refusal.
    if (!answerhold::hold(socket, response))
        response = answerhold::roomRefusal();
    // A file body, or one made in chunks, may outlast the socket buffers: a peer that stops
    // reading it is cut off. Smaller answers fit the kernel's buffer and close by themselves.
    if (!response.filePath.isEmpty() || response.chunks)
        WriteStallGuard::attach(socket, idleTimer_.interval(), idleLimitMs_);
    if (bodyUnread && response.filePath.isEmpty() && !response.chunks && answerAndLinger(socket, response.toBytes(), bodyStillToCome)) {
        const auto lingering = connections_.find(socket);
        if (lingering != connections_.end())
            lingering->second.lingeringSinceMs = nowMs();
        return;
    }
    sendResponseAndClose(socket, response);
}

void SingleRequestConnections::dropBuffers()
{
    for (auto& entry : connections_) {
        entry.second.buffer.clear();
        entry.second.buffer.squeeze();
        entry.second.bodyClaim.release();
    }
}

void SingleRequestConnections::sweepIdle()
{
    const qint64 now = nowMs();
    QList<QTcpSocket*> silent;
    for (const auto& entry : connections_) {
        if (!entry.second.done && now - entry.second.lastActivityMs >= idleLimitMs_)
            silent << entry.first;
    }
    for (QTcpSocket* socket : silent)
        close(socket);
    // After a crowd has left, the allocator keeps what its connections and answers took unless
    // asked to give it back.
    if (peakConnections_ >= connections_.size() + kTrimAfterConnectionsLeft)
        malloc_trim(0);
    peakConnections_ = connections_.size();
}
