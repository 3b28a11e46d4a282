#include "server/app/application.h"

#include "server/app/atomic_file.h"
#include "server/app/cache_prune.h"
#include "server/app/config.h"
#include "server/app/firewall_rules.h"
#include "server/app/logger.h"
#include "server/app/paths.h"
#include "server/app/tls_state.h"
#include "server/api/api_router_handler.h"
#include "server/http/http_server.h"
#include "server/sharing/account_reconciliation.h"
#include "server/storage/share_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QSslConfiguration>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <iterator>
#include <unistd.h>

namespace {
constexpr qint64 kThumbsCacheLimit = 2147483648LL;   // 2 GiB
constexpr qint64 kSignatureCacheLimit = 536870912LL; // 512 MiB
constexpr int kPruneIntervalMs = 21600000;          // 6 hours
constexpr int kDefaultWebDavPort = 7005;
int poolDrainMs = 30000;

QString signatureCacheDir() { return syncMetaDir() + QStringLiteral("/sig"); }

// TLS runs when the configuration asks for it and the certificate is ready.
bool tlsReady() { return tlsCertificateReady(); }

// The server answers "/api/" through the REST router.
std::unique_ptr<HttpServer> createHttpServer(Application* application)
{
    auto server = std::make_unique<HttpServer>();
    server->setApiHandler(makeApiRouterHandler(application));
    return server;
}

// The IPv4 addresses of the interfaces that are up, not loopback and not virtual: what the
// LAN listener is reached by. (The certificate code brings its own list of them.)
QStringList lanIpv4Addresses()
{
    static const char* const kVirtualPrefixes[] = {"docker", "veth", "virbr", "br-", "vmnet", "vboxnet"};
    QStringList addresses;
    for (const QNetworkInterface& candidate : QNetworkInterface::allInterfaces()) {
        const QNetworkInterface::InterfaceFlags flags = candidate.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning)
            || flags.testFlag(QNetworkInterface::IsLoopBack) || candidate.type() == QNetworkInterface::Virtual)
            continue;
        if (std::any_of(std::begin(kVirtualPrefixes), std::end(kVirtualPrefixes),
                        [&](const char* prefix) { return candidate.name().startsWith(QLatin1String(prefix)); }))
            continue;
        for (const QNetworkAddressEntry& entry : candidate.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol && !entry.ip().isLoopback())
                addresses << entry.ip().toString();
        }
    }
    return addresses;
}

void logLanUrls(quint16 lanPort)
{
    QStringList urls;
    for (const QString& address : lanIpv4Addresses())
        urls << QStringLiteral("http://%1:%2/").arg(address).arg(lanPort);
    if (urls.isEmpty())
        urls << QStringLiteral("http://127.0.0.1:%1/").arg(lanPort);
    logInfo(QStringLiteral("LAN HTTP (private networks only): %1").arg(urls.join(QStringLiteral(", "))));
}

// Every port the system listens on, once each: the main and LAN ports, WebDAV's when it is
// another, and the custom sites'.
QList<quint16> listenPorts(quint16 lanPort, const QVector<quint16>& sitePorts)
{
    const QJsonObject& config = Config::root();
    QList<quint16> ports;
    auto add = [&ports](quint16 port) {
        if (port != 0 && !ports.contains(port))
            ports << port;
    };
    const quint16 mainPort = Config::httpPort(config);
    add(mainPort);
    add(lanPort);
    const int webDavPort = Config::webdavSection(config).value(QStringLiteral("port")).toInt(kDefaultWebDavPort);
    if (webDavPort > 0 && webDavPort <= 65535 && quint16(webDavPort) != mainPort)
        add(quint16(webDavPort));
    for (quint16 port : sitePorts)
        add(port);
    return ports;
}

void checkFirewall(quint16 lanPort, const QVector<quint16>& sitePorts)
{
    logInfo(QStringLiteral("Startup firewall check for listen ports…"));
    QString error;
    if (ensureFirewallRules(listenPorts(lanPort, sitePorts), QStringLiteral("LUMO Server"), &error))
        logInfo(QStringLiteral("Startup firewall check finished OK"));
    else
        logWarn(QStringLiteral("Startup firewall check reported issues: %1").arg(error));
}

bool startHttpServer(HttpServer& server, bool tls)
{
    const QJsonObject& config = Config::root();
    return server.start(Config::bindAddress(config), Config::httpPort(config), tls, QSslConfiguration(),
                        Config::httpLanPort(config));
}
} // namespace

QString reachableHost(const QString& bindAddress)
{
    const QHostAddress address(bindAddress.trimmed());
    if (address.isNull() || address == QHostAddress(QHostAddress::AnyIPv4))
        return QStringLiteral("127.0.0.1");
    if (address == QHostAddress(QHostAddress::AnyIPv6))
        return QStringLiteral("[::1]");
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[%1]").arg(address.toString());
    return address.toString();
}

Application::Application(QObject* parent) : QObject(parent)
{
    // The cross-service connections join here: the LAN certificate timer (30 s) with the
    // certificate check, the file index's finished sweep with the photo engine's rescan,
    // and the DuckDNS service's new certificate with a delayed reloadHttps.
}

Application::~Application()
{
    stop();
    httpServer_.reset();
    // API jobs still running on the global pool reach the services through this object. One
    // that outlives the wait would use services destroyed under it: the process ends instead,
    // and the service manager sees it go without a STOPPED report.
    if (!QThreadPool::globalInstance()->waitForDone(poolDrainMs)) {
        logError(QStringLiteral("API jobs still running %1 ms after stop; ending the process").arg(poolDrainMs));
        ::_exit(1);
    }
    // Then the members go in reverse order of construction.
}

void Application::setPoolDrainMsForTests(int ms) { poolDrainMs = ms; }

bool Application::initialize(const QString& dataRoot, const QString& webRoot)
{
    initPaths(dataRoot, webRoot);
    QDir().mkpath(dataDir());
    QDir().mkpath(dataDir() + QStringLiteral("/logs"));
    Logger::instance().setLogFile(logFilePath());
    Config::load(Config::root());
    setStorageRoot(Config::storageRoot(Config::root()));
    ensureDataLayout();

    pruneCaches();
    if (!pruneTimer_) {
        pruneTimer_ = new QTimer(this);
        pruneTimer_->setInterval(kPruneIntervalMs);
        connect(pruneTimer_, &QTimer::timeout, this, &Application::pruneCaches);
        pruneTimer_->start();
    }

    accounts_.initialize();
    reconcileWindowsAccounts(accounts_);

    files_.init();
    fileIndex_.start([this] {
        QStringList names;
        for (const UserRecord& user : accounts_.users())
            names << user.username;
        return names;
    });
    ShareStore::load(shares_);
    ShareStore::ensureBuiltinShares(shares_);
    sync_.init();

    // The TLS certificate joins here, before the registry.
    services_.setCustomHttpManager(&httpSites_);
    services_.init(shares_, &accounts_);
    services_.setWebDavContext(&files_, &fileIndex_);
    // The media and photo engines and their on/off flags join here; last, the HTTP server
    // (created, not yet listening).
    httpServer_.reset();
    httpServer_ = createHttpServer(this);

    logInfo(QStringLiteral("LUMO application initialized"));
    return true;
}

bool Application::start()
{
    const bool tls = Config::tlsEnabled(Config::root()) && tlsReady();
    if (Config::tlsEnabled(Config::root()) && !tls)
        logWarn(QStringLiteral("TLS enabled but certificate not ready yet; starting HTTP until ACME completes"));
    if (!httpServer_ || !startHttpServer(*httpServer_, tls))
        return false;
    services_.setLanHttpPort(httpServer_->lanPort());
    checkFirewall(httpServer_->lanPort(), httpSites_.listenPorts());
    // The TLS trust check joins here.
    services_.control(QStringLiteral("api"), QStringLiteral("start"));
    httpSites_.setEnabled(Config::autostartEnabled(Config::root(), QStringLiteral("httpsites")));
    httpSites_.reloadFromConfig();
    // Then, as they land: the DuckDNS and update timers and the LAN certificate checks.
    writeRuntimeFile(true);
    logInfo(QStringLiteral("%1 started. Open %2").arg(Config::serverName(Config::root()), dashboardUrl()));
    if (const quint16 lanPort = lanHttpPort())
        logLanUrls(lanPort);
    emit servicesChanged();
    return true;
}

void Application::stop()
{
    if (stopped_.exchange(true))
        return;
    // The services stop here, in this order, as they land: the file index, the LAN
    // certificate timer, the update checker, the DuckDNS service, the custom sites, the
    // registry's services, SMB, WebDAV, then the HTTP server.
    fileIndex_.stop();
    httpSites_.stopAll();
    services_.stopAll();
    services_.webDav().stop();
    if (httpServer_)
        httpServer_->stop();
    writeRuntimeFile(false);
    emit servicesChanged();
    logInfo(QStringLiteral("LUMO application stopped"));
}

bool Application::restartApi()
{
    if (!httpServer_)
        httpServer_ = createHttpServer(this);
    const bool ok = startHttpServer(*httpServer_, Config::tlsEnabled(Config::root()) && tlsReady());
    services_.setLanHttpPort(ok ? httpServer_->lanPort() : 0);
    if (ok)
        services_.control(QStringLiteral("api"), QStringLiteral("start"));
    writeRuntimeFile(ok);
    emit servicesChanged();
    return ok;
}

bool Application::reloadHttps()
{
    const bool ok = restartApi();
    if (!services_.reloadWebDavTransport())
        logWarn(QStringLiteral("WebDAV reload: %1").arg(services_.webDav().statusJson().value(QStringLiteral("message")).toString()));
    httpSites_.reloadFromConfig();
    emit servicesChanged();
    return ok;
}

quint16 Application::lanHttpPort() const { return httpServer_ ? httpServer_->lanPort() : 0; }
bool Application::isApiListening() const { return httpServer_ && httpServer_->isListening(); }
quint16 Application::apiPort() const { return httpServer_ ? httpServer_->port() : Config::httpPort(Config::root()); }
bool Application::isApiTls() const { return httpServer_ && httpServer_->isHttps(); }

QString Application::localBaseUrl() const
{
    return QStringLiteral("%1://%2:%3")
        .arg(isApiTls() ? QStringLiteral("https") : QStringLiteral("http"),
             reachableHost(Config::bindAddress(Config::root())))
        .arg(apiPort());
}

QString Application::dashboardUrl() const
{
    // The certificate's domain, when there is one, takes the host's place once the
    // certificate code lands.
    const QString host = reachableHost(Config::bindAddress(Config::root()));
    return QStringLiteral("%1://%2:%3/web/dashboard/")
        .arg(isApiTls() ? QStringLiteral("https") : QStringLiteral("http"), host)
        .arg(apiPort());
}

void Application::writeRuntimeFile(bool write)
{
    const QString path = runtimeFilePath();
    if (!write) {
        if (QFile::exists(path))
            QFile::remove(path);
        return;
    }
    QJsonObject runtime{{QStringLiteral("port"), int(apiPort())},
                        {QStringLiteral("tls"), isApiTls()},
                        {QStringLiteral("url"), localBaseUrl()},
                        {QStringLiteral("webUrl"), dashboardUrl()},
                        {QStringLiteral("pid"), QCoreApplication::applicationPid()}};
    if (const quint16 lanPort = lanHttpPort()) {
        runtime.insert(QStringLiteral("lanHttpPort"), int(lanPort));
        runtime.insert(QStringLiteral("lanHttpUrl"), QStringLiteral("http://%1:%2")
                                                         .arg(reachableHost(Config::bindAddress(Config::root())))
                                                         .arg(lanPort));
    }
    if (!writeFileAtomic(path, QJsonDocument(runtime).toJson(QJsonDocument::Indented)))
        logWarn(QStringLiteral("Cannot write runtime file: %1").arg(path));
}

void Application::pruneCaches()
{
    pruneDirToSize(thumbsCacheDir(), kThumbsCacheLimit);
    pruneDirToSize(signatureCacheDir(), kSignatureCacheLimit);
}
