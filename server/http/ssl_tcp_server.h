#pragma once
#include <QSslConfiguration>
#include <QSslError>
#include <QTcpServer>

#include <functional>

class QSslSocket;

// TCP listener that, with TLS on, hands out a connection only once its handshake succeeded.
// Handshakes that fail, raise TLS errors or stall are dropped before any consumer sees them.
class SslTcpServer : public QTcpServer {
    Q_OBJECT
public:
    explicit SslTcpServer(QObject* parent = nullptr);

    // Both apply to connections accepted from then on.
    void setTlsEnabled(bool enabled);
    void setSslConfiguration(const QSslConfiguration& configuration);

    bool isTlsEnabled() const { return tlsEnabled_; }
    QSslConfiguration sslConfiguration() const { return configuration_; }

    // How long a handshake may take before the connection is dropped (15 s unless a test shortens it).
    void setHandshakeTimeoutMs(int ms) { handshakeTimeoutMs_ = ms; }
    int handshakeTimeoutMs() const { return handshakeTimeoutMs_; }

    // Consulted for every plain connection before any socket object is made for it; true means
    // the gate answered and closed the descriptor itself. Lets a full server refuse cheaply.
    using DescriptorGate = std::function<bool(qintptr socketDescriptor)>;
    void setDescriptorGate(DescriptorGate gate) { gate_ = std::move(gate); }

signals:
    void handshakeFailed(QString errorString);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void onTlsErrors(QSslSocket* socket, const QList<QSslError>& errors);

    bool tlsEnabled_ = false;
    QSslConfiguration configuration_;
    int handshakeTimeoutMs_ = 15000;
    DescriptorGate gate_;
};
