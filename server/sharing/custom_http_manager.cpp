/*
 * Keeps the running custom HTTP sites in step with the configuration. saveSites checks a whole
 * list, stores it and passes it to applyConfig, which keeps, creates or deletes the objects in
 * sites_ and has configureSite give each its address and TLS settings. masterEnabled_ stands above
 * the sites' own switches: while it is off, none is started here. The manager owns the site
 * objects and deletes them itself. Status comes from those objects, whereas listenPorts reads the
 * stored configuration.
 */
#include "server/sharing/custom_http_manager.h"

#include "common/config.h"
#include "common/firewall_rules.h"
#include "common/logger.h"
#include "common/storage_folders.h"
#include "common/storage_mark.h"
#include "server/accounts/name_characters.h"
#include "server/net/tls_state.h"

#include <QDir>
#include <QHostAddress>

#include <algorithm>
#include <cerrno>

namespace {
constexpr int kDefaultWebDavPort = 7005;
constexpr quint16 kSmbPort = 445;

// Gives 0 for a port out of range, such as 70000, which callers take as no port; a missing value
// gives the default.
quint16 webDavPort(const QJsonObject& config)
{
    const int port = Config::webdavSection(config).value(QStringLiteral("port")).toInt(kDefaultWebDavPort);
    return port > 0 && port <= 65535 ? quint16(port) : 0;
}

QSslConfiguration readyTlsConfiguration() { return CertManager::instance().sslConfiguration(); }

// The domain the certificate is issued for, for the sites' addresses. The certificate code does
// not name one yet (the dashboard address goes without it too), so sites use their address.
QString certificateDomain() { return QString(); }

bool namesOneAddress(const QString& bindAddress)
{
    const QHostAddress address(bindAddress);
    return !address.isNull() && address != QHostAddress(QHostAddress::AnyIPv4)
           && address != QHostAddress(QHostAddress::AnyIPv6) && address != QHostAddress(QHostAddress::Any);
}
} // namespace

// The ports a site may not take because the server's own services use them. saveSites starts its
// check from this set; a LAN or WebDAV port of 0 is left out.
QSet<quint16> reservedSitePorts()
{
    const QJsonObject& config = Config::root();
    QSet<quint16> ports{Config::httpPort(config), kSmbPort};
    if (const quint16 lan = Config::httpLanPort(config))
        ports.insert(lan);
    if (const quint16 webdav = webDavPort(config))
        ports.insert(webdav);
    return ports;
}

CustomHttpManager::CustomHttpManager(QObject* parent) : QObject(parent) {}

CustomHttpManager::~CustomHttpManager() { clearSites(); }

void CustomHttpManager::clearSites()
{
    // Listeners are stopped before their objects are deleted.
    stopAll();
    for (CustomHttpSite* site : sites_)
        delete site;
    sites_.clear();
}

void CustomHttpManager::reloadFromConfig() { applyConfig(Config::httpSites(Config::root())); }

// Takes the settings by value because an empty bind address is filled in from the server's own.
// HTTPS needs three things together: the site does not switch it off, TLS is enabled for the
// server, and a certificate is ready. Otherwise the site gets an empty TLS configuration.
void CustomHttpManager::configureSite(CustomHttpSite* site, HttpSiteConfig config) const
{
    const bool https = config.tls != QLatin1String("off") && Config::tlsEnabled(Config::root()) && tlsCertificateReady();
    if (config.bindAddress.isEmpty())
        config.bindAddress = Config::bindAddress(Config::root());
    site->configure(config, https, https ? readyTlsConfiguration() : QSslConfiguration());
}

// A site that stays in the list keeps its object, and with it its listener and connections:
// its new settings reach new connections only, and a new port opens a new listener while the
// old one finishes what it has. Sites that left the list go.
void CustomHttpManager::applyConfig(const QJsonArray& sites)
{
    // The old list moves aside and sites_ starts empty. Each site found again is taken out of
    // previous, so what remains there at the end is what has to go. An entry that cannot be parsed
    // also leaves its old object there.
    QVector<CustomHttpSite*> previous;
    previous.swap(sites_);
    for (const QJsonValue& value : sites) {
        HttpSiteConfig config;
        QString error;
        if (!HttpSiteConfig::fromJson(value.toObject(), &config, &error)) {
            logWarn(QStringLiteral("HTTP site skipped: %1").arg(error));
            continue;
        }
        // Site roots lie in the storage root: none is made on the disk beneath a missing one.
        if (!makeStorageFolders(config.rootAbs) && errno != ENODEV)
            logWarn(QStringLiteral("HTTP site %1: cannot create root %2").arg(config.id, config.rootAbs));
        const auto kept = std::find_if(previous.begin(), previous.end(),
                                       [&config](const CustomHttpSite* site) { return site->config().id == config.id; });
        CustomHttpSite* site = nullptr;
        if (kept != previous.end()) {
            site = *kept;
            // Taken out so that the clean-up below does not delete it; a second entry with the
            // same id would get an object of its own.
            previous.erase(kept);
            // startAll only starts sites, so one that is no longer to run has to be stopped here.
            if ((!masterEnabled_ || !config.enabled) && site->isRunning())
                site->stop();
        } else {
            site = new CustomHttpSite(this);
        }
        configureSite(site, config);
        sites_.append(site);
    }
    for (CustomHttpSite* site : previous) {
        site->stop();
        delete site;
    }
    // Reaches sites that are already running too, which is how a kept site comes to open a
    // listener on a changed port.
    if (masterEnabled_)
        startAll();
}

void CustomHttpManager::setEnabled(bool on)
{
    masterEnabled_ = on;
    if (on)
        startAll();
    else
        stopAll();
}

void CustomHttpManager::startAll()
{
    if (!masterEnabled_)
        return;
    for (CustomHttpSite* site : sites_) {
        // One site that fails to start is logged and the rest still get their turn.
        if (site->config().enabled && !site->start())
            logWarn(QStringLiteral("HTTP site %1: %2").arg(site->config().id, site->message()));
    }
}

void CustomHttpManager::stopAll()
{
    for (CustomHttpSite* site : sites_)
        site->stop();
}

CustomHttpSite* CustomHttpManager::findSite(const QString& id) const
{
    for (CustomHttpSite* site : sites_) {
        if (site->config().id == id)
            return site;
    }
    return nullptr;
}

// Starts one site even if its stored setting is off. The switch is set in the site object only and
// not saved, so the next applyConfig brings the stored value back. The error pointer is written
// without a test and must not be null.
bool CustomHttpManager::startSite(const QString& id, QString* error)
{
    CustomHttpSite* site = findSite(id);
    if (!site) {
        *error = QStringLiteral("unknown_site");
        return false;
    }
    if (!masterEnabled_) {
        *error = QStringLiteral("service_stopped");
        return false;
    }
    HttpSiteConfig config = site->config();
    config.enabled = true;
    configureSite(site, config);
    if (!site->start()) {
        *error = site->message();
        return false;
    }
    return true;
}

// Stops the site without touching its enabled setting, so a later startAll, after a saved list or
// a switch of the service, starts it again if it is enabled.
bool CustomHttpManager::stopSite(const QString& id, QString* error)
{
    CustomHttpSite* site = findSite(id);
    if (!site) {
        *error = QStringLiteral("unknown_site");
        return false;
    }
    site->stop();
    return true;
}

// All or nothing: the first entry that fails ends the call with a code in error, before the
// configuration or a running site has been touched.
bool CustomHttpManager::saveSites(const QJsonArray& sites, QString* error)
{
    // Grows with each accepted site, so one test covers both the server's ports and those of
    // earlier sites. Of two sites on 8080, the second gets "port_in_use".
    QSet<quint16> taken = reservedSitePorts();
    QSet<QString> ids;
    QJsonArray normalised;
    // A site saved with such a name before keeps it; refusing it would block every other change.
    QSet<QString> storedNames;
    for (const QJsonValue& stored : Config::root().value(QStringLiteral("httpSites")).toArray())
        storedNames.insert(stored.toObject().value(QStringLiteral("name")).toString());
    for (const QJsonValue& value : sites) {
        HttpSiteConfig config;
        if (!HttpSiteConfig::fromJson(value.toObject(), &config, error))
            return false;
        // Judged as sent: trimming would quietly take a trailing U+0085 or tab away.
        const QString givenName = value.toObject().value(QStringLiteral("name")).toString();
        if (hasUnwritableNameCharacter(givenName) && !storedNames.contains(givenName)) {
            *error = QString::fromLatin1(kUnwritableNameCode);
            return false;
        }
        if (config.name.size() > HttpSiteConfig::kMaxNameLength) {
            *error = QStringLiteral("invalid_name");
            return false;
        }
        if (ids.contains(config.id)) {
            *error = QStringLiteral("duplicate_id");
            return false;
        }
        if (taken.contains(config.port)) {
            *error = QStringLiteral("port_in_use");
            return false;
        }
        ids.insert(config.id);
        taken.insert(config.port);
        // What is stored is the parsed form and not the JSON as sent, so the file and the sites
        // work from the same values.
        normalised.append(config.toJson());
    }
    // A reference to the live configuration: the insert takes effect at once, which is why the
    // previous value is kept and put back if saving fails.
    QJsonObject& config = Config::root();
    const QJsonValue previous = config.value(QStringLiteral("httpSites"));
    config.insert(QStringLiteral("httpSites"), normalised);
    if (!Config::save(config, error)) {
        // The list in force stays the saved one; no later save of other settings brings this one in.
        if (previous.isUndefined())
            config.remove(QStringLiteral("httpSites"));
        else
            config.insert(QStringLiteral("httpSites"), previous);
        return false;
    }
    // Only a list that is safely stored reaches the sites, so a restart finds the same ones.
    applyConfig(normalised);

    // The rules are given as one full list, hence the server's own ports beside those of the
    // sites. listenPorts already sees the new list, as it reads the configuration changed above.
    QList<quint16> ports;
    for (quint16 port : listenPorts())
        ports << port;
    ports << Config::httpPort(config);
    if (const quint16 lan = Config::httpLanPort(config))
        ports << lan;
    if (const quint16 webdav = webDavPort(config))
        ports << webdav;
    ensureFirewallRules(ports, QStringLiteral("LUMO Server"));
    return true;
}

// Taken from the stored list without asking whether a site is enabled or running, so a stopped
// site's port is included.
QVector<quint16> CustomHttpManager::listenPorts() const
{
    QVector<quint16> ports;
    for (const QJsonValue& value : Config::httpSites(Config::root())) {
        const int port = value.toObject().value(QStringLiteral("port")).toInt(0);
        if (port >= 1 && port <= 65535)
            ports << quint16(port);
    }
    return ports;
}

// "running" tells the state of the master switch, while "listening" counts the sites that really
// run; the service can be running with none listening. "port" is filled only when exactly one site
// listens and is null otherwise.
QJsonObject CustomHttpManager::statusJson() const
{
    QStringList ports;
    for (const CustomHttpSite* site : sites_) {
        if (site->isRunning())
            ports << QString::number(site->config().port);
    }
    QString message;
    if (!masterEnabled_)
        message = QStringLiteral("已停止，自定义站点不可访问");
    else if (sites_.isEmpty())
        message = QStringLiteral("运行中（尚未添加站点）");
    else if (ports.isEmpty())
        message = QStringLiteral("已开启，但没有站点在监听");
    else
        message = QStringLiteral("%1 个站点监听 %2").arg(ports.size()).arg(ports.join(QStringLiteral(", ")));
    const bool autostart = Config::autostartEnabled(Config::root(), QStringLiteral("httpsites"));
    return QJsonObject{{QStringLiteral("id"), QStringLiteral("httpsites")},
                       {QStringLiteral("name"), QStringLiteral("HTTP")},
                       {QStringLiteral("enabled"), autostart},
                       {QStringLiteral("autostart"), autostart},
                       {QStringLiteral("running"), masterEnabled_},
                       {QStringLiteral("port"), ports.size() == 1 ? QJsonValue(ports.first().toInt()) : QJsonValue()},
                       {QStringLiteral("siteCount"), sites_.size()},
                       {QStringLiteral("listening"), ports.size()},
                       {QStringLiteral("message"), message}};
}

QJsonArray CustomHttpManager::sitesJson() const
{
    QJsonArray list;
    for (const CustomHttpSite* site : sites_) {
        QJsonObject status = site->statusJson();
        // The scheme follows what the site reports and not its setting, since a site set to TLS
        // serves without it while no certificate is ready.
        status.insert(QStringLiteral("url"), siteUrl(site->config(), status.value(QStringLiteral("https")).toBool()));
        status.insert(QStringLiteral("masterEnabled"), masterEnabled_);
        list.append(status);
    }
    return list;
}

QString CustomHttpManager::siteUrl(const HttpSiteConfig& config, bool https)
{
    // A site bound to one address is reached there and nowhere else.
    QString host = namesOneAddress(config.bindAddress) ? config.bindAddress : certificateDomain();
    if (host.isEmpty())
        host = QStringLiteral("127.0.0.1");
    if (QHostAddress(host).protocol() == QAbstractSocket::IPv6Protocol)
        host = QStringLiteral("[%1]").arg(host);
    return QStringLiteral("%1://%2:%3/").arg(https ? QStringLiteral("https") : QStringLiteral("http"), host).arg(config.port);
}
