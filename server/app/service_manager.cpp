/*
 * Switches seven services on and off and reports their state as JSON. Switch requests go through
 * control(), which drives the SMB and WebDAV objects, passes the custom sites to their manager if
 * one was set, and otherwise only flips an in-memory flag. Settings are read from the global
 * Config::root() whenever needed, and each service object receives them through a configure step
 * that comes before its start. init() hands over shares and accounts before anything starts.
 * Autostart is the stored setting and running is the live state, so the two can differ until the
 * next init().
 */
#include "server/app/service_manager.h"

#include "common/config.h"
#include "common/logger.h"
#include "server/net/tls_state.h"
#include "server/sharing/custom_http_manager.h"

#include <QSslConfiguration>

namespace {
// These ids serve as keys three ways: in control requests, in status entries and for the autostart
// setting. A new id needs a place in serviceIds(), control(), isRunning() and statusList(), which
// each spell out their own cases.
const QString kApi = QStringLiteral("api");
const QString kSmb = QStringLiteral("smb");
const QString kWebDav = QStringLiteral("webdav");
const QString kHttpSites = QStringLiteral("httpsites");
const QString kSync = QStringLiteral("sync");
const QString kMedia = QStringLiteral("media");
const QString kPhotos = QStringLiteral("photos");

constexpr int kDefaultWebDavPort = 7005;

QSslConfiguration readyTlsConfiguration() { return CertManager::instance().sslConfiguration(); }

bool autostartOf(const QString& id) { return Config::autostartEnabled(Config::root(), id); }

// The short reply for a request that was refused before anything was switched; it carries no id
// and no status list, unlike a failed start.
QJsonObject failure(const QString& code)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), code}};
}
} // namespace

bool webDavForceHttps(const QJsonObject& webdavSection, bool* certificateReady)
{
    const bool ready = tlsCertificateReady();
    // Filled in before the TLS switch is looked at, so the caller learns the certificate's state
    // even when the answer is false.
    if (certificateReady)
        *certificateReady = ready;
    if (!Config::tlsEnabled(Config::root()))
        return false;
    // With TLS on, a ready certificate alone decides for HTTPS. Without one, a section lacking
    // forceHttps still gives true, and only an explicit false allows plain HTTP.
    return ready || webdavSection.value(QStringLiteral("forceHttps")).toBool(true);
}

QStringList ServiceManager::serviceIds() { return {kApi, kSmb, kWebDav, kHttpSites, kSync, kMedia, kPhotos}; }

// `enabled` fills both the "enabled" and the "autostart" field, so callers pass the autostart
// setting here and the live state as `running`.
QJsonObject ServiceManager::serviceEntry(const QString& id, const QString& name, bool enabled, bool running,
                                         const QJsonValue& port, const QString& message)
{
    return QJsonObject{{QStringLiteral("id"), id},           {QStringLiteral("name"), name},
                       {QStringLiteral("enabled"), enabled}, {QStringLiteral("autostart"), enabled},
                       {QStringLiteral("running"), running}, {QStringLiteral("port"), port},
                       {QStringLiteral("message"), message}};
}

void ServiceManager::configureWebDav(bool enabled)
{
    const QJsonObject& config = Config::root();
    const QJsonObject section = Config::webdavSection(config);
    bool certificateReady = false;
    const bool https = webDavForceHttps(section, &certificateReady);
    // The certificate goes along only when HTTPS is wanted and it is ready. TLS on, no certificate
    // and forceHttps unset gives https true with an empty QSslConfiguration; TLS off gives false
    // and an empty one, even if a certificate exists.
    webDav_.configure(enabled, section.value(QStringLiteral("port")).toInt(kDefaultWebDavPort), https,
                      Config::bindAddress(config),
                      https && certificateReady ? readyTlsConfiguration() : QSslConfiguration());
}

// Follows the autostart setting, not the live state: a WebDAV started by hand with autostart off
// is stopped here.
bool ServiceManager::reloadWebDavTransport()
{
    const bool enabled = autostartOf(kWebDav);
    configureWebDav(enabled);
    if (!enabled) {
        webDav_.stop();
        return true;
    }
    return webDav_.start();
}

bool ServiceManager::init(const ShareList& shares, AuthService* accounts)
{
    shares_ = shares;
    accounts_ = accounts;
    smb_.setShares(shares);
    configureSmb(autostartOf(kSmb));
    if (autostartOf(kSmb))
        startSmb();
    // Accounts and shares go in before the start below, so the first request already finds them.
    webDav_.setUserStore(accounts);
    webDav_.setShares(shares);
    const bool webDavOn = autostartOf(kWebDav);
    configureWebDav(webDavOn);
    // A failed start is only logged; init() goes on and the remaining services still get their
    // state.
    if (webDavOn && !webDav_.start())
        logWarn(QStringLiteral("WebDAV start: %1").arg(webDav_.message()));
    apiRunning_ = true;
    syncRunning_ = autostartOf(kSync);
    mediaRunning_ = autostartOf(kMedia);
    photosRunning_ = autostartOf(kPhotos);
    logInfo(QStringLiteral("Service manager ready"));
    return true;
}

void ServiceManager::configureSmb(bool enabled)
{
    const QJsonObject section = Config::smbSection(Config::root());
    smb_.configure(enabled, section.value(QStringLiteral("port")).toInt(445),
                   section.value(QStringLiteral("workgroup")).toString(QStringLiteral("WORKGROUP")),
                   section.value(QStringLiteral("allowAnonymous")).toBool(true));
}

bool ServiceManager::startSmb()
{
    configureSmb(true);
    // Set before the attempt, so that a start that fails halfway can still be followed by a real
    // stop.
    smbStarted_ = true;
    return smb_.start();
}

// Takes the switch from the SMB object rather than from autostart, so saving settings doesn't turn
// off an SMB that was started by hand.
void ServiceManager::smbSettingsChanged() { configureSmb(smb_.isEnabled()); }

void ServiceManager::stopSmb()
{
    if (smbStarted_)
        smb_.stop();
}

void ServiceManager::setWebDavContext(FileService* files, FileIndex* index)
{
    files_ = files;
    fileIndex_ = index;
    webDav_.setFileContext(files, index);
}

QJsonObject ServiceManager::control(const QString& id, const QString& action)
{
    // Exact spellings: "Start" is no action, and the action is judged before the id.
    bool start = false;
    if (action == QLatin1String("start"))
        start = true;
    else if (action != QLatin1String("stop") && action != QLatin1String("pause"))
        return failure(QStringLiteral("unknown_action"));

    if (id == kApi) {
        // The listener itself is the caller's affair.
        apiRunning_ = start;
    } else if (id == kSmb) {
        if (start) {
            // On failure the switch set by startSmb() stays on; the reply carries SMB's own
            // message and a status list taken after the attempt.
            if (!startSmb())
                return QJsonObject{{QStringLiteral("ok"), false},
                                   {QStringLiteral("id"), id},
                                   {QStringLiteral("action"), action},
                                   {QStringLiteral("running"), false},
                                   {QStringLiteral("error"), smb_.statusJson().value(QStringLiteral("message"))},
                                   {QStringLiteral("items"), statusList()}};
        } else {
            // stopSmb() does nothing if this process never started SMB, but the switch is turned
            // off in either case.
            stopSmb();
            configureSmb(false);
        }
    } else if (id == kWebDav) {
        if (start) {
            configureWebDav(true);
            if (!webDav_.start()) {
                return QJsonObject{{QStringLiteral("ok"), false},        {QStringLiteral("id"), id},
                                   {QStringLiteral("action"), action},   {QStringLiteral("running"), false},
                                   {QStringLiteral("error"), webDav_.message()}, {QStringLiteral("items"), statusList()}};
            }
        } else {
            webDav_.stop();
            configureWebDav(false);
        }
    } else if (id == kHttpSites) {
        if (sites_)
            sites_->setEnabled(start);
    } else if (id == kSync) {
        // Changes the running flag only; the stored autostart setting is untouched and decides
        // again at the next init().
        syncRunning_ = start;
    } else if (id == kMedia) {
        mediaRunning_ = start;
    } else if (id == kPhotos) {
        photosRunning_ = start;
    } else {
        return failure(QStringLiteral("unknown_service"));
    }
    logInfo(QStringLiteral("Service %1 -> %2").arg(id, action));
    // "running" is asked anew instead of echoing the action, so httpsites without a manager
    // reports false even after a start.
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("id"), id},
                       {QStringLiteral("action"), action},
                       {QStringLiteral("running"), isRunning(id)},
                       {QStringLiteral("items"), statusList()}};
}

bool ServiceManager::isRunning(const QString& id) const
{
    if (id == kApi)
        return apiRunning_;
    if (id == kSync)
        return syncRunning_;
    if (id == kMedia)
        return mediaRunning_;
    if (id == kPhotos)
        return photosRunning_;
    if (id == kSmb)
        return smb_.statusJson().value(QStringLiteral("running")).toBool(false);
    if (id == kWebDav)
        return webDav_.statusJson().value(QStringLiteral("running")).toBool(false);
    // For the sites, running means that their manager exists and is enabled.
    if (id == kHttpSites)
        return sites_ && sites_->isEnabled();
    return false; // unknown ids never run
}

QString ServiceManager::apiMessage() const
{
    if (!apiRunning_)
        return QStringLiteral("stopped");
    QString message = Config::tlsEnabled(Config::root()) && tlsCertificateReady() ? QStringLiteral("HTTPS ready")
                                                                                   : QStringLiteral("HTTP ready");
    // With TLS in use and a LAN port of 8080 the text becomes "HTTPS ready, LAN HTTP :8080"; port
    // 0 adds nothing.
    if (lanHttpPort_ > 0)
        message += QStringLiteral(", LAN HTTP :%1").arg(lanHttpPort_);
    return message;
}

QJsonArray ServiceManager::statusList() const
{
    QJsonArray list;
    list.append(serviceEntry(kApi, QStringLiteral("文件服务 API"), true, apiRunning_,
                             QJsonValue(int(Config::httpPort(Config::root()))), apiMessage()));
    QJsonObject smb = smb_.statusJson();
    // The service's own status is the base; id and autostart are written over it so both match the
    // keys used here.
    smb.insert(QStringLiteral("id"), kSmb);
    smb.insert(QStringLiteral("autostart"), autostartOf(kSmb));
    list.append(smb);
    QJsonObject webDav = webDav_.statusJson();
    webDav.insert(QStringLiteral("id"), kWebDav);
    webDav.insert(QStringLiteral("autostart"), autostartOf(kWebDav));
    list.append(webDav);
    if (sites_)
        list.append(sites_->statusJson());
    else
        list.append(serviceEntry(kHttpSites, QStringLiteral("HTTP"), autostartOf(kHttpSites), false, QJsonValue::Null,
                                 QStringLiteral("已停止，自定义站点不可访问")));
    list.append(serviceEntry(kSync, QStringLiteral("差分同步引擎"), autostartOf(kSync), syncRunning_, QJsonValue::Null,
                             QStringLiteral("差分同步引擎，提升大文件同步效率")));
    list.append(serviceEntry(kMedia, QStringLiteral("多媒体转码"), autostartOf(kMedia), mediaRunning_, QJsonValue::Null,
                             mediaRunning_ ? QStringLiteral("视频转码服务，转码后支持视频多分辨率")
                                           : QStringLiteral("低配设备不建议开启")));
    list.append(serviceEntry(kPhotos, QStringLiteral("图片智能归类"), autostartOf(kPhotos), photosRunning_,
                             QJsonValue::Null, QStringLiteral("图片智能归类服务")));
    return list;
}

bool ServiceManager::setAutostart(const QString& id, bool enabled, QString* error)
{
    // The API has no stored switch: true is accepted without saving, false is refused, and `error`
    // stays untouched.
    if (id == kApi)
        return enabled;
    if (!serviceIds().contains(id))
        return false;
    // A copy taken before the change, put back if saving fails, so memory never shows a setting
    // that isn't on disk.
    const QJsonObject previous = Config::root();
    if (Config::setAutostart(Config::root(), id, enabled, error))
        return true;
    Config::root() = previous;
    return false;
}

bool ServiceManager::startAll()
{
    // Single failures are dropped and the result is true regardless; statusList() shows what
    // really runs.
    for (const QString& id : serviceIds())
        control(id, QStringLiteral("start"));
    return true;
}

bool ServiceManager::stopAll()
{
    for (const QString& id : serviceIds()) {
        if (id != kApi)
            control(id, QStringLiteral("stop"));
    }
    return true;
}

void ServiceManager::reloadShares(const ShareList& shares)
{
    reloadSmb(shares);
    reloadWebDav(shares);
}

// Neither starts a stopped service.
void ServiceManager::reloadSmb(const ShareList& shares)
{
    shares_ = shares;
    // Handed over even while SMB is stopped, because startSmb() doesn't pass the shares again.
    smb_.setShares(shares);
    if (smb_.statusJson().value(QStringLiteral("running")).toBool(false))
        smb_.publishAll();
}

void ServiceManager::reloadWebDav(const ShareList& shares)
{
    webDav_.setShares(shares);
    // A stopped WebDAV keeps its present message and just holds the new shares.
    if (webDav_.statusJson().value(QStringLiteral("running")).toBool(false))
        webDav_.updateListeningMessage();
}
