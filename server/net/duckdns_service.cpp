/*
 * Runs two periodic jobs for one DuckDNS name: refreshing its address and keeping a Let's Encrypt
 * certificate for it. The free functions read name and token from the configuration and make the
 * HTTP requests; the service decides when to call them. Work asked for on the service's own thread
 * goes to the global pool, while a call from another thread runs in place. Both jobs leave their
 * outcome in message strings under one mutex, which statusJson reads, and certJobRunning_ lets one
 * certificate check through at a time.
 */
#include "server/net/duckdns_service.h"

#include "common/config.h"
#include "common/logger.h"
#include "common/paths.h"
#include "server/net/acme_client.h"
#include "server/net/cert_manager.h"
#include "server/net/qt_http_exchange.h"

#include <QFile>
#include <QHostAddress>
#include <QMutexLocker>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrlQuery>

#include <climits>

namespace {
constexpr int kFirstUpdateMs = 2000;
constexpr int kFirstCertCheckMs = 5000;
constexpr qint64 kMinuteMs = 60000;
constexpr qint64 kHourMs = 3600000;
constexpr int kDuckDnsTimeoutMs = 20000;
constexpr int kIpEchoTimeoutMs = 15000;
constexpr int kFallbackDays = 3650;
constexpr int kFailedIssueFallbackDays = 90;
const char kDuckDnsUrl[] = "https://www.duckdns.org";
const char kDuckDnsZone[] = ".duckdns.org";
const char kIpEchoUrl[] = "https://api.ipify.org";
const char kUserAgent[] = "LUMO-Server/0.1";
const char kMissingForUpdate[] = "missing domain or token (set duckdns.token or data/duckdns.token)";
const char kIssuing[] = "issuing…";
// Opens with a separator because installFallback appends it to the reason already in
// lastCertMessage_.
const char kFallbackNote[] = "; temporary self-signed installed";

// The duckdns section as stored (no defaults filled); the tls section through its accessor.
QJsonObject duckdnsRaw() { return Config::current().value(QStringLiteral("duckdns")).toObject(); }
QJsonObject tlsSettings() { return Config::tlsSection(Config::current()); }
bool updatesEnabled() { return duckdnsRaw().value(QStringLiteral("enabled")).toBool(true); }
bool letsEncryptProvider() { return tlsSettings().value(QStringLiteral("provider")).toString() == QLatin1String("letsencrypt"); }

// Timers take a signed 32-bit count; larger periods run at that limit.
int timerInterval(qint64 ms) { return int(qMin<qint64>(ms, INT_MAX)); }

QString hostLabel(const QJsonObject& section, const char* key)
{
    return section.value(QLatin1String(key)).toString().trimmed().toLower();
}
} // namespace

QString duckDnsBaseUrl()
{
    const QString configured = qEnvironmentVariable("KOVA_DUCKDNS_URL").trimmed();
    return configured.isEmpty() ? QLatin1String(kDuckDnsUrl) : configured;
}

QString publicIpEchoUrl()
{
    const QString configured = qEnvironmentVariable("KOVA_IPECHO_URL").trimmed();
    return configured.isEmpty() ? QLatin1String(kIpEchoUrl) : configured;
}

// Accepts localhost, any IP literal except the wildcard and broadcast addresses, and otherwise a
// text containing a dot. So home.duckdns.org passes and the bare word home does not. Nothing is
// looked up, so an accepted name need not resolve.
bool isUsableHostName(const QString& text)
{
    if (text.isEmpty())
        return false;
    if (text.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(text);
    if (!address.isNull())
        return address != QHostAddress(QHostAddress::Any) && address != QHostAddress(QHostAddress::AnyIPv6)
               && address != QHostAddress(QHostAddress::AnyIPv4) && address != QHostAddress(QHostAddress::Broadcast);
    return text.contains(QLatin1Char('.'));
}

// The DuckDNS domain wins over tls.commonName. It must be stored in full: home alone has no dot,
// so the common name is tried instead. An empty result means neither is usable, and both jobs
// treat that as missing configuration.
QString certificateDomain()
{
    const QString domain = hostLabel(duckdnsRaw(), "domain");
    if (isUsableHostName(domain))
        return domain;
    const QString commonName = hostLabel(tlsSettings(), "commonName");
    return isUsableHostName(commonName) ? commonName : QString();
}

// The configured token wins over the file. An unreadable file counts as no token, and both places
// are read on each call, so a new token takes effect at the next job.
QString duckDnsToken()
{
    const QString configured = duckdnsRaw().value(QStringLiteral("token")).toString().trimmed();
    if (!configured.isEmpty())
        return configured;
    QFile file(dataDir() + QStringLiteral("/duckdns.token"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

// Home.duckdns.org is lower-cased, loses the 12 characters of the zone from its 16 and leaves
// home. A name outside the zone comes back whole, and the zone with nothing before it gives an
// empty label, which duckDnsCall refuses.
QString duckDnsDomainLabel(const QString& domain)
{
    const QString text = domain.trimmed().toLower();
    return text.endsWith(QLatin1String(kDuckDnsZone)) ? text.left(text.size() - int(qstrlen(kDuckDnsZone))) : text;
}

// Succeeds only if the trimmed answer starts with OK, so the further lines of a verbose answer do
// no harm. The three error prefixes tell a missing answer, a failed transfer and a refusal apart;
// both output pointers may be null.
bool duckDnsRequest(const QueryItems& query, QString* error, QString* body)
{
    QUrl url(duckDnsBaseUrl() + QStringLiteral("/update"));
    QUrlQuery items;
    items.setQueryItems(query);
    url.setQuery(items);
    const QtHttpReply reply =
        qtHttpExchange("GET", url, QByteArray(), {{QByteArrayLiteral("User-Agent"), QByteArray(kUserAgent)}}, kDuckDnsTimeoutMs);
    auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (!reply.finished)
        return fail(QStringLiteral("duckdns_timeout"));
    const QByteArray trimmed = reply.body.trimmed();
    // Filled before the outcome is judged, so a caller also gets the text of a refused update; a
    // time-out leaves it untouched.
    if (body)
        *body = QString::fromUtf8(trimmed);
    if (reply.networkError)
        return fail(QStringLiteral("duckdns_http: %1").arg(QString::fromUtf8(trimmed)));
    if (!trimmed.startsWith("OK"))
        return fail(QStringLiteral("duckdns_ko: %1").arg(QString::fromUtf8(trimmed)));
    return true;
}

namespace {
bool duckDnsCall(const QString& domain, const QString& token, QueryItems extra, QString* error, QString* body,
                 bool logIpUpdate)
{
    const QString label = duckDnsDomainLabel(domain);
    if (label.isEmpty() || token.isEmpty()) {
        if (error)
            *error = QStringLiteral("duckdns_domain_or_token_missing");
        return false;
    }
    QueryItems query{{QStringLiteral("domains"), label}, {QStringLiteral("token"), token}};
    query << extra;
    if (!duckDnsRequest(query, error, body))
        return false;
    if (logIpUpdate)
        logInfo(QStringLiteral("DuckDNS IP updated for %1").arg(domain));
    return true;
}
} // namespace

bool duckDnsSetIp(const QString& domain, const QString& token, const QString& address, QString* error, QString* body)
{
    QueryItems extra{{QStringLiteral("verbose"), QStringLiteral("true")}};
    // Without an ip item DuckDNS uses the address the request came from, so a failed echo lookup
    // still allows an update.
    if (!address.isEmpty())
        extra << qMakePair(QStringLiteral("ip"), address);
    return duckDnsCall(domain, token, extra, error, body, true);
}

bool duckDnsSetTxt(const QString& domain, const QString& token, const QString& value, QString* error)
{
    return duckDnsCall(domain, token, {{QStringLiteral("txt"), value}, {QStringLiteral("verbose"), QStringLiteral("true")}},
                       error, nullptr, false);
}

bool duckDnsClearTxt(const QString& domain, const QString& token, QString* error)
{
    return duckDnsCall(domain, token,
                       // Empty, not null: the query carries "txt=".
                       {{QStringLiteral("txt"), QStringLiteral("")},
                        {QStringLiteral("clear"), QStringLiteral("true")},
                        {QStringLiteral("verbose"), QStringLiteral("true")}},
                       error, nullptr, false);
}

QString fetchPublicIp(QString* error)
{
    const QtHttpReply reply = qtHttpExchange("GET", QUrl(publicIpEchoUrl()), QByteArray(),
                                             {{QByteArrayLiteral("User-Agent"), QByteArray(kUserAgent)}}, kIpEchoTimeoutMs);
    if (!reply.finished) {
        if (error)
            *error = QStringLiteral("ipify_timeout");
        return QString();
    }
    const QString address = QString::fromUtf8(reply.body.trimmed());
    if (reply.networkError || address.isEmpty()) {
        if (error)
            *error = QStringLiteral("ipify_failed");
        return QString();
    }
    return address;
}

DuckDnsService::DuckDnsService(QObject* parent)
    : QObject(parent), stopRequested_(std::make_shared<std::atomic_bool>(false)),
      certJobRunning_(std::make_shared<std::atomic_bool>(false))
{
    connect(&ddnsTimer_, &QTimer::timeout, this, &DuckDnsService::onDdnsTick);
    connect(&certTimer_, &QTimer::timeout, this, &DuckDnsService::onCertTick);
}

DuckDnsService::~DuckDnsService() { stopRequested_->store(true); }

// Falls back to 5 minutes and 12 hours and raises anything below 1 to 1. The product is 64-bit:
// 1000 hours gives 3600000000 ms, which timerInterval caps at 2147483647, a little under 25 days.
void DuckDnsService::applyIntervals()
{
    const int minutes = duckdnsRaw().value(QStringLiteral("updateIntervalMinutes")).toInt(5);
    const int hours = tlsSettings().value(QStringLiteral("renewCheckHours")).toInt(12);
    ddnsTimer_.setInterval(timerInterval(qMax(1, minutes) * kMinuteMs));
    certTimer_.setInterval(timerInterval(qMax(1, hours) * kHourMs));
}

// Clears a stop request left by stop, which would otherwise cut the next issuance short. A timer
// is started only if its feature is configured, and a single shot goes with it because the first
// periodic tick comes a full interval later.
void DuckDnsService::start()
{
    running_ = true;
    stopRequested_->store(false);
    applyIntervals();
    if (updatesEnabled()) {
        ddnsTimer_.start();
        QTimer::singleShot(kFirstUpdateMs, this, &DuckDnsService::onDdnsTick);
    }
    if (letsEncryptProvider()) {
        certTimer_.start();
        QTimer::singleShot(kFirstCertCheckMs, this, [this] { requestCertificate(false); });
    }
    emit statusChanged();
}

void DuckDnsService::stop()
{
    running_ = false;
    stopRequested_->store(true);
    ddnsTimer_.stop();
    certTimer_.stop();
}

// Unlike stop, leaves stopRequested_ alone, so an issuance already running goes on. Both timers
// are halted first because start touches only those now enabled; one just switched off must not
// keep ticking.
void DuckDnsService::reload()
{
    running_ = false;
    ddnsTimer_.stop();
    certTimer_.stop();
    start();
}

bool DuckDnsService::outsideOwnThread() const { return QThread::currentThread() != thread(); }

void DuckDnsService::onDdnsTick()
{
    if (!running_)
        return;
    if (outsideOwnThread()) {
        runDdnsUpdate();
        return;
    }
    QThreadPool::globalInstance()->start([this] { runDdnsUpdate(); });
}

void DuckDnsService::onCertTick()
{
    if (running_)
        requestCertificate(false);
}

// On the service's thread the result says only that the request was accepted, and error stays
// untouched; the outcome shows later in lastCertMessage_. The load below is a quick look, while
// the exchange in checkCertificate is what keeps two jobs apart.
bool DuckDnsService::requestCertificate(bool force, QString* error)
{
    if (outsideOwnThread())
        return checkCertificate(force, error);
    // One job at a time: while one runs, a request starts nothing new.
    if (certJobRunning_->load())
        return true;
    setCertMessage(QLatin1String(kIssuing));
    QThreadPool::globalInstance()->start([this, force] { checkCertificate(force); });
    return true;
}

// The message is filled only when the update runs in place and fails. A pooled job gets no
// pointer, as the caller's string may be gone by then.
bool DuckDnsService::updateNow(QString* message)
{
    if (outsideOwnThread())
        return runDdnsUpdate(message);
    QThreadPool::globalInstance()->start([this] { runDdnsUpdate(); });
    return true;
}

void DuckDnsService::setDdnsMessage(const QString& text)
{
    QMutexLocker lock(&mutex_);
    lastDdnsMessage_ = text;
}

void DuckDnsService::setCertMessage(const QString& text)
{
    QMutexLocker lock(&mutex_);
    lastCertMessage_ = text;
}

void DuckDnsService::appendCertMessage(const QString& text)
{
    QMutexLocker lock(&mutex_);
    lastCertMessage_ += text;
}

// With updates switched off, returns true without a request or a signal. A failed address lookup
// does not end the update: it goes out without an address, and the message shows (auto).
bool DuckDnsService::runDdnsUpdate(QString* error)
{
    if (!updatesEnabled()) {
        setDdnsMessage(QStringLiteral("disabled"));
        return true;
    }
    const QString domain = certificateDomain();
    const QString token = duckDnsToken();
    if (domain.isEmpty() || token.isEmpty()) {
        const QString text = QLatin1String(kMissingForUpdate);
        setDdnsMessage(text);
        if (error)
            *error = text;
        logWarn(text);
        emit statusChanged();
        return false;
    }
    const QString address = fetchPublicIp();
    QString failure;
    const bool ok = duckDnsSetIp(domain, token, address, &failure);
    if (ok) {
        const QString text = QStringLiteral("OK %1 -> %2").arg(domain, address.isEmpty() ? QStringLiteral("(auto)") : address);
        {
            // One lock for both, so statusJson never pairs a new address with an old message. It
            // is released before the signal, since a directly connected slot may call statusJson,
            // which takes the same lock.
            QMutexLocker lock(&mutex_);
            lastPublicIp_ = address;
            lastDdnsMessage_ = text;
        }
        logInfo(text);
    } else {
        setDdnsMessage(failure);
        if (error)
            *error = failure;
        logWarn(QStringLiteral("DuckDNS update failed: %1").arg(failure));
    }
    emit statusChanged();
    return ok;
}

// The caller must set the reason first, because the note is appended to it: missing domain or
// DuckDNS token; temporary self-signed installed. If no certificate can be made, the reason stays
// as it is.
void DuckDnsService::installFallback(const QString& name, int days)
{
    QString error;
    if (CertManager::instance().generateSelfSigned(name, days, &error)) {
        appendCertMessage(QLatin1String(kFallbackNote));
        emit certificateReady();
    } else if (!error.isEmpty()) {
        logWarn(QStringLiteral("Self-signed fallback failed: %1").arg(error));
    }
}

// Runs in the calling thread. Disabled TLS or another provider counts as success with nothing to
// do. When another job holds the flag the call fails and leaves that job's message in place.
bool DuckDnsService::checkCertificate(bool force, QString* error)
{
    const QJsonObject tls = tlsSettings();
    if (!tls.value(QStringLiteral("enabled")).toBool(true)) {
        setCertMessage(QStringLiteral("tls_disabled"));
        return true;
    }
    if (tls.value(QStringLiteral("provider")).toString() != QLatin1String("letsencrypt")) {
        setCertMessage(QStringLiteral("provider_not_letsencrypt"));
        return true;
    }
    // Two issuances must never write the certificate and account files at once.
    if (certJobRunning_->exchange(true)) {
        if (error)
            *error = QStringLiteral("certificate_job_running");
        return false;
    }
    // The guard clears the flag on every later return, including the one through issue; otherwise
    // one finished check would block all that follow. It is made after the flag was won, so a
    // refused call cannot release another job's claim.
    const std::shared_ptr<std::atomic_bool> running = certJobRunning_;
    struct Release {
        std::shared_ptr<std::atomic_bool> flag;
        ~Release() { flag->store(false); }
    } release{running};

    CertManager& certificates = CertManager::instance();
    const QString domain = certificateDomain();
    const QString token = duckDnsToken();
    if (domain.isEmpty() || token.isEmpty()) {
        const QString text = QStringLiteral("missing domain or DuckDNS token");
        setCertMessage(text);
        if (error)
            *error = text;
        if (!certificates.ready())
            installFallback(domain.isEmpty() ? Config::serverName(Config::current()) : domain, kFallbackDays);
        emit statusChanged();
        return false;
    }
    const int renewDays = tls.value(QStringLiteral("renewDaysBeforeExpiry")).toInt(30);
    // A certificate not from Let's Encrypt counts as due, so an installed fallback does not keep
    // later checks from trying again. With force the other tests are skipped.
    const bool needed = force || !certificates.ready() || !certificates.isLetsEncrypt() || certificates.needsRenewal(renewDays);
    if (!needed) {
        setCertMessage(QStringLiteral("certificate_valid_until %1")
                           .arg(certificates.statusJson().value(QStringLiteral("notAfter")).toString()));
        emit statusChanged();
        return true;
    }
    return issue(domain, token, error);
}

// Expects its caller, checkCertificate, to hold the job flag. Success takes two steps: the ACME
// client finishes, then CertManager loads the new files. If only the load fails, the call fails
// and no fallback is made.
bool DuckDnsService::issue(const QString& domain, const QString& token, QString* error)
{
    const QJsonObject tls = tlsSettings();
    setCertMessage(QLatin1String(kIssuing));
    emit statusChanged();
    logInfo(QStringLiteral("Requesting Let's Encrypt certificate for %1").arg(domain));
    // Any string is used as it stands, even an empty one; a missing or non-string value gives
    // admin@ plus the domain.
    const QJsonValue email = tls.value(QStringLiteral("acmeEmail"));
    const QString contact = email.isString() ? email.toString() : QStringLiteral("admin@%1").arg(domain);
    const std::shared_ptr<std::atomic_bool> stop = stopRequested_;
    const AcmeResult result = issueLetsEncryptCertificate(domain, token, contact, tls.value(QStringLiteral("acmeDirectory")).toString(),
                                                          [stop] { return stop->load(); });
    CertManager& certificates = CertManager::instance();
    if (result.ok) {
        QString loadError;
        if (certificates.loadFromDisk(&loadError)) {
            const QString text = QStringLiteral("letsencrypt_ok notAfter=%1").arg(result.notAfter);
            setCertMessage(text);
            logInfo(text);
            emit certificateReady();
            emit statusChanged();
            return true;
        }
        setCertMessage(loadError);
        if (error)
            *error = loadError;
        emit statusChanged();
        return false;
    }
    setCertMessage(result.message);
    if (error)
        *error = result.message;
    logError(QStringLiteral("Let's Encrypt failed: %1").arg(result.message));
    // After a failed renewal a certificate that is still usable stays in place; only without one
    // is a fallback made.
    if (!certificates.ready())
        installFallback(domain, kFailedIssueFallbackDays);
    emit statusChanged();
    return false;
}

// Configuration and token file are read before locking, so disk work does not hold up a job that
// sets a message. The token is reported only as present or not, and the interval as stored, before
// applyIntervals raises it to 1.
QJsonObject DuckDnsService::statusJson() const
{
    const QJsonObject duckdns = duckdnsRaw();
    const QString domain = certificateDomain();
    const bool tokenConfigured = !duckDnsToken().isEmpty();
    QMutexLocker lock(&mutex_);
    return QJsonObject{{QStringLiteral("enabled"), duckdns.value(QStringLiteral("enabled")).toBool(true)},
                       {QStringLiteral("domain"), domain},
                       {QStringLiteral("tokenConfigured"), tokenConfigured},
                       {QStringLiteral("lastPublicIp"), lastPublicIp_},
                       {QStringLiteral("lastDdnsMessage"), lastDdnsMessage_},
                       {QStringLiteral("lastCertMessage"), lastCertMessage_},
                       {QStringLiteral("updateIntervalMinutes"), duckdns.value(QStringLiteral("updateIntervalMinutes")).toInt(5)}};
}
