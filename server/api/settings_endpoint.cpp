#include "server/api/settings_endpoints.h"

#include "server/api/admin_handler.h"
#include "server/api/api_body.h"
#include "server/api/api_router.h"
#include "server/app/application.h"
#include "server/app/storage_root_move.h"
#include "common/config.h"
#include "common/paths.h"
#include "server/net/tls_state.h"
#include "server/http/listener_slot.h"
#include "server/http/response_factories.h"
#include "server/media/transcode_job.h"
#include "server/net/cert_manager.h"
#include "server/net/duckdns_service.h"
#include "server/net/update_checker.h"
#include "server/sharing/smb_service.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>

#include <cmath>
#include <memory>

namespace {
constexpr int kReloadDelayMs = 200;
constexpr int kDefaultCheckIntervalHours = 24;
constexpr int kDefaultRenewDays = 30;
constexpr int kDefaultValidDays = 3650;
constexpr int kDefaultWebDavPort = 7005;
constexpr int kDefaultSmbPort = 445;
const char* const kPriorities[] = {"idle", "belowNormal", "normal"};
// Keys whose change needs the listeners restarted.
const char* const kListenerKeys[] = {"httpPort", "bindAddress", "tls", "webdav", "duckdns"};

using SectionReader = QJsonObject (*)(const QJsonObject&);

// A storage failure carries the move's report beside the error.
HttpResponse storageFailure(int status, const QString& error, const QJsonObject& report)
{
    return jsonResponse(status, QJsonObject{{QStringLiteral("error"), error},
                                            {QStringLiteral("ok"), false},
                                            {QStringLiteral("storageMigrate"), report}});
}

bool isIntegral(const QJsonValue& value)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && std::floor(number) == number;
}

// The current section with the body's keys over it, minus those named in `skipped`.
QJsonObject mergedSection(const QJsonObject& config, SectionReader read, const QJsonValue& changes,
                          const QStringList& skipped = QStringList())
{
    QJsonObject section = read(config);
    const QJsonObject given = changes.toObject();
    for (auto it = given.begin(); it != given.end(); ++it) {
        if (!skipped.contains(it.key()))
            section.insert(it.key(), it.value());
    }
    return section;
}

QJsonObject mergedMedia(const QJsonObject& config, const QJsonValue& changes)
{
    QJsonObject media = mergedSection(config, &Config::mediaSection, changes);
    const QString priority = media.value(QStringLiteral("processPriority")).toString();
    bool known = false;
    for (const char* name : kPriorities)
        known = known || priority == QLatin1String(name);
    if (!known || !media.value(QStringLiteral("processPriority")).isString())
        media.insert(QStringLiteral("processPriority"), QStringLiteral("belowNormal"));
    if (changes.toObject().contains(QStringLiteral("autoProfiles")))
        media.insert(QStringLiteral("autoProfiles"), sanitizeProfiles(changes.toObject().value(QStringLiteral("autoProfiles")).toArray()));
    return media;
}

QJsonObject mergedDuckDns(const QJsonObject& config, const QJsonValue& changes)
{
    QStringList skipped{QStringLiteral("updateNow"), QStringLiteral("tokenConfigured")};
    const QJsonValue token = changes.toObject().value(QStringLiteral("token"));
    // A blank token in the form means "keep the one stored".
    if (!token.isString() || token.toString().trimmed().isEmpty())
        skipped << QStringLiteral("token");
    return mergedSection(config, &Config::duckdnsSection, changes, skipped);
}

QJsonObject mergedUpdates(const QJsonObject& config, const QJsonValue& changes)
{
    QJsonObject updates = mergedSection(config, &Config::updatesSection, changes, {QStringLiteral("manifestUrl")});
    const QJsonValue interval = updates.value(QStringLiteral("checkIntervalHours"));
    const int hours = interval.isDouble() ? interval.toInt(kDefaultCheckIntervalHours) : kDefaultCheckIntervalHours;
    updates.insert(QStringLiteral("checkIntervalHours"), qMax(0, hours));
    updates.insert(QStringLiteral("channel"), QStringLiteral("stable"));
    if (updates.value(QStringLiteral("manifestUrl")).toString().trimmed().isEmpty())
        updates.insert(QStringLiteral("manifestUrl"), Config::defaultManifestUrl());
    return updates;
}

// Refused before anything is merged, so that a bad value never reaches a listener.
QString invalidListenerValue(const QJsonObject& body)
{
    if (body.contains(QStringLiteral("httpPort"))) {
        const QJsonValue port = body.value(QStringLiteral("httpPort"));
        if (isIntegral(port) && (port.toDouble() < 1 || port.toDouble() > 65535))
            return QStringLiteral("invalid_port");
    }
    if (body.contains(QStringLiteral("bindAddress"))) {
        const QString address = body.value(QStringLiteral("bindAddress")).toString().trimmed();
        if (!address.isEmpty() && QHostAddress(address).isNull())
            return QStringLiteral("invalid_bind_address");
    }
    return QString();
}

// A section that is no object, or a list that is no array, would be read as empty and undo
// what is stored.
bool hasWrongShape(const QJsonObject& body)
{
    for (const char* key : {"smb", "webdav", "security", "sync", "media", "tls", "duckdns", "updates"}) {
        const QJsonValue section = body.value(QLatin1String(key));
        if (!section.isUndefined() && !section.isObject())
            return true;
    }
    return !listOrAbsent(body.value(QStringLiteral("media")).toObject(), QStringLiteral("autoProfiles"));
}

// The certificate names the server: a stored common name that is the old server name (as a new
// box's settings hold it) follows the new one; one set apart from the name stays.
void commonNameFollows(QJsonObject& next, const QString& serverName)
{
    QJsonObject tls = next.value(QStringLiteral("tls")).toObject();
    const QJsonValue commonName = tls.value(QStringLiteral("commonName"));
    if (!commonName.isString() || commonName.toString() != Config::serverName(next))
        return;
    tls.insert(QStringLiteral("commonName"), serverName);
    next.insert(QStringLiteral("tls"), tls);
}

// Steps that need nothing but the body and the configuration.
void mergeTopLevel(QJsonObject& next, const QJsonObject& body)
{
    if (body.contains(QStringLiteral("serverName"))) {
        commonNameFollows(next, jsonText(body, QStringLiteral("serverName")));
        next.insert(QStringLiteral("serverName"), jsonText(body, QStringLiteral("serverName")));
    }
    if (body.contains(QStringLiteral("httpPort"))) {
        const QJsonValue port = body.value(QStringLiteral("httpPort"));
        next.insert(QStringLiteral("httpPort"), isIntegral(port) ? port.toInt() : int(Config::httpPort(Config::root())));
    }
    if (body.contains(QStringLiteral("bindAddress")))
        next.insert(QStringLiteral("bindAddress"), body.value(QStringLiteral("bindAddress")).toString().trimmed());
}

void mergeSections(QJsonObject& next, const QJsonObject& body)
{
    static const struct {
        const char* key;
        SectionReader read;
    } kPlainSections[] = {{"smb", &Config::smbSection},
                          {"webdav", &Config::webdavSection},
                          {"security", &Config::securitySection},
                          {"sync", &Config::syncSection}};
    for (const auto& section : kPlainSections) {
        const QString key = QLatin1String(section.key);
        if (body.contains(key))
            next.insert(key, mergedSection(next, section.read, body.value(key)));
    }
    if (body.contains(QStringLiteral("media")))
        next.insert(QStringLiteral("media"), mergedMedia(next, body.value(QStringLiteral("media"))));
    if (body.contains(QStringLiteral("tls")))
        next.insert(QStringLiteral("tls"), mergedSection(next, &Config::tlsSection, body.value(QStringLiteral("tls")),
                                                         {QStringLiteral("regenerate"), QStringLiteral("forceIssue")}));
    if (body.contains(QStringLiteral("duckdns")))
        next.insert(QStringLiteral("duckdns"), mergedDuckDns(next, body.value(QStringLiteral("duckdns"))));
    if (body.contains(QStringLiteral("updates")))
        next.insert(QStringLiteral("updates"), mergedUpdates(next, body.value(QStringLiteral("updates"))));
}

quint16 webDavPortOf(const QJsonObject& config)
{
    const int port = Config::webdavSection(config).value(QStringLiteral("port")).toInt(kDefaultWebDavPort);
    return port > 0 && port <= 65535 ? quint16(port) : 0;
}

quint16 smbPortOf(const QJsonObject& config)
{
    return quint16(Config::smbSection(config).value(QStringLiteral("port")).toInt(kDefaultSmbPort));
}

// A new main, WebDAV or SMB port that another listener of ours holds, or that something else on the
// machine holds, would leave that listener deaf after the reload: refused, with nothing changed.
bool takesBusyPort(Application* app, const QJsonObject& body)
{
    QJsonObject next = Config::root();
    mergeTopLevel(next, body);
    mergeSections(next, body);
    const QString bind = listenAddress(Config::bindAddress(next));
    const quint16 main = Config::httpPort(next);
    const quint16 lan = Config::httpLanPort(next);
    const quint16 webDav = webDavPortOf(next);
    const quint16 smb = smbPortOf(next);
    const QVector<quint16> sites = app->httpSites().listenPorts();
    // The port itself is one holder; any second one is another listener of ours.
    const auto sharedWithOthers = [&](quint16 port) {
        int holders = sites.count(port);
        for (const quint16 listener : {main, lan, webDav, smb})
            holders += listener == port ? 1 : 0;
        return holders > 1;
    };
    if (body.contains(QStringLiteral("httpPort")) && main != app->apiPort()
        && (sharedWithOthers(main) || !canListenAt(bind, main)))
        return true;
    const bool webDavMoves = body.value(QStringLiteral("webdav")).toObject().contains(QStringLiteral("port"))
                             && webDav != 0 && webDav != webDavPortOf(Config::root());
    if (webDavMoves && (sharedWithOthers(webDav) || !canListenAt(bind, webDav)))
        return true;
    // smbd ends on its old port before it learns the new one cannot be bound.
    const bool smbMoves = body.value(QStringLiteral("smb")).toObject().contains(QStringLiteral("port"))
                          && smb != smbPortOf(Config::root());
    return smbMoves && (sharedWithOthers(smb) || !canListenAt(bind, smb));
}

bool restartsListeners(const QJsonObject& body)
{
    for (const char* key : kListenerKeys) {
        if (body.contains(QLatin1String(key)))
            return true;
    }
    return false;
}

QJsonObject settingsView(Application* app)
{
    const QJsonObject& config = Config::root();
    QJsonObject duckdns = Config::duckdnsSection(config);
    // The configured token, else the token file.
    const bool tokenConfigured = !duckDnsToken().isEmpty();
    duckdns.remove(QStringLiteral("token"));
    duckdns.insert(QStringLiteral("tokenConfigured"), tokenConfigured);
    QJsonObject storage = app->files().storageUsage();
    storage.insert(QStringLiteral("configuredRoot"), Config::storageRoot(config));
    storage.insert(QStringLiteral("defaultRoot"), defaultStorageRoot());
    return QJsonObject{{QStringLiteral("bindAddress"), Config::bindAddress(config)},
                       {QStringLiteral("certificate"), CertManager::instance().statusJson()},
                       {QStringLiteral("duckdns"), duckdns},
                       {QStringLiteral("duckdnsStatus"), app->duckDns().statusJson()},
                       {QStringLiteral("httpLanPort"), int(Config::httpLanPort(config))},
                       {QStringLiteral("httpPort"), int(Config::httpPort(config))},
                       {QStringLiteral("https"), app->isApiTls()},
                       {QStringLiteral("media"), Config::mediaSection(config)},
                       {QStringLiteral("ok"), true},
                       {QStringLiteral("security"), Config::securitySection(config)},
                       {QStringLiteral("serverName"), Config::serverName(config)},
                       {QStringLiteral("smb"), Config::smbSection(config)},
                       {QStringLiteral("storage"), storage},
                       {QStringLiteral("sync"), Config::syncSection(config)},
                       {QStringLiteral("tls"), Config::tlsSection(config)},
                       {QStringLiteral("updates"), Config::updatesSection(config)},
                       {QStringLiteral("webUrl"), app->dashboardUrl()},
                       {QStringLiteral("webdav"), Config::webdavSection(config)}};
}

bool isLetsEncryptProvider(const QJsonObject& tls)
{
    return tls.value(QStringLiteral("provider")).toString(QStringLiteral("selfsigned")) == QLatin1String("letsencrypt");
}

// Makes the self-signed certificate the configuration in memory asks for (a regeneration, or TLS
// on without one ready), before that configuration is saved: false with the reason when it
// cannot be made, and the old certificate stays in use.
bool makeNeededSelfSigned(const QJsonObject& body, QString* error)
{
    const QJsonObject tls = Config::tlsSection(Config::root());
    if (isLetsEncryptProvider(tls))
        return true;
    const bool regenerate = body.value(QStringLiteral("tls")).toObject().value(QStringLiteral("regenerate")).toBool(false);
    CertManager& certificates = CertManager::instance();
    if (!regenerate && !(Config::tlsEnabled(Config::root()) && !certificates.ready()))
        return true;
    const QString commonName = tls.value(QStringLiteral("commonName")).toString(Config::serverName(Config::root()));
    return certificates.generateSelfSigned(commonName, tls.value(QStringLiteral("validDays")).toInt(kDefaultValidDays), error);
}

// Issues or renews a Let's Encrypt certificate, or checks the self-signed one, as the saved
// "tls" section says.
void applyCertificateStep(Application* app, const QJsonObject& body)
{
    const QJsonObject requested = body.value(QStringLiteral("tls")).toObject();
    const bool regenerate = requested.value(QStringLiteral("regenerate")).toBool(false);
    const bool forceIssue = requested.value(QStringLiteral("forceIssue")).toBool(false);
    const QJsonObject tls = Config::tlsSection(Config::root());
    CertManager& certificates = CertManager::instance();
    if (isLetsEncryptProvider(tls)) {
        if (forceIssue || regenerate || !certificates.ready()
            || certificates.needsRenewal(tls.value(QStringLiteral("renewDaysBeforeExpiry")).toInt(kDefaultRenewDays)))
            app->duckDns().requestCertificate(regenerate || forceIssue);
        return;
    }
    if (!regenerate && Config::tlsEnabled(Config::root()))
        certificates.ensureCertificate();
}

// The checks made before anything changes; false with the refusal in `answer`.
bool acceptSettingsBody(Application* app, const HttpRequest& request, QJsonObject* body, HttpResponse* answer)
{
    if (!parseJsonObjectBody(request.body, body) || hasWrongShape(*body)) {
        *answer = jsonFailure(400, QStringLiteral("invalid_json"));
        return false;
    }
    const QString invalid = invalidListenerValue(*body);
    if (!invalid.isEmpty()) {
        *answer = jsonFailure(400, invalid);
        return false;
    }
    const QJsonObject smb = body->value(QStringLiteral("smb")).toObject();
    const QJsonValue workgroup = smb.value(QStringLiteral("workgroup"));
    // Only a text names a workgroup: a number, null or a list would be stored as it came.
    const QString problem = smb.contains(QStringLiteral("workgroup")) && !workgroup.isString()
                                ? QString::fromUtf8("工作组无法用于 SMB（not a text）")
                                : SmbService::workgroupProblem(workgroup.toString());
    if (!problem.isEmpty()) {
        *answer = jsonFailure(400, QStringLiteral("invalid_workgroup"), problem);
        return false;
    }
    if (takesBusyPort(app, *body)) {
        *answer = jsonFailure(400, QStringLiteral("port_in_use"));
        return false;
    }
    return true;
}

// Every answer but 200 leaves the configuration in memory as it was, apart from a storage
// root that was moved (and saved) on the way. `move` is the storage step's change, prepared
// and copied, when the body names a storage root.
HttpResponse applySettings(Application* app, const QJsonObject& body, StorageRootMove* move)
{
    QJsonObject next = Config::root();
    mergeTopLevel(next, body);
    QJsonObject storageMigrate;
    if (move) {
        QString error;
        if (!app->finishStorageRootChange(*move, &storageMigrate, &error))
            return storageFailure(error == QLatin1String("needs_confirm") ? 409 : 400, error, storageMigrate);
        next.insert(QStringLiteral("storageRoot"), Config::root().value(QStringLiteral("storageRoot")));
    }
    mergeSections(next, body);

    const QJsonObject previous = Config::root();
    Config::root() = next;
    // A change whose certificate cannot be made saves nothing.
    QString certificateError;
    if (!makeNeededSelfSigned(body, &certificateError)) {
        Config::root() = previous;
        return jsonFailure(500, certificateError);
    }
    QString saveError;
    if (!Config::save(Config::root(), &saveError)) {
        Config::root() = previous;
        return jsonFailure(500, QStringLiteral("save_failed"), saveError);
    }
    // SMB takes the saved values; starting and stopping it is the services endpoint's.
    app->serviceManager().smbSettingsChanged();
    app->duckDns().reload();
    app->updateChecker().reloadConfig();
    applyCertificateStep(app, body);
    if (body.value(QStringLiteral("duckdns")).toObject().value(QStringLiteral("updateNow")).toBool(false))
        app->duckDns().updateNow();
    if (body.value(QStringLiteral("media")).toObject().contains(QStringLiteral("processPriority")))
        app->media().applyPriority();
    const bool restarting = restartsListeners(body);
    if (restarting)
        ApiRouter::reloadHttpsLater(app);
    const bool https = app->isApiTls() || (Config::tlsEnabled(Config::root()) && tlsCertificateReady());
    return jsonResponse(200, QJsonObject{{QStringLiteral("certificate"), CertManager::instance().statusJson()},
                                         {QStringLiteral("duckdnsStatus"), app->duckDns().statusJson()},
                                         {QStringLiteral("https"), https},
                                         {QStringLiteral("ok"), true},
                                         {QStringLiteral("restartingHttp"), restarting},
                                         {QStringLiteral("storage"), app->files().storageUsage()},
                                         {QStringLiteral("storageMigrate"), storageMigrate},
                                         {QStringLiteral("webUrl"), app->dashboardUrl()}});
}

// A storage-root change copies the old tree on this pool thread while the Qt thread goes on
// answering other callers; the steps before and after the copy run on the Qt thread.
HttpResponse settingsWithStorageRoot(Application* app, const QJsonObject& body)
{
    const QString requested = body.value(QStringLiteral("storageRoot")).toString().trimmed();
    const bool confirm = body.value(QStringLiteral("confirmStorageMigrate")).toBool(false);
    auto move = std::make_shared<std::shared_ptr<StorageRootMove>>();
    if (!runOnAppThread(app, [app, requested, confirm, move] { *move = app->prepareStorageRootChange(requested, confirm); })
        || !*move)
        return jsonFailure(503, QStringLiteral("service_stopping"));
    StorageRootMove& change = **move;
    if (change.needsCopy())
        change.copy([app] { return app->isStopping(); });
    auto answer = std::make_shared<HttpResponse>(jsonFailure(503, QStringLiteral("service_stopping")));
    runOnAppThread(app, [app, body, move, answer] { *answer = applySettings(app, body, move->get()); });
    return *answer;
}
} // namespace

void ApiRouter::reloadHttpsLater(Application* app)
{
    QTimer::singleShot(kReloadDelayMs, app, [app] { app->reloadHttps(); });
}

HttpResponse ApiRouter::handleSettings(Application* app, const HttpRequest& request)
{
    HttpResponse response;
    AuthSession session;
    if (!requireSession(app, request, &session, &response))
        return response;
    if (request.method == QLatin1String("GET"))
        return jsonResponse(200, settingsView(app));
    if (request.method != QLatin1String("PUT") && request.method != QLatin1String("PATCH"))
        return methodNotAllowedResponse();
    if (!requireAdmin(app, session, &response))
        return response;
    QJsonObject body;
    if (!acceptSettingsBody(app, request, &body, &response))
        return response;
    if (body.contains(QStringLiteral("storageRoot")))
        return deferredResponse([app, body] { return settingsWithStorageRoot(app, body); });
    return applySettings(app, body, nullptr);
}
