#pragma once
#include "server/http/address_limits.h"
#include "server/http/tls_socket.h"

#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class QSocketNotifier;
class QTcpSocket;
class TlsContext;

// TCP listener that, with TLS on, hands out a connection only once its handshake succeeded.
// Handshakes that fail or stall are dropped before any consumer sees them. The TLS sockets it
// hands out are TlsSocket objects; all connections share one TLS context per certificate.
// It accepts by itself, a bounded number of connections per turn of the event loop, so that a
// flood of newcomers never keeps the loop from its timers and deferred deletions (those refused
// at the door, a close each, bounded apart so that they never fill the kernel's queue); and it
// holds each client address to `AddressLimits` before any socket or handshake is made.
class SslTcpServer : public QTcpServer {
    Q_OBJECT
public:
    explicit SslTcpServer(QObject* parent = nullptr);
    ~SslTcpServer() override;

    // These hide QTcpServer's own: call them on an SslTcpServer.
    bool listen(const QHostAddress& address = QHostAddress::Any, quint16 port = 0);
    void close();
    // Shuts the door only: connections the kernel completed already are taken in first, and
    // those still in their handshake or waiting to be taken keep going.
    void stopAccepting();

    bool hasPendingConnections() const override;
    QTcpSocket* nextPendingConnection() override;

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
    void acceptSome();
    // Takes in an accepted connection (hands it out, or starts its handshake); false when it was
    // refused at the door and closed.
    bool takeIn(qintptr socketDescriptor);
    void handOut(QTcpSocket* socket);
    void noteRefusal(qintptr descriptor, const char* why);
    void noteDescriptorRefusal(const QString& cause);
    // Handshakes under way (forgetting those that ended).
    int handshakeCount();
    // Ends a stalled handshake to make room for a newcomer from `key` (of the household's own
    // networks with `household`); false when none gives way.
    bool dropHandshakeFor(const std::string& key, bool household);
    // Whether a handshake from `key` (an address the limits count) may start now, making room
    // when one gives way.
    bool roomForHandshakeOf(const std::string& key, bool household);
    bool dropFromAddressHoldingMost(const std::string& key, bool household);
    struct Handshake;
    static bool stalled(const Handshake& handshake, qint64 now);
    // Remembers that a handshake from `key` stalled, for a while.
    void noteStall(const std::string& key, qint64 now);
    bool stalledLately(const std::string& key, qint64 now) const;

    bool tlsEnabled_ = false;
    QSslConfiguration configuration_;
    std::shared_ptr<TlsContext> context_; // made from `configuration_`; null without a certificate
    int handshakeTimeoutMs_ = 15000;
    DescriptorGate gate_;
    AddressLimits limits_;
    QSocketNotifier* acceptable_ = nullptr;
    QList<QPointer<QTcpSocket>> ready_;
    qint64 lastRefusalLogMs_ = 0;
    qint64 lastDescriptorLogMs_ = 0;
    struct Handshake {
        QPointer<TlsSocket> socket;
        std::string key; // its client address, as the limits know it
        bool household = false; // its client is of the household's own networks
    };
    std::vector<Handshake> handshakes_; // oldest first
    std::unordered_map<std::string, qint64> stalls_; // addresses whose handshake stalled, and when
    qint64 lastStallPruneMs_ = 0;
};
