#include "server/http/http_server.h"

#include "server/http/coarse_clock.h"
#include "common/caller_key.h"
#include "common/logger.h"
#include "server/http/address_limits.h"
#include "server/http/answer_hold.h"
#include "common/paths.h"
#include "server/http/connection_body.h"
#include "server/http/direct_read.h"
#include "server/http/file_send_session.h"
#include "server/http/http_parser.h"
#include "server/http/listen_backlog.h"
#include "server/http/private_network.h"
#include "server/http/read_hold.h"
#include "server/http/refusal_linger.h"
#include "server/http/response_factories.h"
#include "server/http/socket_write.h"
#include "server/http/streamed_body.h"
#include "server/http/streamed_upload_file.h"
#include "server/http/write_stall_guard.h"

#include <QTcpSocket>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr qint64 kMaxBufferedBodies = 268435456; // 256 MiB across all connections
// What one account or client address may hold of that, and of the places at once with bodies
// under way (buffered or streamed): a quarter, so the rest of the household always finds room.
constexpr qint64 kMaxBufferedBodiesPerHolder = kMaxBufferedBodies / 4;
constexpr int kMaxBodiesPerHolder = 64;
constexpr size_t kTrimAfterConnectionsLeft = 32;
constexpr qint64 kTrimAfterBodyBytesLeft = 33554432;
constexpr int kMaxHeadBytes = 65536;
constexpr int kLongestHeadEnd = 4; // CR LF CR LF, not counted in the head's size
constexpr qint64 kMaxBufferedRequest = 33554432;   // 32 MiB, head and body together
constexpr qint64 kMaxStreamedBody = 8589934592LL; // 8 GiB
// A body anybody may send, without a session: a sign-in is a few hundred bytes.
constexpr qint64 kMaxOpenBody = 65536;
constexpr int kIdleSweepMs = 10000;
constexpr int kServerPoolThreads = 6;
constexpr int kServerPoolExpiryMs = 30000;
const QByteArray kContinue("HTTP/1.1 100 Continue\r\n\r\n");

qint64 nowMs() { return coarseNowMs(); }

bool isApiPath(const QString& path) { return path.startsWith(QLatin1String("/api/")); }

// Body framing of a head we could not parse: was a body announced, or are bytes already waiting
// behind it, or are its lines such that nobody can say what it announced? Then the connection
// cannot safely carry another request.
bool malformedHeadLeavesBytes(const ConnState& state, const HttpRequest& partial, int headLength)
{
    if (!httpHeadLinesWellFormed(state.buffer))
        return true;
    if (partial.headers.contains(QStringLiteral("transfer-encoding")))
        return true;
    const QString length = partial.headers.value(QStringLiteral("content-length"));
    if (!length.isEmpty() && length != QLatin1String("0"))
        return true;
    return headLength < 0 || state.buffer.size() > headLength;
}

// A client that sent "Expect: 100-continue" holds its body back until it hears that the body
// will be read (or gives up waiting after a while). Only HTTP/1.1 clients may be told.
void sendContinue(QTcpSocket* socket, ConnState& state, const HttpRequest& head)
{
    if (state.continueSent || head.version != QLatin1String("HTTP/1.1"))
        return;
    if (head.header(QStringLiteral("expect")).compare(QLatin1String("100-continue"), Qt::CaseInsensitive) != 0)
        return;
    state.continueSent = true;
    writeToSocket(socket, kContinue);
}

// The answer to a HEAD declares the length of the body a GET would carry, and sends none: bytes
// after its head would be taken for the next answer.
void leaveOutBody(HttpResponse& response)
{
    response.keepAliveWire.clear();
    if (response.body.isEmpty())
        return;
    if (response.headers.value(QStringLiteral("Content-Length")).isEmpty())
        response.headers.insert(QStringLiteral("Content-Length"), QString::number(response.body.size()));
    response.body.clear();
}

void dropConsumedBytes(ConnState& state)
{
    state.continueSent = false;
    state.headRequest = false;
    state.openBody = false;
    state.bodyClaim.release();
    if (state.consumed >= state.buffer.size())
        state.buffer.clear();
    else if (state.consumed > 0)
        state.buffer.remove(0, int(state.consumed));
    state.consumed = 0;
}
} // namespace

HttpServer::HttpServer(QObject* parent)
    : QObject(parent),
      apiHandler_(std::make_unique<UnknownRouteApiHandler>()),
      staticFiles_(webRoot()),
      bodyBudget_(kMaxBufferedBodies, kMaxBufferedBodiesPerHolder, kMaxBodiesPerHolder),
      heads_([this](QTcpSocket* socket) { closeConnection(socket); }),
      globalJobs_(QThreadPool::globalInstance(),
                  [this](QTcpSocket* socket, quint64 id, HttpResponse answer) { jobDone(socket, id, std::move(answer)); }),
      // Thumbnails: what a browser asked for last is what it shows now.
      serverPoolJobs_(&serverPool_,
                      [this](QTcpSocket* socket, quint64 id, HttpResponse answer) { jobDone(socket, id, std::move(answer)); },
                      nullptr, JobHandoff::Serving::NewestFirstWhileWanted),
      mainListener_(QStringLiteral("HTTP"), [this](SslTcpServer& listener) { prepareListener(listener, false); }),
      lanListener_(QStringLiteral("LAN HTTP"), [this](SslTcpServer& listener) { prepareListener(listener, true); })
{
    // A body fallen behind its pace hears why its connection ends.
    heads_.setLateBody([this](QTcpSocket* socket) { sendErrorAndReset(socket, jsonError(408, QStringLiteral("request_timeout"))); });
    idleTimer_.setInterval(kIdleSweepMs);
    connect(&idleTimer_, &QTimer::timeout, this, &HttpServer::sweepIdle);
    serverPool_.setMaxThreadCount(kServerPoolThreads);
    serverPool_.setExpiryTimeout(kServerPoolExpiryMs);
}

HttpServer::~HttpServer()
{
    // Sockets still closing belong to the listeners; they must not call back while we are torn down.
    mainListener_.detach(this);
    lanListener_.detach(this);
    stop();
    serverPool_.waitForDone();
}

// A listener that has stopped accepting still hands out the connections whose handshake ends
// later: they are served like any other.
void HttpServer::prepareListener(SslTcpServer& listener, bool lan)
{
    connect(&listener, &QTcpServer::newConnection, this, [this, &listener, lan] { acceptPending(listener, lan); });
    listener.setDescriptorGate([this, lan](qintptr descriptor) { return refusedAtTheDoor(descriptor, lan); });
}

void HttpServer::setApiHandler(std::unique_ptr<ApiHandler> handler)
{
    apiHandler_ = handler ? std::move(handler) : std::make_unique<UnknownRouteApiHandler>();
}

void HttpServer::setIdleLimits(int sweepIntervalMs, qint64 idleLimitMs)
{
    idleTimer_.setInterval(sweepIntervalMs);
    idleLimitMs_ = idleLimitMs;
    setWriteStallLimits(sweepIntervalMs, idleLimitMs);
}

void HttpServer::setWriteStallLimits(int checkIntervalMs, qint64 stallLimitMs)
{
    stallCheckMs_ = checkIntervalMs;
    stallLimitMs_ = stallLimitMs;
}

bool HttpServer::start(const QString& bindAddress, quint16 port, bool https, const QSslConfiguration& tls,
                       quint16 lanPort)
{
    const QString previousBind = bindAddress_;
    bindAddress_ = bindAddress;
    https_ = https;
    if (https && tls.localCertificate().isNull()) {
        logError(QStringLiteral("HTTPS requested but certificate is missing"));
        mainListener_.retire();
        lanListener_.retire();
        lanPort_ = 0;
        return false;
    }
    switch (mainListener_.listen(bindAddress, port, https, https ? tls : QSslConfiguration())) {
    case ListenerSlot::Outcome::Failed:
        logError(QStringLiteral("HTTP%1 listen failed on %2:%3: %4")
                     .arg(https ? QStringLiteral("S") : QString(), bindAddress)
                     .arg(port)
                     .arg(mainListener_.errorString()));
        lanListener_.retire();
        lanPort_ = 0;
        return false;
    case ListenerSlot::Outcome::Opened:
        port_ = mainListener_.current().serverPort();
        logInfo(QStringLiteral("%1 server listening on %2:%3")
                    .arg(https ? QStringLiteral("HTTPS") : QStringLiteral("HTTP"), bindAddress)
                    .arg(port_));
        logInfo(QStringLiteral("Web root: %1").arg(staticFiles_.root));
        break;
    case ListenerSlot::Outcome::Kept:
        // Still serving where it was: the LAN listener stays beside it.
        logError(QStringLiteral("HTTP%1 listen failed on %2:%3: %4; still serving on port %5")
                     .arg(https ? QStringLiteral("S") : QString(), bindAddress)
                     .arg(port)
                     .arg(mainListener_.errorString())
                     .arg(port_));
        bindAddress_ = previousBind;
        break;
    case ListenerSlot::Outcome::Updated:
    case ListenerSlot::Outcome::Unchanged:
        break;
    }
    if (!idleTimer_.isActive())
        idleTimer_.start();
    startLanListener(lanPort);
    return true;
}

void HttpServer::startLanListener(quint16 lanPort)
{
    if (lanPort == 0 || lanPort == port_) {
        lanListener_.retire();
        lanPort_ = 0;
        return;
    }
    switch (lanListener_.listen(bindAddress_, lanPort, false, QSslConfiguration())) {
    case ListenerSlot::Outcome::Kept:
        logError(QStringLiteral("LAN HTTP listen failed on port %1: %2; still serving on port %3")
                     .arg(lanPort)
                     .arg(lanListener_.errorString())
                     .arg(lanPort_));
        break;
    case ListenerSlot::Outcome::Failed:
        lanPort_ = 0;
        logError(QStringLiteral("LAN HTTP listen failed on port %1: %2").arg(lanPort).arg(lanListener_.errorString()));
        break;
    case ListenerSlot::Outcome::Opened:
        lanPort_ = lanListener_.current().serverPort();
        logInfo(QStringLiteral("HTTP server listening on %1:%2 for private networks only").arg(bindAddress_).arg(lanPort_));
        break;
    case ListenerSlot::Outcome::Updated:
    case ListenerSlot::Outcome::Unchanged:
        break;
    }
}

void HttpServer::stop()
{
    if (!mainListener_.isListening() && !lanListener_.isListening() && connections_.empty()
        && replacedListenerCount() == 0)
        return;
    idleTimer_.stop();
    lanPort_ = 0;
    heads_.clear();
    placeHolders_.clear();
    std::unordered_map<QTcpSocket*, std::unique_ptr<ConnState>> dropped;
    dropped.swap(connections_);
    lanConnections_ = 0;
    for (auto& entry : dropped) {
        entry.first->abort();
        entry.first->deleteLater();
    }
    dropped.clear(); // frees the states: incomplete uploads are deleted
    // Then what the listeners still hold, replaced ones too: connections in their handshake,
    // which would otherwise be served once encrypted.
    mainListener_.closeAll();
    lanListener_.closeAll();
    logInfo(QStringLiteral("HTTP server stopped"));
}

ConnState* HttpServer::findState(QTcpSocket* socket) const
{
    const auto it = connections_.find(socket);
    return it == connections_.end() ? nullptr : it->second.get();
}

std::unique_ptr<ConnState> HttpServer::takeState(QTcpSocket* socket)
{
    const auto it = connections_.find(socket);
    if (it == connections_.end())
        return nullptr;
    std::unique_ptr<ConnState> state = std::move(it->second);
    connections_.erase(it);
    lanConnections_ -= state->lan ? 1 : 0;
    heads_.settle(socket);
    placeHolders_.forget(socket);
    return state;
}

void HttpServer::closeConnection(QTcpSocket* socket)
{
    socket->abort();
    if (takeState(socket)) // abort normally reports the disconnect itself
        socket->deleteLater();
}

void HttpServer::connectReading(QTcpSocket* socket, ConnState& state)
{
    state.readConnection = connect(socket, &QIODevice::readyRead, this, [this, socket] { onReadyRead(socket); });
}

void HttpServer::onDisconnected()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    takeState(socket); // freeing it deletes an incomplete upload
    if (socket)
        socket->deleteLater();
}

void HttpServer::onReadyRead(QTcpSocket* socket)
{
    ConnState* state = findState(socket);
    if (!state)
        return;
    // While an answer is pending the next request waits in the socket: it must not be dispatched
    // before the pending one is out, and never twice. That holds behind a streamed delta too.
    if (state->busy)
        return;
    const QByteArray bytes = socket->readAll();
    if (state->mode != ConnState::ReadingRequest) {
        writeStreamBody(socket, *state, bytes);
        return;
    }
    if (bytes.isEmpty())
        return;
    state->buffer.append(bytes);
    state->lastActivityMs = nowMs();
    processBuffer(socket, *state);
}

bool HttpServer::readDirectly(QTcpSocket* socket)
{
    ConnState* state = findState(socket);
    // Bytes or an end of file while an answer is pending wait in the kernel: Qt would take a
    // half-close for a closed connection and drop the answer. Holding only now spares the
    // usual client, who sends nothing meanwhile, two notifier switches per request.
    if (state && state->busy && state->mode == ConnState::ReadingRequest) {
        ReadHold::hold(socket);
        return true;
    }
    // Anything but a connection waiting for its next request goes Qt's way, as do bytes Qt
    // holds already, so they keep their order.
    if (!state || state->busy || state->mode != ConnState::ReadingRequest || socket->bytesAvailable() > 0)
        return false;
    const qint64 taken = appendAvailable(socket->socketDescriptor(), state->buffer);
    if (taken < 0)
        return false; // Qt sees the end of file or the error itself
    if (taken == 0)
        return true;
    state->lastActivityMs = nowMs();
    processBuffer(socket, *state);
    return true;
}

void HttpServer::processBuffer(QTcpSocket* socket, ConnState& state)
{
    const int headEnd = httpHeadLength(state.buffer);
    if ((headEnd < 0 && state.buffer.size() > kMaxHeadBytes) || headEnd > kMaxHeadBytes + kLongestHeadEnd) {
        answerAndClose(socket, state, jsonError(QStringLiteral("headers_too_large")));
        return;
    }

    HttpRequest request;
    qint64 headLength = 0;
    qint64 contentLength = 0;
    const int result = parseHttpHead(state.buffer, &request, &headLength, &contentLength);
    if (result == HttpParseNeedMore) {
        heads_.progress(socket, state.buffer.size()); // however slowly it trickles, it must keep a pace
        return;
    }
    state.headRequest = request.method == QLatin1String("HEAD");
    if (result == HttpParseMalformed) {
        heads_.headDone(socket);
        answerMalformedHead(socket, state, request);
        return;
    }
    if (result != HttpParseComplete) { // a head HTTP says to refuse: nothing after it is read
        heads_.headDone(socket);
        answerAndClose(socket, state, headRefusalResponse(result));
        return;
    }
    state.acceptEncoding = request.header(QStringLiteral("accept-encoding"));

    if (isStreamedBodyRequest(request)) {
        if (contentLength > kMaxStreamedBody) {
            answerAndClose(socket, state, jsonError(QStringLiteral("request_too_large")));
            return;
        }
        // What a refusal from the head leaves to read away.
        state.remaining = qMax<qint64>(0, contentLength - (state.buffer.size() - headLength));
        if (!admitBody(socket, state, request, contentLength))
            return;
        ConnectionBody body(*this, socket, state);
        switch (apiHandler_->beginStreamedBody(body, request, contentLength)) {
        case ApiHandler::StreamBegin::Refused:
            return; // answered already
        case ApiHandler::StreamBegin::Started: {
            const QByteArray rest = state.buffer.mid(int(headLength));
            state.buffer.clear();
            if (rest.size() < contentLength)
                sendContinue(socket, state, request);
            writeStreamBody(socket, state, rest);
            return;
        }
        case ApiHandler::StreamBegin::NotStreamed:
            state.remaining = 0;
            state.bodyClaim.release();
            break; // an ordinary buffered request
        }
    }

    // Whom the head speaks for is decided once, when it comes in.
    const bool firstLook = contentLength > 0 && !state.bodyClaim.held();
    if (firstLook && !admitBody(socket, state, request, contentLength))
        return;
    const qint64 total = headLength + contentLength;
    if (total > kMaxBufferedRequest) {
        answerAndClose(socket, state, jsonError(QStringLiteral("request_too_large")));
        return;
    }
    // Bodies held in memory share one ceiling, counted as their bytes arrive: a declared length
    // reserves nothing. The small bodies anybody may send stay outside it, so a sign-in always
    // finds room (the places bound what they hold).
    const qint64 arrived = qMin<qint64>(state.buffer.size() - headLength, contentLength);
    // The request fits the limit, so a full buffer is a moment's crowding, not its size.
    if (contentLength > 0 && !state.openBody && !state.bodyClaim.growTo(arrived)) {
        answerAndClose(socket, state, retryLaterResponse(QStringLiteral("server_busy")));
        return;
    }
    if (state.buffer.size() < total) {
        // A body keeps a pace too; one that anybody may send comes as a head does, and gives way
        // like one at a full server.
        if (state.openBody)
            heads_.progress(socket, state.buffer.size());
        else
            heads_.bodyProgress(socket, state.buffer.size() - headLength);
        sendContinue(socket, state, request);
        return;
    }
    heads_.settle(socket);
    request.body = state.buffer.mid(int(headLength), int(contentLength));
    request.clientAddress = socket->peerAddress();
    state.keepAlive = request.header(QStringLiteral("connection")).contains(QLatin1String("keep-alive"), Qt::CaseInsensitive);
    state.consumed = total;
    // Whoever has a full share of answers under way, or of their unread bytes, is refused from the
    // head: asking again and again would only keep places busy with answers that cannot go out.
    const QString account = accountOf(request);
    if (!account.isEmpty())
        placeHolders_.nameAccount(socket);
    HttpResponse refusal;
    if (!answerhold::begin(socket, holdersOf(socket, account), &refusal)) {
        sendResponse(socket, refusal);
        return;
    }
    sendResponse(socket, dispatch(request));
}

// Whom a request speaks for: its account and, but for the box's own loopback, its client
// address (a relayed caller's too).
QStringList HttpServer::holdersOf(QTcpSocket* socket, const QString& account) const
{
    return answerhold::holdersFor(account, socket->peerAddress());
}

QString HttpServer::accountOf(const HttpRequest& request) const
{
    QString account;
    HttpResponse refusal;
    if (isApiPath(request.path))
        apiHandler_->judgeHead(request, &refusal, &account);
    return account;
}

// A body under way holds a place for whom its head spoke: its account and, but for the box's
// own loopback, its client address.
bool HttpServer::holdBodyPlace(QTcpSocket* socket, ConnState& state, const QString& account)
{
    const QStringList holders = state.openBody ? QStringList() : holdersOf(socket, account);
    if (state.bodyClaim.open(bodyBudget_, holders))
        return true;
    answerAndClose(socket, state, jsonError(503, QStringLiteral("too_many_connections")));
    return false;
}

HttpResponse HttpServer::dispatch(const HttpRequest& request)
{
    if (isApiPath(request.path))
        return apiHandler_->handle(request);
    return staticFiles_.handle(request);
}

// Without an account a caller cannot hold a place with a body: a route that needs a session is
// refused from the head, and the others (and the front end's files, which take none) read only
// a small one.
bool HttpServer::admitBody(QTcpSocket* socket, ConnState& state, HttpRequest& head, qint64 contentLength)
{
    ApiHandler::Caller caller = ApiHandler::Caller::Anybody;
    HttpResponse refusal;
    QString account;
    if (isApiPath(head.path)) {
        head.clientAddress = socket->peerAddress();
        caller = apiHandler_->judgeHead(head, &refusal, &account);
    }
    if (!account.isEmpty())
        placeHolders_.nameAccount(socket);
    if (caller == ApiHandler::Caller::Refused) {
        answerAndClose(socket, state, refusal);
        return false;
    }
    state.openBody = caller == ApiHandler::Caller::Anybody;
    if (state.openBody && contentLength > kMaxOpenBody) {
        answerAndClose(socket, state, jsonError(413, QStringLiteral("request_too_large")));
        return false;
    }
    return holdBodyPlace(socket, state, account);
}

void HttpServer::answerMalformedHead(QTcpSocket* socket, ConnState& state, const HttpRequest& partial)
{
    const int headLength = httpHeadLength(state.buffer);
    const HttpResponse answer = jsonError(QStringLiteral("bad_request"));
    if (malformedHeadLeavesBytes(state, partial, headLength)) {
        answerAndClose(socket, state, answer);
        return;
    }
    state.consumed = headLength;
    sendResponse(socket, answer);
}

// For answers given while bytes of the request are still unread: those bytes must never be
// taken for the next request.
void HttpServer::answerAndClose(QTcpSocket* socket, ConnState& state, const HttpResponse& response)
{
    state.keepAlive = false;
    state.restUnread = true;
    sendResponse(socket, response);
}

void HttpServer::sendResponse(QTcpSocket* socket, HttpResponse response)
{
    if (response.deferred && response.job) {
        runDeferred(socket, std::move(response));
        return;
    }
    // Only the server decides whether a connection stays open.
    response.keepAlive = false;
    ConnState* state = findState(socket);
    if (!state) {
        ReadHold::hold(socket);
        sendResponseAndClose(socket, response);
        return;
    }
    response.applyGzip(state->acceptEncoding);
    if (state->headRequest)
        leaveOutBody(response);
    if (!answerhold::hold(socket, response))
        response = answerhold::roomRefusal();

    if (!state->keepAlive) {
        const std::unique_ptr<ConnState> finished = takeState(socket);
        if (finished->restUnread && response.filePath.isEmpty()) {
            if (answerAndLinger(socket, response.toBytes()))
                return;
        }
        ReadHold::hold(socket); // a client's end of file must not cut the answer short
        sendResponseAndClose(socket, response);
        answerhold::settle(socket);
        return;
    }

    response.keepAlive = true;
    dropConsumedBytes(*state);
    const quint64 id = state->id;
    if (!response.filePath.isEmpty()) {
        state->busy = true;
        ReadHold::hold(socket);
        sendResponseAndClose(socket, response, [this, id](QTcpSocket* done) { onFileSendDone(done, id); });
        return;
    }
    const qint64 handed = writeResponse(socket, response);
    answerhold::settle(socket);
    state->mode = ConnState::ReadingRequest;
    state->busy = false;
    state->lastActivityMs = nowMs();
    noteHanded(socket, *state, qMax<qint64>(handed, 0));
    if (queuedBytes(socket) > 0) {
        // The next request waits until this answer is out (`onFlushed`): a client that sends
        // thousands at once and reads slowly never gets them all answered into memory.
        ReadHold::hold(socket);
        ReadHold::releaseWhenFlushed(socket);
        return;
    }
    ReadHold::releaseWhenFlushed(socket);
    if (!state->buffer.isEmpty() || socket->bytesAvailable() > 0)
        scheduleRead(socket, id);
}

void HttpServer::noteHanded(QTcpSocket* socket, ConnState& state, qint64 bytes)
{
    state.readerPace.handed(bytes, queuedBytes(socket), nowMs());
}

void HttpServer::onFlushed(QTcpSocket* socket, ConnState& state)
{
    if (state.busy || state.mode != ConnState::ReadingRequest)
        return;
    const bool backlog = !state.buffer.isEmpty() || unreadBytesWait(socket);
    if (!backlog) {
        state.readerPace.caughtUp();
        return;
    }
    if (!state.buffer.isEmpty() || socket->bytesAvailable() > 0)
        scheduleRead(socket, state.id);
}

void HttpServer::sendErrorAndReset(QTcpSocket* socket, const HttpResponse& response)
{
    ConnState* state = findState(socket);
    if (!state) {
        sendResponse(socket, response);
        return;
    }
    if (state->uploadFile) {
        discardUploadFile(*state->uploadFile, state->uploadPath);
        state->uploadFile.reset();
        state->uploadPath.clear();
    }
    // Body bytes of the refused request may still be on their way: they must never be read as
    // the next request, so the connection ends with this answer. Closing on them unread would
    // reset it under the answer, so they are read away for a moment first.
    const qint64 bodyStillToCome = state->remaining;
    HttpResponse answer = response;
    answer.keepAlive = false;
    takeState(socket);
    if (answerAndLinger(socket, answer.toBytes(), bodyStillToCome))
        return;
    ReadHold::hold(socket);
    sendResponseAndClose(socket, answer);
}

void HttpServer::scheduleRead(QTcpSocket* socket, quint64 connectionId)
{
    QMetaObject::invokeMethod(this, [this, socket, connectionId] { resumeReading(socket, connectionId); },
                              Qt::QueuedConnection);
}

void HttpServer::resumeReading(QTcpSocket* socket, quint64 connectionId)
{
    ConnState* state = findState(socket);
    if (!state || state->id != connectionId || state->busy)
        return;
    if (state->mode != ConnState::ReadingRequest) {
        onReadyRead(socket);
        return;
    }
    if (queuedBytes(socket) > 0)
        return; // the last answer is still going out: read on once it is (`onFlushed`)
    const QByteArray bytes = socket->readAll();
    if (!bytes.isEmpty()) {
        state->buffer.append(bytes);
        state->lastActivityMs = nowMs();
    }
    if (!state->buffer.isEmpty())
        processBuffer(socket, *state);
}

void HttpServer::onFileSendDone(QTcpSocket* socket, quint64 connectionId)
{
    ConnState* state = findState(socket);
    if (!state || state->id != connectionId)
        return;
    state->busy = false;
    state->mode = ConnState::ReadingRequest;
    state->lastActivityMs = nowMs();
    answerhold::settle(socket);
    if (!state->readConnection) // a streamed file body unhooks the reader while it sends
        connectReading(socket, *state);
    ReadHold::releaseWhenFlushed(socket);
    if (!state->buffer.isEmpty() || socket->bytesAvailable() > 0)
        scheduleRead(socket, connectionId);
}

void HttpServer::runDeferred(QTcpSocket* socket, HttpResponse response)
{
    QString acceptEncoding;
    quint64 connectionId = 0;
    if (ConnState* state = findState(socket)) {
        state->busy = true;
        acceptEncoding = state->acceptEncoding;
        connectionId = state->id;
    }
    // A client that half-closes after its request still gets the answer; a plain connection
    // holds once something arrives (see readDirectly).
    if (!DirectRead::isAttached(socket))
        ReadHold::hold(socket);
    JobHandoff& jobs = response.runOnServerPool ? serverPoolJobs_ : globalJobs_;
    jobs.submit(socket, connectionId, std::move(response.job), acceptEncoding, response.jobTurn);
}

void HttpServer::jobDone(QTcpSocket* socket, quint64 connectionId, HttpResponse result)
{
    ConnState* state = findState(socket);
    if (!state || state->id != connectionId)
        return; // the client has left
    state->busy = false;
    sendResponse(socket, std::move(result));
}

void HttpServer::sweepIdle()
{
    const qint64 now = nowMs();
    QList<QTcpSocket*> idle;
    for (const auto& entry : connections_) {
        const ConnState& state = *entry.second;
        if (state.busy || queuedBytes(entry.first) > 0)
            continue;
        if (state.lastActivityMs > 0 && now - state.lastActivityMs >= idleLimitMs_)
            idle << entry.first;
    }
    for (QTcpSocket* socket : idle) {
        logWarn(QStringLiteral("Idle HTTP connection closed"));
        closeConnection(socket);
    }
    returnMemoryAfterBurst();
}

// After a burst of connections or large bodies the allocator keeps the freed memory unless
// asked to give it back.
void HttpServer::returnMemoryAfterBurst()
{
    const size_t open = connections_.size();
    const qint64 bodyPeak = bodyBudget_.takePeak();
    const bool connectionsLeft = peakConnections_ >= open + kTrimAfterConnectionsLeft;
    const bool bodiesLeft = bodyPeak - bodyBudget_.used() >= kTrimAfterBodyBytesLeft;
    peakConnections_ = open;
    if (connectionsLeft || bodiesLeft)
        malloc_trim(0);
}
