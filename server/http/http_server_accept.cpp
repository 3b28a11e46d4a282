#include "server/http/http_server.h"

#include "server/http/coarse_clock.h"
#include "common/logger.h"
#include "server/http/descriptor_budget.h"
#include "server/http/direct_read.h"
#include "server/http/private_network.h"
#include "server/http/response_factories.h"
#include "server/http/socket_write.h"
#include "server/http/tls_socket.h"
#include "server/http/write_stall_guard.h"

#include <QTcpSocket>

#include <sys/socket.h>
#include <unistd.h>

// Taking connections in: the doors of the main and LAN listeners, the connection cap and the
// room a full server makes for a newcomer.

namespace {
constexpr int kMaxConnections = 256;
// The LAN listener's share of the places: the rest is kept for the main port, so that devices
// on the LAN cannot shut the web interface out.
constexpr int kMaxLanConnections = 192;
constexpr qint64 kSocketReadBuffer = 1048576;
constexpr int kSocketReceiveBuffer = 4194304;
constexpr int kSocketSendBuffer = 1048576;
// A client sends its request within a round trip of its connection being taken.
constexpr qint64 kRequestOnItsWayMs = 1000;

qint64 nowMs() { return coarseNowMs(); }

// The LAN listener's share of `places`.
int lanShare(int places) { return int(qint64(places) * kMaxLanConnections / kMaxConnections); }

// Refusals are written from bytes made once: a full server answering a flood of newcomers
// spends nothing on each.
const QByteArray& tooManyConnectionsAnswer()
{
    static const QByteArray bytes = jsonError(503, QStringLiteral("too_many_connections")).toBytes();
    return bytes;
}

const QByteArray& lanOnlyAnswer()
{
    static const QByteArray bytes = jsonError(403, QStringLiteral("lan_only")).toBytes();
    return bytes;
}

// Answers a connection that never got a socket object and closes it. What the client already
// sent is read away first, so the close does not reset the connection under the answer.
void answerAndCloseDescriptor(qintptr descriptor, const QByteArray& answer)
{
    const int fd = int(descriptor);
    (void)::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
}

// A place given way ends with a reset: answers its reader never took are dropped at once, instead
// of the kernel holding them (and the descriptor's memory) until a reader that will not read does.
void resetOnClose(QTcpSocket* socket)
{
    const auto* tls = qobject_cast<TlsSocket*>(socket);
    const int fd = tls ? tls->descriptor() : int(socket->socketDescriptor());
    const linger reset{1, 0};
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// Between two requests: nothing read of the next one and nothing of the last answer still to go.
bool restsBetweenRequests(QTcpSocket* socket, const ConnState& state)
{
    return state.mode == ConnState::ReadingRequest && !state.busy && state.buffer.isEmpty()
           && socket->bytesAvailable() == 0 && queuedBytes(socket) == 0;
}
} // namespace

void HttpServer::acceptPending(SslTcpServer& listener, bool privateNetworksOnly)
{
    while (QTcpSocket* socket = listener.nextPendingConnection()) {
        if (privateNetworksOnly && !isPrivateNetworkAddress(socket->peerAddress())) {
            logLanRefusal(socket->peerAddress());
            refuse(socket, lanOnlyAnswer());
            continue;
        }
        if (!roomFor(privateNetworksOnly, placeHolders_.newcomer(socket->peerAddress()))) {
            losses_.note(socket->localPort(), privateNetworksOnly ? lanShare(places()) : places(), socket->peerAddress(),
                         "refused, every place taken");
            refuse(socket, tooManyConnectionsAnswer());
            continue;
        }
        WriteStallGuard::attach(socket, stallCheckMs_, stallLimitMs_);
        socket->setReadBufferSize(kSocketReadBuffer);
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kSocketReceiveBuffer);
        socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kSocketSendBuffer);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        const quint64 id = nextConnectionId_++;
        auto state = std::make_unique<ConnState>(id, nowMs());
        state->lan = privateNetworksOnly;
        lanConnections_ += privateNetworksOnly ? 1 : 0;
        connections_.emplace(socket, std::move(state));
        placeHolders_.take(socket, socket->peerAddress());
        heads_.await(socket);
        peakConnections_ = qMax(peakConnections_, connections_.size());
        connectReading(socket, *connections_.at(socket));
        DirectRead::attach(socket, [this, socket] { return readDirectly(socket); });
        connect(socket, &QAbstractSocket::disconnected, this, &HttpServer::onDisconnected);
        // An answer still going out is activity: the idle clock starts once its bytes have left,
        // not when they were handed over (over TLS, long before they are sent).
        connectBytesLeft(socket, this, [this, socket, id] {
            ConnState* state = findState(socket);
            if (!state || state->id != id)
                return;
            state->lastActivityMs = nowMs();
            if (queuedBytes(socket) == 0)
                onFlushed(socket, *state);
        });
        if (socket->bytesAvailable() > 0) // a TLS client may have sent its request with the handshake
            scheduleRead(socket, id);
        else if (DirectRead::isAttached(socket))
            readDirectly(socket); // a request already waiting is served before newer connections crowd it out
    }
}

bool HttpServer::refusedAtTheDoor(qintptr descriptor, bool privateNetworksOnly)
{
    const PlaceHolders::Newcomer newcomer = placeHolders_.newcomerAt(descriptor);
    if (privateNetworksOnly && !newcomer.household) {
        logLanRefusal(peerAddressOf(descriptor));
        answerAndCloseDescriptor(descriptor, lanOnlyAnswer());
        return true;
    }
    if (roomFor(privateNetworksOnly, newcomer))
        return false;
    losses_.note(privateNetworksOnly ? lanPort_ : port_, privateNetworksOnly ? lanShare(places()) : places(), descriptor,
                 "refused, every place taken");
    answerAndCloseDescriptor(descriptor, tooManyConnectionsAnswer());
    return true;
}

int HttpServer::places() const
{
    return descriptorbudget::listenerCap(kMaxConnections);
}

bool HttpServer::roomFor(bool lan, const PlaceHolders::Newcomer& newcomer)
{
    // Within the descriptors there are, the LAN listener keeping its share.
    const size_t cap = size_t(places());
    const size_t lanCap = size_t(lanShare(int(cap)));
    const bool lanFull = lan && lanConnections_ >= lanCap;
    if (!lanFull && connections_.size() < cap)
        return true;
    return makeRoom(lanFull, newcomer);
}

void HttpServer::logLanRefusal(const QHostAddress& client) const
{
    logWarn(QStringLiteral("Refused HTTP %1 from %2 (not a private network)")
                .arg(lanPort_)
                .arg(plainClientAddress(client).toString()));
}

bool HttpServer::makeRoom(bool lanOnly, const PlaceHolders::Newcomer& newcomer)
{
    HeadWatch::Eligible eligible;
    if (lanOnly) {
        eligible = [this](QTcpSocket* socket) {
            const ConnState* state = findState(socket);
            return state && state->lan;
        };
    }
    const auto readNow = [this](QTcpSocket* socket) { readWaiting(socket); };
    const size_t before = connections_.size();
    // Room is found first where nothing is lost: a stranger's place taken a moment ago holds a
    // request on its way or just in (a phone through the relay signing in), while an idle or
    // lagging household place can be taken again at no cost.
    QTcpSocket* chosen = placeHolders_.strangerToClose(
        eligible,
        [this](const HeadWatch::Eligible& strangers) {
            QTcpSocket* slow = heads_.longestStarted(strangers);
            return slow ? slow : slowestReader(strangers);
        },
        [this, &readNow](const HeadWatch::Eligible& strangers) {
            // One just taken goes by its network's age instead: a stranger's request on its way
            // (a phone through the relay signing in) is not closed for the next of a crowd. Until
            // its first request is read it rests only by looks, so only a served one rests here.
            QTcpSocket* resting = restingLongest(strangers, 0, true);
            return resting ? resting : heads_.chooseToClose(readNow, placeHolders_.takenBefore(strangers, kRequestOnItsWayMs));
        },
        kRequestOnItsWayMs);
    if (!chosen && connections_.size() == before)
        chosen = householdNotInUse(eligible, newcomer);
    // A client served and now quiet, however briefly, gives way before a household newcomer is
    // refused: it can come back, while a refused newcomer has nothing yet. To a stranger it is
    // a place in use.
    if (!chosen && connections_.size() == before && newcomer.household)
        chosen = restingLongest(eligible, 0, true);
    // Then a stranger's place taken a moment ago, its request read first where it came: one
    // still silent gives way.
    if (!chosen && connections_.size() == before && placeHolders_.holdsStrangers())
        chosen = heads_.chooseToClose(readNow, placeHolders_.strangers(eligible));
    if (!chosen && connections_.size() == before)
        chosen = heads_.chooseToClose(readNow, eligible);
    if (!chosen && connections_.size() == before)
        chosen = placeHolders_.oldestStrangerOfCrowdedNetwork(eligible);
    if (connections_.size() < before)
        return true; // a request read meanwhile ended its connection
    if (!chosen)
        return false;
    // A body under way hears why it ends, and when to come again; its place is free at once.
    const ConnState* state = findState(chosen);
    losses_.note(chosen->localPort(), state && state->lan ? lanShare(places()) : places(), chosen->peerAddress(),
                 "closed to make room for a newcomer");
    if (state && state->mode != ConnState::ReadingRequest && !state->busy && !state->failed) {
        sendErrorAndReset(chosen, retryLaterResponse(QStringLiteral("server_busy")));
        return true;
    }
    resetOnClose(chosen);
    closeConnection(chosen);
    return true;
}

QTcpSocket* HttpServer::householdNotInUse(const HeadWatch::Eligible& eligible, const PlaceHolders::Newcomer& newcomer)
{
    if (QTcpSocket* resting = restingLongest(eligible, makeRoomIdleMs_, false))
        return resting;
    if (QTcpSocket* slow = heads_.longestStarted(eligible))
        return slow;
    return slowestReader(eligible, placeHolders_.devicePlaces(newcomer));
}

QTcpSocket* HttpServer::restingLongest(const HeadWatch::Eligible& eligible, qint64 minRestMs, bool servedOnly) const
{
    const qint64 now = nowMs();
    QTcpSocket* idlest = nullptr;
    qint64 idlestSince = 0;
    for (const auto& entry : connections_) {
        const ConnState& state = *entry.second;
        if (!restsBetweenRequests(entry.first, state) || now - state.lastActivityMs < minRestMs
            || (servedOnly && heads_.isWaiting(entry.first)) || (eligible && !eligible(entry.first)))
            continue;
        if (!idlest || state.lastActivityMs < idlestSince) {
            idlest = entry.first;
            idlestSince = state.lastActivityMs;
        }
    }
    return idlest;
}

QTcpSocket* HttpServer::slowestReader(const HeadWatch::Eligible& eligible, int newcomerPlaces)
{
    const qint64 now = nowMs();
    QTcpSocket* slowest = nullptr;
    int mostHeld = 0;
    qint64 since = 0;
    for (const auto& entry : connections_) {
        ConnState& state = *entry.second;
        const qint64 waiting = state.readerPace.waitingSinceMs();
        if (waiting < 0 || (eligible && !eligible(entry.first)) || !placeHolders_.givesWayTo(entry.first, newcomerPlaces))
            continue;
        const int held = placeHolders_.devicePlaces(entry.first);
        if (slowest && (held < mostHeld || (held == mostHeld && waiting >= since)))
            continue;
        const bool backlog = !state.buffer.isEmpty() || unreadBytesWait(entry.first);
        if (backlog && state.readerPace.behind(queuedBytes(entry.first), now)) {
            slowest = entry.first;
            mostHeld = held;
            since = waiting;
        }
    }
    return slowest;
}

void HttpServer::readWaiting(QTcpSocket* socket)
{
    if (DirectRead::isAttached(socket)) {
        readDirectly(socket);
        return;
    }
    if (const ConnState* state = findState(socket))
        resumeReading(socket, state->id);
}

void HttpServer::refuse(QTcpSocket* socket, const QByteArray& answer)
{
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    writeToSocket(socket, answer);
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}
