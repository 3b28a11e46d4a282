#pragma once
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>

#include <atomic>
#include <memory>

// Keeps a DuckDNS name pointing at the public IPv4 address and, with the "letsencrypt" TLS
// provider, obtains and renews a certificate for that name by ACME dns-01 (the TXT record is
// set through DuckDNS), with a temporary self-signed one while there is none. Timers live on
// the Qt thread; the network work runs as jobs on the global pool.
class DuckDnsService : public QObject {
    Q_OBJECT
public:
    explicit DuckDnsService(QObject* parent = nullptr);
    ~DuckDnsService() override;

    void start();
    // Stops the timers and cuts a running issuance's waits short.
    void stop();
    void reload();

    // On the Qt thread: starts a check on the pool and returns true at once (nothing new starts
    // while a certificate job runs). Elsewhere: runs the check.
    bool requestCertificate(bool force, QString* error = nullptr);
    // On the Qt thread: starts an update on the pool and returns true at once.
    bool updateNow(QString* message = nullptr);
    QJsonObject statusJson() const;

    bool checkCertificate(bool force, QString* error = nullptr);
    bool runDdnsUpdate(QString* error = nullptr);

    bool certificateJobRunning() const { return certJobRunning_->load(); }
    int ddnsIntervalMs() const { return ddnsTimer_.interval(); }
    int certIntervalMs() const { return certTimer_.interval(); }
    bool ddnsTimerActive() const { return ddnsTimer_.isActive(); }
    bool certTimerActive() const { return certTimer_.isActive(); }

signals:
    void certificateReady();
    void statusChanged();

private slots:
    void onDdnsTick();
    void onCertTick();

private:
    void applyIntervals();
    bool outsideOwnThread() const;
    void setDdnsMessage(const QString& text);
    void setCertMessage(const QString& text);
    void appendCertMessage(const QString& text);
    void installFallback(const QString& name, int days);
    bool issue(const QString& domain, const QString& token, QString* error);

    QTimer ddnsTimer_;
    QTimer certTimer_;
    QString lastDdnsMessage_;
    QString lastCertMessage_;
    QString lastPublicIp_;
    bool running_ = false;
    mutable QMutex mutex_;
    // Shared with the jobs, which may still be on the pool when a stop comes.
    std::shared_ptr<std::atomic_bool> stopRequested_;
    std::shared_ptr<std::atomic_bool> certJobRunning_;
};

using QueryItems = QList<QPair<QString, QString>>;

QString duckDnsToken();
QString certificateDomain();
bool isUsableHostName(const QString& text);
QString fetchPublicIp(QString* error = nullptr);
bool duckDnsSetIp(const QString& domain, const QString& token, const QString& address, QString* error = nullptr,
                  QString* body = nullptr);
bool duckDnsSetTxt(const QString& domain, const QString& token, const QString& value, QString* error = nullptr);
bool duckDnsClearTxt(const QString& domain, const QString& token, QString* error = nullptr);
bool duckDnsRequest(const QueryItems& query, QString* error = nullptr, QString* body = nullptr);
QString duckDnsDomainLabel(const QString& domain);
// The update endpoint's base ("https://www.duckdns.org"; KOVA_DUCKDNS_URL overrides it).
QString duckDnsBaseUrl();
QString publicIpEchoUrl();
