/*
 * Keeps the server's settings as one JSON object: loading lays the stored keys over the defaults,
 * saving writes them back with a previous copy, and the typed readers fall back when a value is
 * missing or of the wrong kind. The Qt thread owns the live object and changes it in place. Other
 * threads read a published copy behind a mutex, which is refreshed when the live object is handed
 * out, loaded or saved, and once more when the event loop next runs.
 */
#include "common/config.h"

#include "common/atomic_file.h"
#include "common/json_file.h"
#include "common/logger.h"
#include "common/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QPair>
#include <QVector>
#include <QThread>

#include <atomic>
#include <cmath>

// The defaults resource lives in a static library: nothing links it unless it is named.
// (The macro must stand outside every namespace.)
static void initDefaultsResource() { Q_INIT_RESOURCE(config); }

namespace {
const char kDefaultServerName[] = "KOVA-Home";
const char kDefaultAdminUser[] = "admin";
const char kDefaultAdminPassword[] = "maple735";
const char kManifestUrl[] = "https://updates.kova-nas.net/stable/manifest.json";
constexpr int kDefaultHttpPort = 7000;
constexpr int kDefaultLanPort = 7001;

// A missing member, or one that is no object, gives an empty section, so callers need no check of
// their own.
QJsonObject sectionOf(const QJsonObject& config, const char* name) { return config.value(QLatin1String(name)).toObject(); }

// The section with every key of `defaults` that it lacks.
QJsonObject sectionWithDefaults(const QJsonObject& config, const char* name, const QJsonObject& defaults)
{
    QJsonObject section = sectionOf(config, name);
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        // Only absent keys are filled; one that is present with null or another kind stays as it
        // is.
        if (!section.contains(it.key()))
            section.insert(it.key(), it.value());
    }
    return section;
}

// The member when it is a JSON string, else `fallback`.
QString textOr(const QJsonObject& config, const char* key, const QString& fallback)
{
    const QJsonValue value = config.value(QLatin1String(key));
    return value.isString() ? value.toString() : fallback;
}

// A JSON number without a fraction, of any size (no conversion to an integer type yet).
bool isWholeNumber(const QJsonValue& value) { return value.isDouble() && std::trunc(value.toDouble()) == value.toDouble(); }

// Reads an integer port; anything outside 1..65535 (or not an integer) yields `fallback`.
int portValue(const QJsonValue& value, int fallback, bool* outOfRange)
{
    *outOfRange = false;
    // Leaves `outOfRange` false, so a caller can tell a value that is no whole number (7000.5,
    // "7000") from a number that is no port (70000).
    if (!isWholeNumber(value))
        return fallback;
    // The range is checked on the double, since converting a huge number to int first would be
    // undefined.
    const double number = value.toDouble();
    if (number < 1 || number > 65535) {
        *outOfRange = true;
        return fallback;
    }
    return int(number);
}

// The configuration holds the first administrator password and tokens: its owner's alone, also
// when a person made it readable to others.
void keepOwnerOnly(const QString& path)
{
    QFile file(path);
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                            | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // Nothing is changed or logged when no group or other bit is set, so a file already private
    // passes silently on each start.
    if (!file.exists() || !(file.permissions() & others))
        return;
    if (file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        logWarn(QStringLiteral("%1 was readable by others; it is now its owner's alone").arg(path));
    else
        logWarn(QStringLiteral("Cannot make %1 its owner's alone: %2").arg(path, file.errorString()));
}

// A configuration made or edited by hand has its previous copy from the first start on.
void keepPreviousCopyInStep(const QString& path)
{
    QFile file(path);
    QFile copy(previousCopyPath(path));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    // Compared by content, so an unchanged configuration causes no write at start-up.
    if (copy.open(QIODevice::ReadOnly) && copy.readAll() == bytes)
        return;
    QString error;
    // Only the copy is written, never the configuration itself; a failure is logged and loading
    // goes on.
    if (!writeFileAtomic(copy.fileName(), bytes, &error, FileAccess::Private))
        logWarn(QStringLiteral("Cannot write the previous copy %1: %2").arg(copy.fileName(), error));
}

// Other state of this server is there: a configuration missing now was lost, not never made.
QStringList otherStateFiles()
{
    QStringList present;
    // A previous copy alone is enough to count, since it shows that the file once existed.
    for (const QString& path : {usersFilePath(), groupsFilePath(), sessionsFilePath(), terminalsFilePath(), sharesFilePath()}) {
        if (QFileInfo::exists(path) || QFileInfo::exists(previousCopyPath(path)))
            present << QFileInfo(path).fileName();
    }
    return present;
}

// lumo.json is one object; what each setting holds is read key by key (keysOfWrongKind).
const JsonShape kConfigShape{JsonKind::Object, {}};

// The settings that hold another kind of value than their default ("serverName" a number,
// "tls.enabled" a text), each with the kind it should be. Such a setting reads as its default;
// the rest of the file counts as written.
QVector<QPair<QString, QString>> keysOfWrongKind(const QJsonObject& stored)
{
    // The built-in defaults serve as the list of kinds, so a default of another type changes what
    // is reported here.
    QJsonObject wanted = Config::builtinDefaults();
    // "autostart" has no built-in default; without this entry it would be skipped as an unknown
    // key.
    wanted.insert(QStringLiteral("autostart"), QJsonObject());
    QVector<QPair<QString, QString>> wrong;
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        const QJsonValue expected = wanted.value(it.key());
        // Unknown keys are passed over without a warning.
        if (expected.isUndefined())
            continue;
        // "httpPort" stored as the text "7000" is reported here, because its default is a number.
        if (it.value().type() != expected.type()) {
            wrong.append({it.key(), jsonKindText(expected.type())});
            continue;
        }
        if (!expected.isObject())
            continue;
        const QJsonObject section = it.value().toObject();
        const QJsonObject sectionDefaults = expected.toObject();
        for (auto member = section.begin(); member != section.end(); ++member) {
            // Every autostart switch is true or false.
            const QJsonValue inner = it.key() == QLatin1String("autostart") ? QJsonValue(true) : sectionDefaults.value(member.key());
            // Members without a default are skipped as well; the others are reported with their
            // section, as in "tls.enabled".
            if (!inner.isUndefined() && member.value().type() != inner.type())
                wrong.append({it.key() + QLatin1Char('.') + member.key(), jsonKindText(inner.type())});
        }
    }
    return wrong;
}

// Readers on other threads never touch the live object, which the Qt thread changes in
// place: they copy this one, which shares the live data until the next change detaches it.
struct PublishedConfig {
    // Guards `object` alone; the flag below is atomic and is used without the lock.
    QMutex mutex;
    QJsonObject object;
    // True while a refresh waits in the event loop, so many root() calls in one turn post a single
    // event.
    std::atomic<bool> refreshQueued{false};
};

PublishedConfig& published()
{
    static PublishedConfig instance;
    return instance;
}

QJsonObject& liveRoot()
{
    static QJsonObject object;
    return object;
}

// Without a Qt application every thread counts as its thread, as before.
bool onQtThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void publishIfRoot(const QJsonObject& config)
{
    // Told apart by address, not content: callers also pass configurations of their own, and those
    // must not replace what other threads see. Off the Qt thread the live object may be changing,
    // so it is not copied there.
    if (&config != &liveRoot() || !onQtThread())
        return;
    PublishedConfig& p = published();
    QMutexLocker lock(&p.mutex);
    // The copy shares its data with the source, so the lock is held only briefly.
    p.object = config;
}

// A caller of root() may change the object after the call: publish it again once the Qt
// thread is back in its event loop.
void queueRefresh()
{
    QCoreApplication* app = QCoreApplication::instance();
    // exchange() returns the old value, so true means a refresh is already waiting. Without an
    // application the flag is left alone, and a later call can still queue once there is one.
    if (!app || published().refreshQueued.exchange(true))
        return;
    QMetaObject::invokeMethod(
        app,
        [] {
            // Cleared before publishing, so a root() call after this turn queues a new refresh.
            published().refreshQueued = false;
            publishIfRoot(liveRoot());
        },
        Qt::QueuedConnection);
}
} // namespace

namespace Config {

// Changes made through the returned reference reach other threads only at the next publish:
// another root() call on the Qt thread, a save of this same object there, or the queued refresh.
QJsonObject& root()
{
    QJsonObject& object = liveRoot();
    if (onQtThread()) {
        publishIfRoot(object);
        queueRefresh();
    }
    return object;
}

QJsonObject current()
{
    // The Qt thread gets the live state with its latest changes; other threads may lag behind
    // until the next publish.
    if (onQtThread())
        return root();
    PublishedConfig& p = published();
    QMutexLocker lock(&p.mutex);
    // The returned copy is made before the lock is released, so a publish cannot change it midway.
    return p.object;
}

// Has two uses: it is the last resort of defaults(), and the type of each value tells
// keysOfWrongKind what to expect. That is why settings with nothing to suggest still appear, as an
// empty text or array.
QJsonObject builtinDefaults()
{
    QJsonObject o;
    o.insert(QStringLiteral("serverName"), QLatin1String(kDefaultServerName));
    o.insert(QStringLiteral("httpPort"), kDefaultHttpPort);
    o.insert(QStringLiteral("httpLanPort"), kDefaultLanPort);
    o.insert(QStringLiteral("bindAddress"), QStringLiteral("0.0.0.0"));
    o.insert(QStringLiteral("storageRoot"), QString());
    o.insert(QStringLiteral("smb"), QJsonObject{{QStringLiteral("enabled"), false},
                                                {QStringLiteral("port"), 445},
                                                {QStringLiteral("workgroup"), QStringLiteral("WORKGROUP")},
                                                {QStringLiteral("allowAnonymous"), true}});
    o.insert(QStringLiteral("webdav"), QJsonObject{{QStringLiteral("enabled"), true},
                                                   {QStringLiteral("port"), 7005},
                                                   {QStringLiteral("forceHttps"), true}});
    o.insert(QStringLiteral("sync"), QJsonObject{{QStringLiteral("defaultBlockSize"), 1048576},
                                                 {QStringLiteral("rsyncBlockSize"), 65536}});
    o.insert(QStringLiteral("media"), QJsonObject{{QStringLiteral("autoScan"), true},
                                                  {QStringLiteral("autoProfiles"), QJsonArray{QStringLiteral("720p")}},
                                                  {QStringLiteral("preset"), QStringLiteral("veryfast")},
                                                  {QStringLiteral("segmentSeconds"), 6},
                                                  {QStringLiteral("processPriority"), QStringLiteral("belowNormal")}});
    o.insert(QStringLiteral("security"), QJsonObject{{QStringLiteral("sessionTtlHours"), 72},
                                                     {QStringLiteral("trustTerminalDays"), 30}});
    o.insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), true},
                                                {QStringLiteral("provider"), QStringLiteral("selfsigned")},
                                                {QStringLiteral("autoGenerate"), true},
                                                {QStringLiteral("commonName"), QLatin1String(kDefaultServerName)},
                                                {QStringLiteral("acmeEmail"), QString()},
                                                {QStringLiteral("renewDaysBeforeExpiry"), 30},
                                                {QStringLiteral("renewCheckHours"), 12},
                                                {QStringLiteral("validDays"), 3650}});
    o.insert(QStringLiteral("duckdns"), QJsonObject{{QStringLiteral("enabled"), false},
                                                    {QStringLiteral("domain"), QString()},
                                                    {QStringLiteral("token"), QString()},
                                                    {QStringLiteral("updateIntervalMinutes"), 5}});
    o.insert(QStringLiteral("updates"), QJsonObject{{QStringLiteral("enabled"), true},
                                                    {QStringLiteral("channel"), QStringLiteral("stable")},
                                                    {QStringLiteral("checkIntervalHours"), 24},
                                                    {QStringLiteral("manifestUrl"), QLatin1String(kManifestUrl)},
                                                    {QStringLiteral("autoDownload"), false}});
    o.insert(QStringLiteral("defaultAdminUser"), QLatin1String(kDefaultAdminUser));
    o.insert(QStringLiteral("defaultAdminPassword"), QLatin1String(kDefaultAdminPassword));
    o.insert(QStringLiteral("httpSites"), QJsonArray());
    return o;
}

QJsonObject defaults()
{
    const QString program = programDir();
    // Tried in this order relative to the program's folder, not the working directory; the first
    // file that reads as an object wins whole, with no merging between them.
    for (const char* candidate : {"config/kova.default.json", "../config/kova.default.json",
                                  "../../server/config/kova.default.json"}) {
        QJsonObject object;
        if (readJsonObjectFile(QDir::cleanPath(program + QLatin1Char('/') + QLatin1String(candidate)), &object))
            return object;
    }
    // Must run before the ":/" path is read, or the linker may have left the resource out.
    initDefaultsResource();
    QJsonObject object;
    if (readJsonObjectFile(QStringLiteral(":/config/kova.default.json"), &object))
        return object;
    return builtinDefaults();
}

bool load(QJsonObject& config)
{
    // The defaults go in first so that stored keys can replace them; whatever the caller's object
    // held before is lost.
    config = defaults();
    const QString path = configFilePath();
    QJsonDocument stored;
    const StateFileRead read = readStateFile(path, kConfigShape, &stored, FileAccess::Private);
    const QJsonObject object = stored.object();
    // Replaces whole top-level values without merging sections. A stored "media" holding only
    // "preset" pushes out the default section with all its other members, which is why
    // mediaSection fills the gaps again on reading.
    for (auto it = object.begin(); it != object.end(); ++it)
        config.insert(it.key(), it.value());
    if (read == StateFileRead::Missing) {
        // A first start has none of these files and stays quiet; the error is for a configuration
        // that disappeared from a server already in use.
        const QStringList others = otherStateFiles();
        if (!others.isEmpty())
            logError(QStringLiteral("%1 is missing and has no previous copy while %2 %3 there; the configuration starts "
                                    "again from the defaults (address, ports, SMB, sites): restore %1 from a backup")
                         .arg(path, others.join(QStringLiteral(", ")),
                              others.size() == 1 ? QStringLiteral("is") : QStringLiteral("are")));
    }
    if (read == StateFileRead::Loaded) {
        // Checks the stored object rather than the merged one, so only what the file itself holds
        // is reported. The values are left as they are.
        for (const auto& key : keysOfWrongKind(object))
            logWarn(QStringLiteral("%1: \"%2\" is not %3; it reads as its default").arg(path, key.first, key.second));
        // Permissions are narrowed before the content is copied; the copy is created private on
        // its own account.
        keepOwnerOnly(path);
        keepPreviousCopyInStep(path);
    }
    // Never save defaults over a configuration we could not understand: it was kept aside, or,
    // when even that failed, nothing is saved.
    if (read == StateFileRead::Missing || read == StateFileRead::Damaged)
        save(config);
    // Has an effect only when the caller passed the live object. It is needed where no save ran,
    // since save() publishes by itself.
    publishIfRoot(config);
    logInfo(QStringLiteral("Config loaded: %1").arg(path));
    return true;
}

bool save(const QJsonObject& config, QString* error)
{
    // Published before the write, so other threads see the new settings even when the disk refuses
    // them; a failed save does not take them back.
    publishIfRoot(config);
    const QString path = configFilePath();
    QString cause;
    // The log gets the full path and the cause, while the caller gets a text with the file name
    // only, in the form isSaveFailure recognises.
    if (!saveWithPreviousCopy(path, QJsonDocument(config).toJson(QJsonDocument::Indented), &cause, FileAccess::Private)) {
        logError(QStringLiteral("Cannot write config: %1 (%2)").arg(path, cause));
        if (error)
            *error = saveFailureText(path, cause);
        return false;
    }
    return true;
}

// The copy shares its data until either side changes, so it is cheap to take and later changes to
// `config` do not show in it.
QJsonObject snapshot(const QJsonObject& config) { return config; }

QString serverName(const QJsonObject& config) { return textOr(config, "serverName", QLatin1String(kDefaultServerName)); }

quint16 httpPort(const QJsonObject& config)
{
    const QJsonValue value = config.value(QStringLiteral("httpPort"));
    bool outOfRange = false;
    const int port = portValue(value, kDefaultHttpPort, &outOfRange);
    // Only a whole number outside the range is logged: 70000 warns, while a missing value or a
    // text falls back to the default silently.
    if (outOfRange)
        logWarn(QStringLiteral("httpPort %1 is not a valid port; using %2").arg(value.toVariant().toString()).arg(kDefaultHttpPort));
    return quint16(port);
}

quint16 httpLanPort(const QJsonObject& config)
{
    const QJsonValue value = config.value(QStringLiteral("httpLanPort"));
    // Unlike httpPort, two cases part here: a missing value or a text gives 7001, while a whole
    // number outside 1..65535, such as 0 or 70000, gives 0 without a warning.
    if (!isWholeNumber(value))
        return kDefaultLanPort;
    bool outOfRange = false;
    return quint16(portValue(value, 0, &outOfRange));
}

QString bindAddress(const QJsonObject& config) { return textOr(config, "bindAddress", QStringLiteral("0.0.0.0")); }

QString defaultAdminUser(const QJsonObject& config)
{
    return textOr(config, "defaultAdminUser", QLatin1String(kDefaultAdminUser));
}

QString defaultAdminPassword(const QJsonObject& config)
{
    return textOr(config, "defaultAdminPassword", QLatin1String(kDefaultAdminPassword));
}

// Empty when the setting is absent, no text or only blanks, so callers have one case to test.
QString storageRoot(const QJsonObject& config) { return config.value(QStringLiteral("storageRoot")).toString().trimmed(); }

QJsonObject smbSection(const QJsonObject& config) { return sectionOf(config, "smb"); }
QJsonObject webdavSection(const QJsonObject& config) { return sectionOf(config, "webdav"); }
QJsonObject syncSection(const QJsonObject& config) { return sectionOf(config, "sync"); }
QJsonObject securitySection(const QJsonObject& config) { return sectionOf(config, "security"); }

QJsonObject duckdnsSection(const QJsonObject& config)
{
    const QJsonObject section = sectionOf(config, "duckdns");
    // The fallback stands in only for an absent or empty section; one holding just "enabled" is
    // returned as it is, without the other members.
    if (!section.isEmpty())
        return section;
    return QJsonObject{{QStringLiteral("enabled"), false},
                       {QStringLiteral("domain"), QString()},
                       {QStringLiteral("token"), QString()},
                       {QStringLiteral("updateIntervalMinutes"), 5}};
}

QJsonObject tlsSection(const QJsonObject& config)
{
    const QJsonObject section = sectionOf(config, "tls");
    if (!section.isEmpty())
        return section;
    // The common name follows the configured server name here, not the built-in one.
    return QJsonObject{{QStringLiteral("enabled"), true},
                       {QStringLiteral("autoGenerate"), true},
                       {QStringLiteral("commonName"), serverName(config)},
                       {QStringLiteral("validDays"), 3650}};
}

// A missing "enabled", or one that is not a boolean, counts as true; only a stored false turns TLS
// off.
bool tlsEnabled(const QJsonObject& config) { return tlsSection(config).value(QStringLiteral("enabled")).toBool(true); }

QJsonObject mediaSection(const QJsonObject& config)
{
    // These values repeat those in builtinDefaults(); change both together, or a section stored in
    // part will read differently from a fresh one.
    return sectionWithDefaults(config, "media",
                               {{QStringLiteral("autoScan"), true},
                                {QStringLiteral("autoProfiles"), QJsonArray{QStringLiteral("720p")}},
                                {QStringLiteral("preset"), QStringLiteral("veryfast")},
                                {QStringLiteral("segmentSeconds"), 6},
                                {QStringLiteral("processPriority"), QStringLiteral("belowNormal")}});
}

QJsonObject updatesSection(const QJsonObject& config)
{
    QJsonObject section = sectionWithDefaults(config, "updates",
                                              {{QStringLiteral("enabled"), true},
                                               {QStringLiteral("channel"), QStringLiteral("stable")},
                                               {QStringLiteral("checkIntervalHours"), 24},
                                               {QStringLiteral("autoDownload"), false}});
    // Handled apart from the defaults above, which fill only absent keys: an address that is
    // empty, blank or no text is replaced as well.
    if (section.value(QStringLiteral("manifestUrl")).toString().trimmed().isEmpty())
        section.insert(QStringLiteral("manifestUrl"), defaultManifestUrl());
    // Negative hours become 0, so -5 reads as 0; a value that is no whole number passes as 24 in
    // this test and stays untouched.
    if (section.value(QStringLiteral("checkIntervalHours")).toInt(24) < 0)
        section.insert(QStringLiteral("checkIntervalHours"), 0);
    return section;
}

QJsonArray httpSites(const QJsonObject& config) { return config.value(QStringLiteral("httpSites")).toArray(); }

QString defaultManifestUrl() { return QLatin1String(kManifestUrl); }

bool autostartEnabled(const QJsonObject& config, const QString& serviceId)
{
    // Comes before any stored switch, so an "api" entry in the file has no effect.
    if (serviceId == QLatin1String("api"))
        return true;
    const QJsonObject autostart = sectionOf(config, "autostart");
    // An explicit switch wins over the service's own "enabled", which is asked only when there is
    // none.
    if (autostart.contains(serviceId))
        return autostart.value(serviceId).toBool(false);
    if (serviceId == QLatin1String("smb"))
        return smbSection(config).value(QStringLiteral("enabled")).toBool(false);
    if (serviceId == QLatin1String("webdav"))
        return webdavSection(config).value(QStringLiteral("enabled")).toBool(true);
    // Any other service, even one with an unknown id, starts unless its switch says otherwise.
    return true;
}

bool setAutostart(QJsonObject& config, const QString& serviceId, bool enabled, QString* error)
{
    // This service cannot be switched off: asking for on succeeds with nothing to save, and asking
    // for off is refused.
    if (serviceId == QLatin1String("api"))
        return enabled;
    static const QStringList kSwitchable = {QStringLiteral("smb"), QStringLiteral("webdav"), QStringLiteral("sync"),
                                            QStringLiteral("media"), QStringLiteral("photos"), QStringLiteral("httpsites")};
    // A refusal leaves `error` untouched, so the caller can tell it from a failed save, which
    // fills it in.
    if (!kSwitchable.contains(serviceId))
        return false;
    // toObject() gives a copy, so the changed section has to be inserted back to take effect.
    QJsonObject autostart = sectionOf(config, "autostart");
    autostart.insert(serviceId, enabled);
    config.insert(QStringLiteral("autostart"), autostart);
    // These two also carry "enabled" in their own section; both places are set so that code
    // reading either one agrees.
    if (serviceId == QLatin1String("smb") || serviceId == QLatin1String("webdav")) {
        QJsonObject section = sectionOf(config, serviceId == QLatin1String("smb") ? "smb" : "webdav");
        section.insert(QStringLiteral("enabled"), enabled);
        config.insert(serviceId, section);
    }
    // `config` keeps the new switch in memory even when this save fails.
    return save(config, error);
}

} // namespace Config

// Replaces a value already under `key`; an undefined `value` removes the key instead.
void jsonInsert(QJsonObject& object, const QString& key, const QJsonValue& value) { object.insert(key, value); }
