#pragma once
#include "server/http/http_request.h"
#include "server/http/ssl_tcp_server.h"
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
    // Starts the listener (stopping a running one first), or with `enabled` false stops it.
    bool start();
    void stop();
    bool isRunning() const;
    QJsonObject statusJson() const;

    const HttpSiteConfig& config() const { return config_; }
    bool isHttps() const { return https_; }
    QString message() const { return message_; }
    int connectionCount() const { return connections_.connectionCount(); }
    void setIdleLimits(int sweepIntervalMs, qint64 idleLimitMs) { connections_.setIdleLimits(sweepIntervalMs, idleLimitMs); }

public slots:
    void onNewConnection();

private:
    void onSocketReadyRead(QTcpSocket* socket);
    HttpResponse answer(const HttpRequest& request) const;

    HttpSiteConfig config_;
    SslTcpServer listener_;
    StaticFileServer staticServer_;
    SingleRequestConnections connections_;
    bool https_ = false;
    QSslConfiguration tls_;
    bool running_ = false;
    QString message_;
};
