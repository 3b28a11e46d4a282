#include "server/sharing/custom_http_site.h"

#include "common/logger.h"
#include "server/sharing/served_listener.h"
#include "server/storage/opened_file.h"
#include "server/storage/positional_io.h"

#include <QFile>
#include <QPointer>
#include <QTcpSocket>

namespace {
constexpr int kMaxConnections = 256;
// As on WebDAV: one client address holds at most half the places.
constexpr int kPlacesPerAddress = kMaxConnections / 2;
constexpr qint64 kMaxRequestBytes = 262144; // 256 KiB
// The longest head, as on every other port: whatever a head goes on to announce, no more of it is held.
constexpr qint64 kMaxHeadBytes = 65536;
constexpr qint64 kMaxBufferedBodies = 16777216; // bodies held in memory, all connections together
constexpr int kSocketReceiveBuffer = 4194304;
constexpr int kSocketSendBuffer = 1048576;
constexpr qint64 kInlineFileBytes = 65536;

// Small files go out with the head in one write: a site's pages are mostly small, and each
// connection carries one of them.
void inlineSmallFile(HttpResponse& response)
{
    if (response.filePath.isEmpty() || response.fileLength < 0 || response.fileLength > kInlineFileBytes)
        return;
    // From the file the answer was made from, never a later open of the path.
    if (!response.openedFile || !response.openedFile->isOpen())
        return;
    QByteArray bytes(int(response.fileLength), Qt::Uninitialized);
    if (readAllAt(response.openedFile->descriptor(), bytes.data(), response.fileLength, response.fileOffset)
        != response.fileLength)
        return; // the file shrank under us: the sender reports it as it would have
    response.body = bytes;
    response.filePath.clear();
    response.openedFile.reset();
}
} // namespace

CustomHttpSite::CustomHttpSite(QObject* parent)
    : QObject(parent),
      connections_(kMaxConnections, kMaxRequestBytes, kMaxBufferedBodies),
      listener_(QStringLiteral("HTTP site"), [this](SslTcpServer& listener) {
          connect(&listener, &QTcpServer::newConnection, this, [this, &listener] { onNewConnection(&listener); });
      })
{
    staticServer_.listDirectories = false;
    staticServer_.appRoutes = false;
    connections_.setReader([this](QTcpSocket* socket) { onSocketReadyRead(socket); });
    connections_.setAddressShare(kPlacesPerAddress);
    connections_.setMaxHeadBytes(kMaxHeadBytes);
    // A site's visitors have no account: at the limit the place held longest by the address
    // holding most gives way, however well its reader keeps pace.
    connections_.setHeadCheck([this](QTcpSocket* socket, const HttpRequest&, qint64, HttpResponse*, int*, QString*) {
        return connections_.nameCaller(socket, QString());
    });
}

CustomHttpSite::~CustomHttpSite()
{
    stop();
    listener_.detach(this);
}

void CustomHttpSite::configure(const HttpSiteConfig& config, bool https, const QSslConfiguration& tls)
{
    config_ = config;
    listener_.setLabel(QStringLiteral("HTTP site %1").arg(config.id));
    https_ = https;
    tls_ = tls;
    staticServer_.root = config.rootAbs.isEmpty() ? config.root : config.rootAbs;
    staticServer_.indexFile = config.index.isEmpty() ? QStringLiteral("index.html") : config.index;
    staticServer_.listDirectories = config.listDirectories;
    staticServer_.appRoutes = false;
}

bool CustomHttpSite::start()
{
    if (!config_.enabled) {
        stop();
        running_ = false;
        message_ = kServedDisabled;
        return true;
    }
    if (https_ && tls_.localCertificate().isNull()) {
        listener_.retire();
        running_ = false;
        message_ = QStringLiteral("https_requested_but_cert_missing");
        logError(QStringLiteral("HTTP site %1: HTTPS requested but certificate is missing").arg(config_.id));
        return false;
    }
    const QString bind = config_.bindAddress.isEmpty() ? QStringLiteral("0.0.0.0") : config_.bindAddress;
    const QString scheme = https_ ? QStringLiteral("https") : QStringLiteral("http");
    const ListenerSlot::Outcome outcome = listenServed(listener_, bind, config_.port, https_, tls_,
                                                       QStringLiteral("HTTP site %1").arg(config_.id), &running_, &message_);
    if (outcome == ListenerSlot::Outcome::Failed)
        return false;
    config_.port = listener_.current().serverPort();
    running_ = true;
    message_ = QStringLiteral("listening %1://%2:%3 → %4").arg(scheme, bind).arg(config_.port).arg(config_.rootAbs);
    if (outcome == ListenerSlot::Outcome::Opened)
        logInfo(QStringLiteral("HTTP site %1 listening on %2://%3:%4 (%5)")
                    .arg(config_.id, scheme, bind)
                    .arg(config_.port)
                    .arg(config_.rootAbs));
    return true;
}

void CustomHttpSite::stop()
{
    stopServed(listener_, connections_, &running_, &message_);
}

bool CustomHttpSite::isRunning() const { return running_ && listener_.isListening(); }

QJsonObject CustomHttpSite::statusJson() const
{
    return QJsonObject{{QStringLiteral("id"), config_.id},
                       {QStringLiteral("name"), config_.name.isEmpty() ? config_.id : config_.name},
                       {QStringLiteral("enabled"), config_.enabled},
                       {QStringLiteral("running"), isRunning()},
                       {QStringLiteral("port"), int(config_.port)},
                       {QStringLiteral("tls"), config_.tls},
                       {QStringLiteral("https"), https_ && running_ && listener_.isListening()},
                       {QStringLiteral("root"), config_.root},
                       {QStringLiteral("rootAbs"), config_.rootAbs},
                       {QStringLiteral("index"), config_.index},
                       {QStringLiteral("listDirectories"), config_.listDirectories},
                       {QStringLiteral("message"), message_}};
}

void CustomHttpSite::onNewConnection(SslTcpServer* listener)
{
    const QPointer<SslTcpServer> from(listener);
    while (QTcpSocket* socket = connections_.takeNext(*listener, [this, from] {
               if (from)
                   onNewConnection(from);
           })) {
        socket->setReadBufferSize(0);
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kSocketReceiveBuffer);
        socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kSocketSendBuffer);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QIODevice::readyRead, this, [this, socket] { onSocketReadyRead(socket); });
        connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
            connections_.remove(socket);
            socket->deleteLater();
        });
        // A request already waiting (sent with the TLS handshake, or before a plain connection
        // was taken) is read now, before newer connections at a full listener crowd it out.
        onSocketReadyRead(socket);
    }
}

void CustomHttpSite::onSocketReadyRead(QTcpSocket* socket)
{
    HttpRequest request;
    if (connections_.read(socket, &request) != SingleRequestConnections::ReadResult::Complete)
        return;
    connections_.sendAndClose(socket, answer(request), request.method == QLatin1String("HEAD"));
}

HttpResponse CustomHttpSite::answer(const HttpRequest& request) const
{
    if (request.method == QLatin1String("OPTIONS")) {
        HttpResponse response;
        response.status = 204;
        return response;
    }
    HttpResponse response = staticServer_.handle(request);
    inlineSmallFile(response);
    return response;
}
