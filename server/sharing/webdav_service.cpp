#include "server/sharing/webdav_service.h"

#include "server/accounts/auth_service.h"
#include "common/caller_key.h"
#include "common/config.h"
#include "common/logger.h"
#include "common/paths.h"
#include "server/http/file_send_session.h"
#include "server/http/private_network.h"
#include "server/http/response_factories.h"
#include "server/sharing/dav_access.h"
#include "server/sharing/dav_listing.h"
#include "server/sharing/dav_path_mapping.h"
#include "server/sharing/dav_replies.h"
#include "server/sharing/served_listener.h"
#include "server/storage/resolved_path.h"
#include "server/storage/storage_write_gate.h"
#include "server/http/streamed_upload_file.h"

#include <algorithm>
#include <QFile>
#include <QPointer>
#include <QTcpSocket>
#include <QThreadPool>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace {
constexpr int kDefaultPort = 7005;
constexpr int kMaxConnections = 32;
constexpr qint64 kMaxRequestBytes = 67108864; // 64 MiB, head and body together
// The longest head, as on the main ports: whatever a head goes on to announce, no more of it is held.
constexpr qint64 kMaxHeadBytes = 65536;
constexpr qint64 kMaxBufferedBodies = 67108864; // bodies held in memory, all connections together
// The body of any method but PUT: the XML of a PROPFIND, PROPPATCH or LOCK, which clients keep
// to a few KiB. It is held in memory, so a larger one is refused from the head.
constexpr qint64 kMaxXmlBody = 262144;
// The places one client address may hold: a sync client with a dozen requests under way (as
// rclone has by default) fits, and the rest of the household keeps the other half.
constexpr int kPlacesPerAddress = kMaxConnections / 2;
// And one account, from wherever it connects: the rest of the household keeps the other half.
constexpr int kPlacesPerAccount = kMaxConnections / 2;
// However many accounts hold places, these stay for a caller who holds none.
constexpr int kPlacesKeptForNewcomers = kMaxConnections / 4;
// Listings made at once: more would only share the same disk and processors.
constexpr int kListingThreads = 2;
// What a connection reads ahead of its handler: a body going to disk while the disk lags
// must not gather in memory.
constexpr qint64 kSocketReadBuffer = 1048576;
const QString kPlainText = QStringLiteral("text/plain; charset=utf-8");
const QString kAllowedMethods = QStringLiteral("OPTIONS, PROPFIND, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE");

HttpResponse challenge() { return davChallenge(); }

HttpResponse throttled(qint64 retryAfterSeconds)
{
    HttpResponse response = davPlain(429, "Too Many Requests");
    response.headers.insert(QStringLiteral("Retry-After"), QString::number(retryAfterSeconds));
    return response;
}

HttpResponse forbidden() { return davPlain(403, "Forbidden"); }

bool isSlowMethod(const QString& method)
{
    return method == QLatin1String("DELETE") || method == QLatin1String("COPY") || method == QLatin1String("MOVE");
}

// A folder's listing takes a while to make for a large folder (seconds for 100,000 files): it is
// made on the listing pool, so the other listeners and WebDAV's own quick answers never wait on it.
bool isListing(const HttpRequest& request)
{
    return request.method == QLatin1String("PROPFIND")
           && request.header(QStringLiteral("depth"), QStringLiteral("1")).trimmed() != QLatin1String("0");
}

bool isWriteMethod(const QString& method)
{
    return method == QLatin1String("PUT") || method == QLatin1String("MKCOL") || isSlowMethod(method);
}
} // namespace

// Counts the pool jobs still running, so that the service outlives every one of them.
struct WebDavService::JobTracker {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;

    void begin()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++running;
    }
    void end()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (--running == 0)
            idle.notify_all();
    }
    void waitIdle()
    {
        std::unique_lock<std::mutex> lock(mutex);
        idle.wait(lock, [this] { return running == 0; });
    }
};

WebDavService::WebDavService(QObject* parent)
    : QObject(parent),
      connections_(kMaxConnections, kMaxRequestBytes, kMaxBufferedBodies),
      jobs_(std::make_shared<JobTracker>()),
      listings_(kListingThreads),
      listener_(QStringLiteral("WebDAV"), [this](SslTcpServer& listener) {
          connect(&listener, &QTcpServer::newConnection, this, [this, &listener] { onNewConnection(&listener); });
      })
{
    connections_.setMaxHeadBytes(kMaxHeadBytes);
    connections_.setAddressShare(kPlacesPerAddress);
    connections_.setAccountShare(kPlacesPerAccount);
    connections_.setPlacesKeptForNewcomers(kPlacesKeptForNewcomers);
    connections_.setReader([this](QTcpSocket* socket) { onSocketReadyRead(socket); });
    connections_.setHeadCheck([this](QTcpSocket* socket, const HttpRequest& head, qint64 length, HttpResponse* refusal,
                                     int* bodyFd, QString* bodyPath) {
        return checkHead(socket, head, length, refusal, bodyFd, bodyPath);
    });
}

WebDavService::~WebDavService()
{
    stop();
    listings_.abandonAll();
    jobs_->waitIdle();
    listener_.detach(this);
}

void WebDavService::configure(bool enabled, int port, bool https, const QString& bindAddress,
                              const QSslConfiguration& tls)
{
    enabled_ = enabled;
    port_ = quint16(port <= 0 || port > 65535 ? kDefaultPort : port);
    https_ = https;
    if (!bindAddress.isEmpty())
        bindAddress_ = bindAddress;
    tls_ = tls;
}

void WebDavService::setFileContext(FileService* files, FileIndex* index)
{
    files_ = files;
    fileIndex_ = index;
}

void WebDavService::setShares(const ShareList& shares)
{
    QMutexLocker lock(&shareMutex_);
    shares_.clear();
    for (const ShareConfig& share : shares) {
        if (!share.name.isEmpty() && servesWebDav(share))
            shares_.append(share);
    }
}

ShareList WebDavService::sharesCopy() const
{
    QMutexLocker lock(&shareMutex_);
    return shares_;
}

QString WebDavService::listeningMessage() const
{
    return QStringLiteral("listening %1://%2:%3/dav (%4 shares)")
        .arg(https_ ? QStringLiteral("https") : QStringLiteral("http"), bindAddress_)
        .arg(port_)
        .arg(sharesCopy().size());
}

bool WebDavService::start()
{
    if (!enabled_) {
        stop();
        running_ = false;
        message_ = kServedDisabled;
        return true;
    }
    if (https_ && tls_.localCertificate().isNull()) {
        listener_.retire();
        running_ = false;
        message_ = QStringLiteral("https_requested_but_cert_missing");
        logError(QStringLiteral("WebDAV HTTPS enabled but certificate is not loaded"));
        return false;
    }
    const ListenerSlot::Outcome outcome =
        listenServed(listener_, bindAddress_, port_, https_, tls_, QStringLiteral("WebDAV"), &running_, &message_);
    if (outcome == ListenerSlot::Outcome::Failed)
        return false;
    port_ = listener_.current().serverPort();
    running_ = true;
    message_ = listeningMessage();
    if (outcome == ListenerSlot::Outcome::Opened)
        logInfo(QStringLiteral("WebDAV listening on %1://%2:%3/dav (%4 shares)")
                    .arg(https_ ? QStringLiteral("https") : QStringLiteral("http"), bindAddress_)
                    .arg(port_)
                    .arg(sharesCopy().size()));
    return true;
}

void WebDavService::stop()
{
    stopServed(listener_, connections_, &running_, &message_);
}

void WebDavService::updateListeningMessage()
{
    if (enabled_ && running_)
        message_ = listeningMessage();
}

bool WebDavService::isRunning() const { return running_ && listener_.isListening(); }

QJsonObject WebDavService::statusJson() const
{
    const bool listening = listener_.isListening();
    return QJsonObject{
        {QStringLiteral("name"), QStringLiteral("WebDAV")},
        {QStringLiteral("enabled"), enabled_},
        {QStringLiteral("running"), running_ && listening},
        {QStringLiteral("port"), int(port_)},
        {QStringLiteral("https"), https_ && listening},
        {QStringLiteral("forceHttps"),
         Config::webdavSection(Config::current()).value(QStringLiteral("forceHttps")).toBool(true)},
        {QStringLiteral("pathPrefix"), QStringLiteral("/dav")},
        {QStringLiteral("shareCount"), sharesCopy().size()},
        {QStringLiteral("message"), message_},
    };
}

void WebDavService::onNewConnection(SslTcpServer* listener)
{
    const QPointer<SslTcpServer> from(listener);
    while (QTcpSocket* socket = connections_.takeNext(*listener, [this, from] {
               if (from)
                   onNewConnection(from);
           })) {
        socket->setReadBufferSize(kSocketReadBuffer);
        connect(socket, &QIODevice::readyRead, this, [this, socket] { onSocketReadyRead(socket); });
        connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
            listings_.abandon(socket);
            busy_.remove(socket);
            connections_.remove(socket);
            socket->deleteLater();
        });
        // A request already waiting (sent with the TLS handshake, or before a plain connection
        // was taken) is read now, before newer connections at a full listener crowd it out.
        onSocketReadyRead(socket);
    }
}

void WebDavService::onSocketReadyRead(QTcpSocket* socket)
{
    if (busy_.contains(socket))
        return;
    HttpRequest request;
    if (connections_.read(socket, &request) != SingleRequestConnections::ReadResult::Complete)
        return;
    // Asked again now that the whole request is in, though its head passed: an account disabled,
    // deleted or given another password while the body came places nothing.
    DavIdentity identity;
    HttpResponse denied;
    if (!authenticate(request, &identity, &denied)) {
        discardRequestBody(request);
        sendAndClose(socket, denied);
        return;
    }
    if (isListing(request)) {
        startListing(socket, request, identity);
        return;
    }
    if (isSlowMethod(request.method)) {
        startSlowMethod(socket, request, identity);
        return;
    }
    sendAndClose(socket, handleAs(request, identity), request.method == QLatin1String("HEAD"));
}

bool WebDavService::checkHead(QTcpSocket* socket, const HttpRequest& head, qint64 contentLength,
                              HttpResponse* refusal, int* bodyFd, QString* bodyPath)
{
    if (contentLength > kMaxXmlBody && head.method != QLatin1String("PUT")) {
        *refusal = jsonError(413, QStringLiteral("request_too_large"));
        return false;
    }
    DavIdentity identity;
    if (!authenticate(head, &identity, refusal))
        return false;
    DavTarget target;
    int level = DavNoAccess;
    if (!admit(head, identity, &target, &level, refusal))
        return false;
    if (!connections_.nameCaller(socket, identity.guest ? QString() : identity.username)) {
        *refusal = tooManyConnectionsResponse();
        return false;
    }
    if (contentLength > 0 && head.method == QLatin1String("PUT")) {
        // No body is written into a root being copied away; one begun before is judged at its end.
        std::optional<StorageWriteGate::Pass> pass;
        if (writeGate_ && !pass.emplace(*writeGate_).open()) {
            *refusal = davStorageRootChanged();
            return false;
        }
        if (!preparePut(head, target, level, refusal, bodyFd, bodyPath))
            return false;
    }
    return true;
}

void WebDavService::sendAndClose(QTcpSocket* socket, const HttpResponse& response, bool headRequest)
{
    connections_.sendAndClose(socket, response, headRequest);
}

void WebDavService::startSlowMethod(QTcpSocket* socket, const HttpRequest& request, const DavIdentity& identity)
{
    busy_.insert(socket);
    disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    QPointer<QTcpSocket> weak(socket);
    std::shared_ptr<JobTracker> jobs = jobs_;
    jobs->begin();
    QThreadPool::globalInstance()->start([this, weak, request, identity, jobs] {
        const HttpResponse response = handleAs(request, identity);
        QMetaObject::invokeMethod(this, [this, weak, response] {
            if (weak)
                finishSlowMethod(weak, response);
        }, Qt::QueuedConnection);
        jobs->end();
    });
}

// A guest is known by its client address (its /64 for IPv6), an account by its name. Guests from
// outside the household's own network take their turns together, as one.
void WebDavService::startListing(QTcpSocket* socket, const HttpRequest& request, const DavIdentity& identity)
{
    busy_.insert(socket);
    disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    QPointer<QTcpSocket> weak(socket);
    const QString caller = identity.guest ? QStringLiteral("address ") + callerKey(request.clientAddress)
                                          : QStringLiteral("account ") + identity.username;
    const bool stranger = identity.guest && !isPrivateNetworkAddress(plainClientAddress(request.clientAddress));
    const QString group = stranger ? QStringLiteral("strangers") : caller;
    listings_.submit(socket, group, caller, [this, weak, request, identity](const std::atomic<bool>& abandoned) {
        const HttpResponse response = handleAs(request, identity, &abandoned);
        if (abandoned)
            return;
        // The folder is read; its entries' facts are read on the pool as the reader takes them.
        if (const auto listing = std::dynamic_pointer_cast<DavFolderListing>(response.chunks)) {
            listing->setMaker([this](std::function<QByteArray()> make, ChunkedBody::Ready ready) {
                listings_.makeChunk(std::move(make), std::move(ready));
            });
        }
        QMetaObject::invokeMethod(this, [this, weak, response] {
            if (weak)
                finishSlowMethod(weak, response);
        }, Qt::QueuedConnection);
    });
}

void WebDavService::finishSlowMethod(QTcpSocket* socket, const HttpResponse& response)
{
    busy_.remove(socket);
    if (socket->state() == QAbstractSocket::UnconnectedState)
        return;
    sendAndClose(socket, response);
}

bool WebDavService::authenticate(const HttpRequest& request, DavIdentity* identity, HttpResponse* response) const
{
    const QString value = request.header(QStringLiteral("authorization"));
    if (!value.startsWith(QLatin1String("Basic "), Qt::CaseInsensitive)) {
        *identity = DavIdentity::guestIdentity();
        return true;
    }
    const QByteArray decoded = QByteArray::fromBase64(value.mid(6).trimmed().toLatin1());
    const int colon = decoded.indexOf(':');
    if (colon >= 0 && accounts_) {
        const QString name = QString::fromUtf8(decoded.left(colon));
        const QString password = QString::fromUtf8(decoded.mid(colon + 1));
        // The login throttle of the API counts these attempts too, in the same table.
        qint64 retryAfter = 0;
        const AuthService::SignIn checked = accounts_->checkSignIn(
            name, password, callerKey(request.clientAddress), QStringLiteral("WebDAV"), &retryAfter);
        if (checked == AuthService::SignIn::Throttled) {
            if (response)
                *response = throttled(retryAfter);
            return false;
        }
        if (checked == AuthService::SignIn::Accepted) {
            const UserRecord user = accounts_->findUser(name);
            if (!user.username.isEmpty() && user.enabled) {
                *identity = DavIdentity{user.username, user.group, false};
                return true;
            }
        }
    }
    if (response)
        *response = challenge();
    return false;
}

bool WebDavService::resolvePath(const QString& path, const DavIdentity& identity, DavTarget* target,
                                QString* error) const
{
    return mapDavPath(path, sharesCopy(), identity, storageRoot(), target, error);
}

int WebDavService::accessLevel(const ShareConfig& share, const DavIdentity& identity) const
{
    return davAccessLevel(share, identity);
}

HttpResponse WebDavService::handleOptions()
{
    HttpResponse response = textResponse(200, QString(), kPlainText);
    response.headers.insert(QStringLiteral("Allow"), kAllowedMethods);
    response.headers.insert(QStringLiteral("DAV"), QStringLiteral("1"));
    response.headers.insert(QStringLiteral("MS-Author-Via"), QStringLiteral("DAV"));
    return response;
}

HttpResponse WebDavService::handleRequest(const HttpRequest& request) const
{
    DavIdentity identity;
    HttpResponse denied;
    if (!authenticate(request, &identity, &denied))
        return denied;
    return handleAs(request, identity);
}

bool WebDavService::admit(const HttpRequest& request, const DavIdentity& identity, DavTarget* target, int* level,
                          HttpResponse* refusal) const
{
    QString error;
    if (!resolvePath(request.path, identity, target, &error)) {
        if (error == QLatin1String("forbidden"))
            *refusal = identity.guest ? challenge() : forbidden();
        else if (error == QLatin1String("storage_missing"))
            *refusal = textResponse(503, QStringLiteral("Storage missing: its disk is not mounted"), kPlainText);
        else if (error == QLatin1String("unwritable_name"))
            *refusal = textResponse(400, QStringLiteral("A new name may hold no control character or noncharacter"), kPlainText);
        else
            *refusal = textResponse(404, QStringLiteral("Not Found"), kPlainText);
        return false;
    }
    *level = DavNoAccess;
    if (target->isDavRoot) {
        if (identity.guest) {
            const ShareList shares = sharesCopy();
            const bool open = std::any_of(shares.begin(), shares.end(), [](const ShareConfig& s) { return s.allowGuest; });
            if (!open) {
                *refusal = challenge();
                return false;
            }
        }
        *level = DavRead;
    } else {
        *level = accessLevel(target->share, identity);
        if (*level == DavNoAccess) {
            *refusal = identity.guest ? challenge() : forbidden();
            return false;
        }
    }
    // A client sends credentials only when challenged: the guest's write where it may only
    // read must ask for them, or nobody could ever write to a share that admits the guest.
    if (identity.guest && !target->isDavRoot && *level < DavReadWrite && isWriteMethod(request.method.toUpper())) {
        *refusal = challenge();
        return false;
    }
    return true;
}

HttpResponse WebDavService::handleAs(const HttpRequest& request, const DavIdentity& identity,
                                     const std::atomic<bool>* abandoned) const
{
    std::optional<StorageWriteGate::Pass> pass;
    if (writeGate_ && isWriteMethod(request.method.toUpper()) && !pass.emplace(*writeGate_).open()) {
        discardRequestBody(request);
        return davStorageRootChanged();
    }
    DavTarget target;
    int level = DavNoAccess;
    HttpResponse refusal;
    if (!admit(request, identity, &target, &level, &refusal)) {
        discardRequestBody(request);
        return refusal;
    }
    const QString method = request.method.toUpper();
    HttpResponse answer = dispatch(method, request, target, level, identity, abandoned);
    // Every write that went through is told to the search index, whatever its method.
    if (isWriteMethod(method) && answer.status >= 200 && answer.status < 300)
        noteChanged(target.localPath);
    return answer;
}

HttpResponse WebDavService::dispatch(const QString& method, const HttpRequest& request, const DavTarget& target,
                                     int level, const DavIdentity& identity, const std::atomic<bool>* abandoned) const
{
    if (method == QLatin1String("OPTIONS"))
        return handleOptions();
    if (method == QLatin1String("PROPFIND"))
        return handlePropfind(request, target, identity, abandoned);
    if (method == QLatin1String("GET") || method == QLatin1String("HEAD"))
        return handleGet(request, target);
    if (method == QLatin1String("PUT"))
        return handlePut(request, target, level);
    if (method == QLatin1String("MKCOL"))
        return handleMkcol(request, target, level);
    if (method == QLatin1String("DELETE"))
        return handleDelete(request, target, level, identity);
    if (method == QLatin1String("COPY") || method == QLatin1String("MOVE"))
        return handleCopyMove(request, target, level, identity, method == QLatin1String("MOVE"));
    // A method without a handler finds nothing to refuse on a missing path.
    if (!target.isDavRoot && !entryExists(target.localPath))
        return textResponse(404, QStringLiteral("Not Found"), kPlainText);
    HttpResponse refused = textResponse(405, QStringLiteral("Method Not Allowed"), kPlainText);
    refused.headers.insert(QStringLiteral("Allow"), kAllowedMethods);
    return refused;
}
