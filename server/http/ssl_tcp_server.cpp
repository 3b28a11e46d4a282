#include "server/http/ssl_tcp_server.h"

#include "common/logger.h"
#include "server/http/tls_context.h"
#include "server/http/tls_socket.h"


namespace {
// Test hook: a shorter handshake limit for the listeners a test does not reach directly.
int defaultHandshakeTimeoutMs()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("KOVA_TLS_HANDSHAKE_TIMEOUT_MS", &ok);
    return ok && ms > 0 ? ms : 15000;
}
} // namespace

SslTcpServer::SslTcpServer(QObject* parent) : QTcpServer(parent), handshakeTimeoutMs_(defaultHandshakeTimeoutMs()) {}

SslTcpServer::~SslTcpServer() = default;

void SslTcpServer::setTlsEnabled(bool enabled) { tlsEnabled_ = enabled; }

void SslTcpServer::setSslConfiguration(const QSslConfiguration& configuration)
{
    configuration_ = configuration;
    if (configuration.localCertificate().isNull()) {
        context_.reset();
        return;
    }
    QString error;
    // Connections under way keep the context they started with.
    context_ = TlsContext::forConfiguration(configuration, &error);
    if (!context_)
        logWarn(QStringLiteral("TLS configuration refused: %1").arg(error));
}

void SslTcpServer::incomingConnection(qintptr socketDescriptor)
{
    if (!tlsEnabled_) {
        if (gate_ && gate_(socketDescriptor))
            return;
        QTcpServer::incomingConnection(socketDescriptor);
        return;
    }
    auto* socket = new TlsSocket(this);
    if (!socket->attach(socketDescriptor, context_)) {
        logWarn(QStringLiteral("TLS setSocketDescriptor failed"));
        delete socket;
        return;
    }
    connect(socket, &TlsSocket::encrypted, this, [this, socket] {
        addPendingConnection(socket);
        emit newConnection();
    });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
        if (socket->isEncrypted())
            return; // the consumer owns it by now
        emit handshakeFailed(socket->errorString());
        socket->deleteLater();
    });
    // A handshake that does not finish in time ends in an abort, silently.
    connect(socket, &QAbstractSocket::disconnected, this, [socket] {
        if (!socket->isEncrypted())
            socket->deleteLater();
    });
    socket->startServerHandshake(handshakeTimeoutMs_);
}
