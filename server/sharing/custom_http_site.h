#pragma once
#include "server/http/http_request.h"
#include "server/http/listener_slot.h"
#include "server/http/static_file_server.h"
#include "server/sharing/http_site_config.h"
#include "server/sharing/single_request_connections.h"

#include <QJsonObject>
#include <QObject>
#include <QSslConfiguration>

class QTcpSocket;

// One user-defined static site: its own listener, one request per connection (at most
// 256 KiB), OPTIONS answered here and everything else by a static file server of its folder.
class CustomHttpSite : public QObject {
    Q_OBJECT
public:
    explicit CustomHttpSite(QObject* parent = nullptr);
    ~CustomHttpSite() override;

    // Takes the settings over; starts or stops nothing.
    void configure(const HttpSiteConfig& config, bool https, const QSslConfiguration& tls);
    // Starts the listener, or with `enabled` false stops it. A running listener at the same
    // address and port keeps running and gives new connections the new TLS settings; one
    // elsewhere stops accepting and its connections finish on it.
    bool start();
    void stop();
    bool isRunning() const;
    QJsonObject statusJson() const;

    const HttpSiteConfig& config() const { return config_; }
    bool isHttps() const { return https_; }
    QString message() const { return message_; }
    int connectionCount() const { return connections_.connectionCount(); }
    void setIdleLimits(int sweepIntervalMs, qint64 idleLimitMs) { connections_.setIdleLimits(sweepIntervalMs, idleLimitMs); }

private:
    // Takes the connections `listener` has accepted.
    void onNewConnection(SslTcpServer* listener);
    void onSocketReadyRead(QTcpSocket* socket);
    HttpResponse answer(const HttpRequest& request) const;

    HttpSiteConfig config_;
    StaticFileServer staticServer_;
    SingleRequestConnections connections_;
    bool https_ = false;
    QSslConfiguration tls_;
    bool running_ = false;
    QString message_;
    ListenerSlot listener_; // last: its sockets go first, while the rest is whole
};
