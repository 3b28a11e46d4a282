#include "server/app/application.h"

#include "common/atomic_file.h"
#include "common/cache_prune.h"
#include "common/config.h"
#include "common/firewall_rules.h"
#include "common/json_file.h"
#include "common/logger.h"
#include "common/paths.h"
#include "platform/machine_state.h"
#include "server/api/api_router_handler.h"
#include "server/app/storage_root_move.h"
#include "server/media/media_hooks_factory.h"
#include "server/http/http_server.h"
#include "server/net/cert_manager.h"
#include "server/net/lan_addresses.h"
#include "server/photos/photo_classifier.h"
#include "server/sharing/account_reconciliation.h"
#include "server/storage/crash_leftovers.h"
#include "server/storage/share_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {
// How the administrator signs in the first time, and where that password comes from: the
// settings file, or the built-in one when the file sets none. Only the published password is one
// the web page makes the administrator replace.
QString firstSignInLine()
{
    const QString user = Config::defaultAdminUser(Config::root());
    const QString password = Config::defaultAdminPassword(Config::root());
    const QString published = Config::builtinDefaults().value(QStringLiteral("defaultAdminPassword")).toString();
    const QString file = QDir::toNativeSeparators(configFilePath());
    QJsonObject stored;
    const bool setInFile =
        readJsonObjectFile(configFilePath(), &stored) && stored.contains(QStringLiteral("defaultAdminPassword"));
    if (password != published)
        return QStringLiteral("First start: sign in as \"%1\" with the password you set as \"defaultAdminPassword\" in %2; "
                              "it stays in use until you change it")
            .arg(user, file);
    if (setInFile)
        return QStringLiteral("First start: sign in as \"%1\" with the first password, set as \"defaultAdminPassword\" in "
                              "%2; the web page then asks for a new one")
            .arg(user, file);
    return QStringLiteral("First start: sign in as \"%1\" with the built-in first password \"%2\" (%3 sets no "
                          "\"defaultAdminPassword\"); the web page then asks for a new one")
        .arg(user, password, file);
}

constexpr qint64 kThumbsCacheLimit = 2147483648LL;   // 2 GiB
constexpr qint64 kSignatureCacheLimit = 536870912LL; // 512 MiB
constexpr int kPruneIntervalMs = 21600000;          // 6 hours
constexpr int kDefaultWebDavPort = 7005;
int poolDrainMs = 30000;
constexpr int kLanCertificateCheckMs = 30000;
constexpr int kFirstLanCertificateCheckMs = 5000;
constexpr int kCertificateReloadDelayMs = 250;

QString signatureCacheDir() { return syncMetaDir() + QStringLiteral("/sig"); }

// TLS runs when the configuration asks for it and the certificate is ready.
bool tlsReady() { return Config::tlsEnabled(Config::root()) && CertManager::instance().ready(); }

bool isLetsEncryptProvider()
{
    return Config::tlsSection(Config::root()).value(QStringLiteral("provider")).toString() == QLatin1String("letsencrypt");
}

// With TLS on, the main port serves plain HTTP only while Let's Encrypt has yet to deliver;
// a certificate of our own that could not be made never turns the HTTPS port into plain HTTP.
bool plainHttpRefused() { return Config::tlsEnabled(Config::root()) && !tlsReady() && !isLetsEncryptProvider(); }

int lanCertificateCheckMs()
{
    const int fromEnvironment = qEnvironmentVariableIntValue("KOVA_LAN_CERT_CHECK_MS");
    return fromEnvironment > 0 ? fromEnvironment : kLanCertificateCheckMs;
}

constexpr int kPrefetchThumbEdge = 320;

// The server answers "/api/" through the REST router.
std::unique_ptr<HttpServer> createHttpServer(Application* application)
{
    auto server = std::make_unique<HttpServer>();
    server->setApiHandler(makeApiRouterHandler(application));
    return server;
}

bool isPrivateIpv4(const QString& text)
{
    const QHostAddress address(text);
    for (const char* range : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}) {
        if (address.isInSubnet(QHostAddress::parseSubnet(QLatin1String(range))))
            return true;
    }
    return false;
}

// The addresses other devices reach the listeners at: with TLS the private addresses the
// certificate names (the ones a browser accepts it for), else the machine's private LAN
// addresses; a listener bound to one address is reached there only, one bound to loopback not at all.
QStringList addressesForOthers(bool tls)
{
    const QHostAddress bound(listenAddress(Config::bindAddress(Config::root())));
    if (bound.isLoopback())
        return {};
    if (bound != QHostAddress(QHostAddress::AnyIPv4) && bound != QHostAddress(QHostAddress::AnyIPv6)
        && bound != QHostAddress(QHostAddress::Any))
        return {reachableHost(bound.toString())};
    if (!tls)
        return lanIpv4Candidates();
    QStringList named;
    for (const QString& address : CertManager::instance().sanIpAddresses()) {
        if (isPrivateIpv4(address) && !named.contains(address))
            named << address;
    }
    return named;
}

QStringList urlsAt(const QStringList& hosts, const QString& scheme, int port, const QString& path)
{
    QStringList urls;
    for (const QString& host : hosts)
        urls << QStringLiteral("%1://%2:%3%4").arg(scheme, host).arg(port).arg(path);
    return urls;
}

void logLanUrls(quint16 lanPort)
{
    QStringList urls;
    for (const QString& address : lanIpv4Candidates())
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
    const QString configured = Config::bindAddress(config);
    bool isAddress = false;
    const QString address = listenAddress(configured, &isAddress);
    if (!isAddress)
        logError(QStringLiteral("bindAddress '%1' is not an IP address; listening on %2 only").arg(configured, address));
    return server.start(address, Config::httpPort(config), tls,
                        tls ? CertManager::instance().sslConfiguration() : QSslConfiguration(),
                        Config::httpLanPort(config));
}
} // namespace

QString listenAddress(const QString& bindAddress, bool* isAddress)
{
    const QString text = bindAddress.trimmed();
    const bool loopbackName = text.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
    const bool parses = !QHostAddress(text).isNull();
    if (isAddress)
        *isAddress = parses || loopbackName;
    return parses ? text : QStringLiteral("127.0.0.1");
}

QString reachableHost(const QString& bindAddress)
{
    const QHostAddress address(listenAddress(bindAddress));
    if (address == QHostAddress(QHostAddress::AnyIPv4))
        return QStringLiteral("127.0.0.1");
    if (address == QHostAddress(QHostAddress::AnyIPv6))
        return QStringLiteral("[::1]");
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[%1]").arg(address.toString());
    return address.toString();
}

Application::Application(QObject* parent) : QObject(parent)
{
    lanCertificateTimer_.setInterval(lanCertificateCheckMs());
    connect(&lanCertificateTimer_, &QTimer::timeout, this, &Application::checkLanCertificate);
    // The file index's finished sweep rescans the photo scopes.
    connect(&fileIndex_, &FileIndex::sweepFinished, this, [this] {
        if (PhotoClassifier* engine = photos_.engine())
            engine->refreshAllScopes();
    });
    // A new certificate reaches the listeners a moment later, on the Qt thread.
    connect(&duckDns_, &DuckDnsService::certificateReady, this, [this] {
        QTimer::singleShot(kCertificateReloadDelayMs, this, [this] {
            logInfo(QStringLiteral("Reloading HTTPS listeners after certificate update"));
            reloadHttps();
        });
    });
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

bool Application::claimDataDirectory()
{
    const QString data = dataDir();
    // A directory that does not exist yet has no core; its own start makes it.
    if (!QFileInfo(data).isDir())
        makePrivateFolder(data);
    DataDirHolder holder;
    const DataDirLock::Result claim = dataDirLock_.acquire(data, &holder);
    if (claim == DataDirLock::Result::Taken)
        return true;
    // Nothing was touched: not the log, not SMB, not the firewall, not the certificate stores.
    const QString line = claim == DataDirLock::Result::HeldByAnother
                             ? coreAlreadyRunsText(data, holder)
                             : QStringLiteral("Cannot lock %1; not starting").arg(dataDirLockPath(data));
    const QByteArray text = line.toLocal8Bit() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
    refusedDataDirectory_ = true;
    return false;
}

bool Application::initialize(const QString& dataRoot, const QString& webRoot)
{
    initPaths(dataRoot, webRoot);
    // One core per data directory, decided before anything here or on the machine changes.
    if (!dataDirLock_.held() && !claimDataDirectory())
        return false;
    // The data directory holds sessions and password hashes: its owner's alone.
    makePrivateFolder(dataDir());
    QDir().mkpath(dataDir() + QStringLiteral("/logs"));
    Logger::instance().setLogFile(logFilePath());
    // Before any state file is read or written: a killed run's half-made ones go.
    removeStateWriteLeftovers();
    Config::load(Config::root());
    // A lost or damaged account mirror comes back from its copy now, saying so in this log.
    settleAccountMirror();
    setStorageRoot(Config::storageRoot(Config::root()));
    // A move a kill cut short leaves the root in use as it was; the new folder gets back its own.
    undoStorageRootMoveCutShort();
    ensureDataLayout();

    // The caches are pruned once the start has its listeners up: a walk of a large one would
    // keep the household waiting for the first answer.
    if (!pruneTimer_) {
        pruneTimer_ = new QTimer(this);
        pruneTimer_->setInterval(kPruneIntervalMs);
        connect(pruneTimer_, &QTimer::timeout, this, &Application::pruneCaches);
        pruneTimer_->start();
    }

    const bool noUsersYet = !QFileInfo::exists(usersFilePath());
    if (!accounts_.initialize())
        return false;
    firstStart_ = noUsersYet && !accounts_.findUser(Config::defaultAdminUser(Config::root())).username.isEmpty();
    reconcileWindowsAccounts(accounts_);

    files_.init();
    fileIndex_.start([this] { return userNames(); });
    ShareStore::load(shares_);
    ShareStore::ensureBuiltinShares(shares_);
    sharesFollowStorageRoot();
    sync_.init();
    const MediaHooks mediaHooks = makeMediaHooks();
    files_.setMediaHooks(mediaHooks);
    setStillDecoderForClassify([decode = mediaHooks.decodeStill](const QString& path, int edge) {
        return decode(path, edge, nullptr, QString());
    });
    files_.setAccountNames([this] { return userNames(); });

    // With the Let's Encrypt provider and no files yet, the certificate is left to the DuckDNS service.
    if (Config::tlsEnabled(Config::root())
        && ((QFile::exists(serverCertPath()) && QFile::exists(serverKeyPath())) || !isLetsEncryptProvider())) {
        QString error;
        if (!CertManager::instance().ensureCertificate(&error))
            logError(QStringLiteral("TLS certificate not ready: %1").arg(error));
    } else if (Config::tlsEnabled(Config::root())) {
        // No files here: a certificate held from an earlier data directory of this process must
        // not start the API on TLS. Loading finds nothing and leaves the holder empty.
        CertManager::instance().loadFromDisk();
    }

    // WebDAV may start listening next: by then no leftover of a killed run may be left.
    files_.waitForLeftoverSweep();
    files_.finishReplacementsCutShort();
    files_.reconcileTrash();
    services_.setCustomHttpManager(&httpSites_);
    services_.init(shares_, &accounts_);
    services_.setWebDavContext(&files_, &fileIndex_);
    services_.webDav().setWriteGate(&storageWrites_);
    media_.startTranscodeWorker();
    media_.setEnabled(isMediaRunning());
    photos_.startClassifier();
    photos_.setPrefetchHandler([this](const QString& path) { makePhotoThumbnail(path); });
    photos_.setEnabled(services_.isRunning(QStringLiteral("photos")));

    // Last, the HTTP server (created, not yet listening).
    httpServer_.reset();
    httpServer_ = createHttpServer(this);

    logInfo(QStringLiteral("LUMO application initialized"));
    return true;
}

bool Application::refusesPlainHttp() { return plainHttpRefused(); }

bool Application::start()
{
    if (!dataDirLock_.held())
        return false;
    const bool tls = tlsReady();
    if (plainHttpRefused()) {
        logError(QStringLiteral("TLS is on but no certificate could be made; the HTTPS port stays closed rather than "
                                "serve plain HTTP (turn TLS off in lumo.json, or give openssl to the service)"));
        return false;
    }
    if (Config::tlsEnabled(Config::root()) && !tls)
        logWarn(QStringLiteral("TLS enabled but certificate not ready yet; starting HTTP until ACME completes"));
    if (!httpServer_ || !startHttpServer(*httpServer_, tls))
        return false;
    services_.setLanHttpPort(httpServer_->lanPort());
    checkFirewall(httpServer_->lanPort(), httpSites_.listenPorts());
    if (tls) {
        logInfo(QStringLiteral("Startup TLS trust check…"));
        QString error;
        if (CertManager::instance().ensureSystemTrust(&error))
            logInfo(QStringLiteral("Startup TLS trust check finished OK"));
        else
            logWarn(QStringLiteral("Startup TLS trust check reported issues: %1").arg(error));
        logInfo(QStringLiteral("TLS LAN IPv4 candidates: [%1]").arg(lanIpv4Candidates().join(QLatin1Char(','))));
    }
    services_.control(QStringLiteral("api"), QStringLiteral("start"));
    httpSites_.setEnabled(Config::autostartEnabled(Config::root(), QStringLiteral("httpsites")));
    httpSites_.reloadFromConfig();
    duckDns_.start();
    updateChecker_.start();
    QTimer::singleShot(kFirstLanCertificateCheckMs, this, &Application::checkLanCertificate);
    lanCertificateTimer_.start();
    writeRuntimeFile(true);
    logInfo(QStringLiteral("%1 started. Open %2").arg(Config::serverName(Config::root()), dashboardUrl()));
    pruneCaches();
    announceAddresses();
    emit servicesChanged();
    return true;
}

void Application::announceAddresses()
{
    const QStringList hosts = addressesForOthers(isApiTls());
    if (hosts.isEmpty())
        logInfo(QStringLiteral("From other devices: no private network address to offer (bindAddress %1)")
                    .arg(Config::bindAddress(Config::root())));
    else
        logInfo(QStringLiteral("From other devices: %1")
                    .arg(urlsAt(hosts, isApiTls() ? QStringLiteral("https") : QStringLiteral("http"), apiPort(),
                                QStringLiteral("/"))
                             .join(QStringLiteral(", "))));
    if (const quint16 lanPort = lanHttpPort())
        logLanUrls(lanPort);
    const QStringList davHosts = hosts.isEmpty() ? QStringList{reachableHost(Config::bindAddress(Config::root()))} : hosts;
    const QJsonObject dav = services_.webDav().statusJson();
    if (dav.value(QStringLiteral("running")).toBool())
        logInfo(QStringLiteral("WebDAV: %1")
                    .arg(urlsAt(davHosts,
                                dav.value(QStringLiteral("https")).toBool() ? QStringLiteral("https") : QStringLiteral("http"),
                                dav.value(QStringLiteral("port")).toInt(), QStringLiteral("/dav/"))
                             .join(QStringLiteral(", "))));
    // Only Samba answers SMB clients here; without it the shares live in machine.json alone.
    const QJsonObject smb = services_.smb().statusJson();
    if (smb.value(QStringLiteral("running")).toBool() && smb.value(QStringLiteral("backend")).toString() == QLatin1String("Samba")) {
        QStringList names;
        for (const ShareConfig& share : shares_) {
            if (SmbService::protocolsIncludeSmb(share) && !names.contains(share.name))
                names << share.name;
        }
        const int port = smb.value(QStringLiteral("port")).toInt();
        const QString portText = port == 445 ? QString() : QStringLiteral(":%1").arg(port);
        QStringList places;
        for (const QString& host : davHosts)
            places << (port == 445 ? QStringLiteral("\\\\%1\\<share>, ").arg(host) : QString())
                          + QStringLiteral("smb://%1%2/<share>").arg(host, portText);
        logInfo(QStringLiteral("SMB: %1 (shares: %2)").arg(places.join(QStringLiteral(", ")), names.join(QStringLiteral(", "))));
    }
    if (firstStart_) {
        logInfo(firstSignInLine());
        firstStart_ = false;
    }
}

void Application::stop()
{
    if (stopped_.exchange(true) || !dataDirLock_.held())
        return;
    // The services stop here, in this order, as they land: the file index, the LAN
    // certificate timer, the update checker, the DuckDNS service, the custom sites, the
    // registry's services, SMB, WebDAV, then the HTTP server.
    fileIndex_.stop();
    cachePrune_.stop();
    lanCertificateTimer_.stop();
    updateChecker_.stop();
    duckDns_.stop();
    httpSites_.stopAll();
    services_.stopAll();
    services_.webDav().stop();
    if (httpServer_)
        httpServer_->stop();
    // The last session and terminal changes are on disk before the service says it stopped.
    accounts_.waitForWrites();
    writeRuntimeFile(false);
    emit servicesChanged();
    logInfo(QStringLiteral("LUMO application stopped"));
}

bool Application::restartApi()
{
    if (!httpServer_)
        httpServer_ = createHttpServer(this);
    // Listeners keep the certificate they hold, or stay closed, rather than go plain.
    if (plainHttpRefused()) {
        logError(QStringLiteral("TLS is on but no certificate is ready; the API listeners are left as they were"));
        return false;
    }
    const bool ok = startHttpServer(*httpServer_, tlsReady());
    services_.setLanHttpPort(ok ? httpServer_->lanPort() : 0);
    if (ok)
        services_.control(QStringLiteral("api"), QStringLiteral("start"));
    writeRuntimeFile(ok);
    emit servicesChanged();
    return ok;
}

QStringList Application::userNames() const
{
    QStringList names;
    for (const UserRecord& user : accounts_.users())
        names << user.username;
    return names;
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

void Application::checkLanCertificate()
{
    if (stopped_ || !Config::tlsEnabled(Config::root()) || isLetsEncryptProvider())
        return;
    QString error;
    if (CertManager::instance().refreshSanIfStale(&error)) {
        logInfo(QStringLiteral("Reloading HTTPS listeners after LAN IP certificate update"));
        reloadHttps();
    }
}

bool Application::isMediaRunning() const
{
    return services_.isRunning(QStringLiteral("media"));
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
    // The certificate's name, when there is one, so that the browser accepts it.
    QString host = certificateDomain();
    if (host.isEmpty())
        host = reachableHost(Config::bindAddress(Config::root()));
    else if (QHostAddress(host).protocol() == QAbstractSocket::IPv6Protocol)
        host = QStringLiteral("[%1]").arg(host);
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
    QString error;
    if (!writeFileAtomic(path, QJsonDocument(runtime).toJson(QJsonDocument::Indented), &error))
        logWarn(QStringLiteral("Cannot write runtime file: %1 (%2)").arg(path, error));
}

void Application::makePhotoThumbnail(const QString& logicalPath)
{
    const QStringList parts = logicalPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() < 4)
        return;
    const QString& user = parts.at(1);
    if (files_.hasFreshThumbnail(user, logicalPath, kPrefetchThumbEdge))
        return;
    files_.thumbnail(user, logicalPath, kPrefetchThumbEdge);
}

void Application::pruneCaches()
{
    cachePrune_.start(thumbsCacheDir(), kThumbsCacheLimit);
    cachePrune_.start(signatureCacheDir(), kSignatureCacheLimit);
}
