#include "server/http/ssl_tcp_server.h"

#include "common/logger.h"

#include <QSslSocket>
#include <QStringList>
#include <QTimer>

namespace {
// Whatever configuration a caller hands over, a connection never speaks less than TLS 1.2.
QSslConfiguration withProtocolFloor(QSslConfiguration configuration)
{
    switch (configuration.protocol()) {
    case QSsl::TlsV1_2:
    case QSsl::TlsV1_2OrLater:
    case QSsl::TlsV1_3:
    case QSsl::TlsV1_3OrLater:
        break;
    default:
        configuration.setProtocol(QSsl::TlsV1_2OrLater);
    }
    return configuration;
}
} // namespace

SslTcpServer::SslTcpServer(QObject* parent) : QTcpServer(parent) {}

void SslTcpServer::setTlsEnabled(bool enabled) { tlsEnabled_ = enabled; }

void SslTcpServer::setSslConfiguration(const QSslConfiguration& configuration) { configuration_ = configuration; }

void SslTcpServer::incomingConnection(qintptr socketDescriptor)
{
    if (!tlsEnabled_) {
        if (gate_ && gate_(socketDescriptor))
            return;
        QTcpServer::incomingConnection(socketDescriptor);
        return;
    }
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        logWarn(QStringLiteral("TLS setSocketDescriptor failed"));
        delete socket;
        return;
    }
    socket->setSslConfiguration(withProtocolFloor(configuration_));
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);

    connect(socket, &QSslSocket::encrypted, this, [this, socket] {
        addPendingConnection(socket);
        emit newConnection();
    });
    connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
            [this, socket](const QList<QSslError>& errors) { onTlsErrors(socket, errors); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
        if (socket->isEncrypted())
            return; // the consumer owns it by now
        emit handshakeFailed(socket->errorString());
        socket->deleteLater();
    });

    socket->startServerEncryption();

    QTimer::singleShot(handshakeTimeoutMs_, socket, [socket] {
        if (!socket->isEncrypted()) {
            socket->abort();
            socket->deleteLater();
        }
    });
}

void SslTcpServer::onTlsErrors(QSslSocket* socket, const QList<QSslError>& errors)
{
    QStringList texts;
    for (const QSslError& error : errors)
        texts << error.errorString();
    logWarn(QStringLiteral("TLS sslErrors: %1").arg(texts.join(QStringLiteral("; "))));
    socket->abort();
    socket->deleteLater();
}
