#pragma once
#include "server/http/ssl_tcp_server.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <functional>
#include <memory>

class QTcpSocket;

// The listener of one service, and the listeners it replaced. New settings at the same address
// and port keep the listener: connections accepted from then on take the new TLS settings, open
// ones keep what they started with. Another address or port opens a new listener; the old one
// stops accepting and stays until the connections it took have ended by themselves (within the
// idle and pace limits of its owner), so a reload never cuts a transfer in flight.
class ListenerSlot : public QObject {
    Q_OBJECT
public:
    using Prepare = std::function<void(SslTcpServer&)>;
    // `label` names the service in the log ("HTTP", "WebDAV"); `prepare` readies every new
    // listener (its signals, its gate) before it listens.
    ListenerSlot(const QString& label, Prepare prepare, QObject* parent = nullptr);
    ~ListenerSlot() override;

    enum class Outcome { Unchanged, Updated, Opened, Kept, Failed };
    // Serves `bind` ("0.0.0.0": every address) and `port` (0: any free one) with the TLS settings.
    // Unchanged and Updated: the listener there keeps running, Updated with new TLS settings.
    // Kept: the new place could not be bound (errorString says why) and the listener serves on
    // at its old place with the new TLS settings, so a bad move never leaves the service deaf.
    Outcome listen(const QString& bind, quint16 port, bool tls, const QSslConfiguration& configuration);
    // The listener stops accepting; its connections finish on it, and the log says how many.
    void retire();
    // Ends everything at once: every listener closes, every connection still in their hands
    // is aborted, and the replaced listeners go.
    void closeAll();
    // Disconnects the connections of every listener from `receiver`, for its destructor.
    void detach(QObject* receiver);

    SslTcpServer& current() { return *current_; }
    const SslTcpServer& current() const { return *current_; }
    bool isListening() const { return current_->isListening(); }
    QString errorString() const { return failure_.isEmpty() ? current_->errorString() : failure_; }
    void setLabel(const QString& label) { label_ = label; }
    // Replaced listeners whose connections have not all ended yet.
    int retiredCount() const { return int(retired_.size()); }

private:
    struct Retired {
        SslTcpServer* listener;
        QString where;
    };
    std::unique_ptr<SslTcpServer> freshListener();
    void retireAs(const QString& verb);
    void releaseFinished();
    QString where() const;
    bool listenAt(const QString& bind, const QHostAddress& address, quint16 port);

    QString label_;
    Prepare prepare_;
    std::unique_ptr<SslTcpServer> current_;
    QString bind_;
    QHostAddress address_;
    quint16 requestedPort_ = 0;
    quint16 servedPort_ = 0;
    QList<Retired> retired_;
    QString failure_; // why the last move failed
};

// "0.0.0.0" means every address, IPv4 and IPv6; any other text is one address.
QHostAddress listenHostAddress(const QString& bind);

// Whether a listener could be opened at `bind` and `port` now (a probe that closes at once).
bool canListenAt(const QString& bind, quint16 port);
