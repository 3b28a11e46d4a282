// The service registry on its own: the seven entries, switching, the flags it keeps and the
// autostart settings it stores.
#include "common/config.h"
#include "server/app/service_manager.h"
#include "server/sharing/custom_http_manager.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include "support/app_test_support.h"
#include "support/qt_gtest_print.h"
#include "support/service_process.h"

namespace {

// Drives one ServiceManager inside the test process and reads the outcome back through its status
// list, its isRunning() flags and the settings file on disk. The fixture resets the shared
// Config::root() and then calls init(), because the manager takes its starting flags from those
// settings. Tests then switch services with control(), startAll() and stopAll(), or change what is
// stored with setAutostart(). Running state and autostart setting are separate things here, and
// many of the checks exist to show that changing one leaves the other alone.
class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Config::root() is shared by the whole process, so settings inserted by one test would
        // still be there in the next. The reset has to come before init(), which reads the
        // autostart settings.
        Config::root() = Config::builtinDefaults();
        services.init(ShareList(), nullptr);
    }

    // Asks for a new status list on every call, so two calls around a control() show the state
    // before and after it. An unknown id gives an empty object, whose values read as false, 0 or
    // an empty string.
    QJsonObject entry(const QString& id) const
    {
        for (const QJsonValue& value : services.statusList()) {
            if (value.toObject().value(QStringLiteral("id")).toString() == id)
                return value.toObject();
        }
        return QJsonObject();
    }

    // Reads the file rather than Config::root(), so it shows what was really written. A missing or
    // unparsable file gives an empty object.
    QJsonObject storedConfig() const
    {
        QFile file(dir.path(QStringLiteral("lumo.json")));
        if (!file.open(QIODevice::ReadOnly))
            return QJsonObject();
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // Declared before services, so the data directory exists when the manager is built and is
    // removed only after the manager has been destroyed.
    DataDirFixture dir;
    ServiceManager services;
};

TEST_F(ServiceManagerTest, StatusListHasSevenEntriesInFixedOrderWithTheSameKeys)
{
    const QJsonArray list = services.statusList();
    // Fatal on purpose: with another number of entries the comparisons below would only add noise.
    ASSERT_EQ(list.size(), 7);
    // QJsonObject::keys() returns the keys sorted, so these lists must stay alphabetical. They are
    // compared whole, so an added key fails the test just as a missing one does.
    const QStringList expectedKeys = {"autostart", "enabled", "id", "message", "name", "port", "running"};
    // SMB's entry is its own status object with the id and the autostart flag added.
    const QStringList smbKeys = {"allowAnonymous", "autostart", "backend", "configuredPort", "degraded",
                                 "enabled", "guestEnvApplied", "guestSystemImpact", "id", "message",
                                 "name", "port", "running", "shareCount", "workgroup"};
    // WebDAV's entry is its own status record: more keys than the plain entries.
    const QStringList webDavKeys = {"autostart", "enabled",    "forceHttps", "https",      "id",     "message",
                                    "name",      "pathPrefix", "port",       "running",    "shareCount"};
    QStringList ids;
    for (const QJsonValue& value : list) {
        const QJsonObject entry = value.toObject();
        const QString id = entry.value(QStringLiteral("id")).toString();
        ids << id;
        const QStringList& keys = id == QLatin1String("smb")      ? smbKeys
                                  : id == QLatin1String("webdav") ? webDavKeys
                                                                  : expectedKeys;
        EXPECT_EQ(entry.keys(), keys) << id.toStdString();
        // Holds here because nothing has been switched or stored since init(). The two can part
        // later: after setAutostart() on smb, autostart is true while enabled is still false.
        EXPECT_EQ(entry.value(QStringLiteral("enabled")), entry.value(QStringLiteral("autostart")));
    }
    // The first check ties the list to serviceIds(); the second pins the order itself, so changing
    // both together is still noticed.
    EXPECT_EQ(ids, ServiceManager::serviceIds());
    EXPECT_EQ(ids, QStringList({"api", "smb", "webdav", "httpsites", "sync", "media", "photos"}));

    const QJsonObject api = entry(QStringLiteral("api"));
    EXPECT_EQ(api.value(QStringLiteral("name")).toString(), QStringLiteral("文件服务 API"));
    EXPECT_EQ(api.value(QStringLiteral("port")).toInt(), 7000);
    EXPECT_TRUE(api.value(QStringLiteral("running")).toBool());
    EXPECT_EQ(api.value(QStringLiteral("message")).toString(), QStringLiteral("HTTP ready"));
    // The port must be present as JSON null. A missing key would read as undefined, for which
    // isNull() is false, so leaving the key out fails too.
    for (const char* id : {"httpsites", "sync", "media", "photos"})
        EXPECT_TRUE(entry(QLatin1String(id)).value(QStringLiteral("port")).isNull()) << id;
    // The port is reported although the service is stopped, as the message checked next shows.
    EXPECT_EQ(entry(QStringLiteral("smb")).value(QStringLiteral("port")).toInt(), 445);
    EXPECT_EQ(entry(QStringLiteral("smb")).value(QStringLiteral("message")).toString(),
              QStringLiteral("已停止，局域网无法通过 SMB 访问共享"));
    EXPECT_EQ(entry(QStringLiteral("webdav")).value(QStringLiteral("port")).toInt(), 7005);
    // Defaults: SMB off, WebDAV on, the rest on.
    EXPECT_FALSE(entry(QStringLiteral("smb")).value(QStringLiteral("autostart")).toBool());
    EXPECT_TRUE(entry(QStringLiteral("webdav")).value(QStringLiteral("autostart")).toBool());
    EXPECT_EQ(entry(QStringLiteral("httpsites")).value(QStringLiteral("message")).toString(),
              QStringLiteral("已停止，自定义站点不可访问"));
}

TEST_F(ServiceManagerTest, ApiMessageFollowsTheLanPortAndTheRunningFlag)
{
    // A LAN port other than 0 is appended to the message, so 7001 gives "HTTP ready, LAN HTTP
    // :7001"; setting 0 takes the suffix away again.
    services.setLanHttpPort(7001);
    EXPECT_EQ(entry(QStringLiteral("api")).value(QStringLiteral("message")).toString(),
              QStringLiteral("HTTP ready, LAN HTTP :7001"));
    services.setLanHttpPort(0);
    EXPECT_EQ(entry(QStringLiteral("api")).value(QStringLiteral("message")).toString(), QStringLiteral("HTTP ready"));

    // control() accepts a stop for the API, unlike stopAll(), which passes it over. The autostart
    // flag stays true throughout.
    const QJsonObject reply = services.control(QStringLiteral("api"), QStringLiteral("stop"));
    EXPECT_TRUE(reply.value(QStringLiteral("ok")).toBool());
    EXPECT_FALSE(services.isRunning(QStringLiteral("api")));
    EXPECT_EQ(entry(QStringLiteral("api")).value(QStringLiteral("message")).toString(), QStringLiteral("stopped"));
    EXPECT_TRUE(entry(QStringLiteral("api")).value(QStringLiteral("autostart")).toBool());
}

// The rows run in order against the same manager, so each one starts from the state the earlier
// ones left. A new row can therefore change what a later row for the same id finds.
TEST_F(ServiceManagerTest, ControlRepliesTableOfActionsAndIds)
{
    struct Case {
        const char* id;
        const char* action;
        bool ok;
        const char* error; // nullptr on success
        // Expected both in the reply and from isRunning() afterwards. Rows with an unknown id or
        // action never reach those checks, so their value here has no effect.
        bool running;
    };
    const Case cases[] = {
        {"media", "pause", true, nullptr, false},
        {"media", "start", true, nullptr, true},
        {"sync", "stop", true, nullptr, false},
        {"photos", "stop", true, nullptr, false},
        {"webdav", "pause", true, nullptr, false},
        {"smb", "stop", true, nullptr, false},
        {"smb", "start", true, nullptr, true}, // the fresh machine's file server runs
        {"smb", "pause", true, nullptr, false},
        // TLS is on by default and no certificate is ready: WebDAV refuses plain HTTP.
        {"webdav", "start", false, "https_requested_but_cert_missing", false},
        // Without a site manager the switch does nothing.
        {"httpsites", "start", true, nullptr, false},
        {"nothing", "start", false, "unknown_service", false},
        {"Media", "stop", false, "unknown_service", false}, // ids are case-sensitive
        {"media", "Start", false, "unknown_action", false},
        {"nothing", "Start", false, "unknown_action", false}, // the action is judged first
        {"media", "", false, "unknown_action", false},
    };
    for (const Case& c : cases) {
        const QJsonObject reply = services.control(QLatin1String(c.id), QLatin1String(c.action));
        // Names the row in failure output, for example "media pause", since all the rows share the
        // same check lines.
        const std::string what = std::string(c.id) + " " + c.action;
        EXPECT_EQ(reply.value(QStringLiteral("ok")).toBool(), c.ok) << what;
        if (c.error)
            EXPECT_EQ(reply.value(QStringLiteral("error")).toString(), QString::fromUtf8(c.error)) << what;
        else
            EXPECT_FALSE(reply.contains(QStringLiteral("error"))) << what;
        // Failures come in two shapes. An unknown id or action is answered with only error and ok,
        // while a start that was tried and failed, such as webdav with
        // https_requested_but_cert_missing, also carries id, action, running and items.
        const bool plainFailure = c.error && (QLatin1String(c.error) == QLatin1String("unknown_service")
                                              || QLatin1String(c.error) == QLatin1String("unknown_action"));
        if (plainFailure) {
            EXPECT_EQ(reply.keys(), QStringList({"error", "ok"})) << what;
            continue;
        }
        // Success and a failed start both carry the action as given and the whole list.
        EXPECT_EQ(reply.value(QStringLiteral("id")).toString(), QLatin1String(c.id)) << what;
        EXPECT_EQ(reply.value(QStringLiteral("action")).toString(), QLatin1String(c.action)) << what;
        EXPECT_EQ(reply.value(QStringLiteral("running")).toBool(), c.running) << what;
        EXPECT_EQ(reply.value(QStringLiteral("items")).toArray().size(), 7) << what;
        // Compares the registry itself with the reply, so a reply that only echoes the wanted
        // state is caught.
        EXPECT_EQ(services.isRunning(QLatin1String(c.id)), c.running) << what;
    }
}

TEST_F(ServiceManagerTest, MediaStopChangesStateAndMessageButNotTheAutostartFlag)
{
    services.control(QStringLiteral("media"), QStringLiteral("stop"));
    const QJsonObject media = entry(QStringLiteral("media"));
    EXPECT_FALSE(media.value(QStringLiteral("running")).toBool());
    EXPECT_TRUE(media.value(QStringLiteral("enabled")).toBool());
    EXPECT_TRUE(media.value(QStringLiteral("autostart")).toBool());
    // The message depends on the running flag: this text belongs to the stopped state, and the
    // start below brings the other one back.
    EXPECT_EQ(media.value(QStringLiteral("message")).toString(), QStringLiteral("低配设备不建议开启"));
    // Looks at the setting directly, so the flag in the status entry is not the only evidence that
    // the stop stored nothing.
    EXPECT_TRUE(Config::autostartEnabled(Config::root(), QStringLiteral("media")));
    services.control(QStringLiteral("media"), QStringLiteral("start"));
    EXPECT_EQ(entry(QStringLiteral("media")).value(QStringLiteral("message")).toString(),
              QStringLiteral("视频转码服务，转码后支持视频多分辨率"));
}

TEST_F(ServiceManagerTest, StopAllLeavesTheApiAndStartAllBringsTheFlagsBack)
{
    services.stopAll();
    EXPECT_TRUE(services.isRunning(QStringLiteral("api")));
    for (const char* id : {"smb", "webdav", "httpsites", "sync", "media", "photos"})
        EXPECT_FALSE(services.isRunning(QLatin1String(id))) << id;
    // stopAll() has spared the API, so it is stopped by hand here; otherwise the check after
    // startAll() would pass without startAll() doing anything for it.
    services.control(QStringLiteral("api"), QStringLiteral("stop"));
    services.startAll();
    // smb comes up although its autostart default is off, so startAll() does not go by that
    // setting. httpsites is left out because the fixture sets no site manager, without which its
    // switch has no effect.
    for (const char* id : {"api", "smb", "sync", "media", "photos"})
        EXPECT_TRUE(services.isRunning(QLatin1String(id))) << id;
    // TLS is on by default and there is no certificate, so the WebDAV start is refused here just
    // as it is through control().
    EXPECT_FALSE(services.isRunning(QStringLiteral("webdav")));
}

TEST_F(ServiceManagerTest, InitTakesTheFlagsFromTheAutostartSettings)
{
    // The fixture's manager has already been through init(), so the changed settings are tried on
    // a second one.
    Config::root().insert(QStringLiteral("autostart"),
                          QJsonObject{{QStringLiteral("media"), false}, {QStringLiteral("sync"), false}});
    ServiceManager fresh;
    EXPECT_FALSE(fresh.isRunning(QStringLiteral("api"))); // not until init
    // Before init() the flags hold built-in values that ignore the settings: media counts as
    // running although its autostart is already false.
    EXPECT_TRUE(fresh.isRunning(QStringLiteral("media")));
    fresh.init(ShareList(), nullptr);
    EXPECT_TRUE(fresh.isRunning(QStringLiteral("api")));
    EXPECT_FALSE(fresh.isRunning(QStringLiteral("media")));
    EXPECT_FALSE(fresh.isRunning(QStringLiteral("sync")));
    // photos is not named in the autostart object above, and an id without an entry there counts
    // as on.
    EXPECT_TRUE(fresh.isRunning(QStringLiteral("photos")));
    EXPECT_TRUE(dir.log().contains(QStringLiteral("Service manager ready")));
}

TEST_F(ServiceManagerTest, SetAutostartStoresKnownIdsAndRefusesTheApiOff)
{
    EXPECT_TRUE(services.setAutostart(QStringLiteral("api"), true));
    EXPECT_FALSE(services.setAutostart(QStringLiteral("api"), false));
    // Works only while no earlier call in this test has stored anything, so it must stay ahead of
    // the accepted changes below.
    EXPECT_FALSE(QFile::exists(dir.path(QStringLiteral("lumo.json")))); // neither wrote anything
    EXPECT_FALSE(services.setAutostart(QStringLiteral("Photos"), false));
    EXPECT_FALSE(services.setAutostart(QStringLiteral("nothing"), true));

    EXPECT_TRUE(services.setAutostart(QStringLiteral("smb"), true));
    EXPECT_TRUE(services.setAutostart(QStringLiteral("photos"), false));
    const QJsonObject stored = storedConfig();
    // SMB keeps its flag in its own section as smb.enabled, whereas photos is stored under
    // autostart.
    EXPECT_TRUE(stored.value(QStringLiteral("smb")).toObject().value(QStringLiteral("enabled")).toBool());
    // The default of true makes a missing key fail the check: only a stored false passes.
    EXPECT_FALSE(stored.value(QStringLiteral("autostart")).toObject().value(QStringLiteral("photos")).toBool(true));
    // Only the setting changed: SMB itself stays off until it is started.
    EXPECT_TRUE(entry(QStringLiteral("smb")).value(QStringLiteral("autostart")).toBool());
    EXPECT_FALSE(entry(QStringLiteral("smb")).value(QStringLiteral("enabled")).toBool());
    // Only the setting changed: photos keeps running until it is switched.
    EXPECT_TRUE(services.isRunning(QStringLiteral("photos")));
    EXPECT_FALSE(entry(QStringLiteral("photos")).value(QStringLiteral("autostart")).toBool());
}

TEST_F(ServiceManagerTest, WebDavAndSitesSwitchThroughTheRegistry)
{
    const quint16 port = freeTcpPort();
    // With TLS left on, the start below would be refused for want of a certificate. Both settings
    // go in after init() and still take effect, as the message with this port shows.
    Config::root().insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), false}});
    Config::root().insert(QStringLiteral("webdav"), QJsonObject{{QStringLiteral("port"), int(port)}});
    CustomHttpManager sites;
    services.setCustomHttpManager(&sites);

    QJsonObject reply = services.control(QStringLiteral("webdav"), QStringLiteral("start"));
    ASSERT_TRUE(reply.value(QStringLiteral("ok")).toBool()) << QJsonDocument(reply).toJson().toStdString();
    EXPECT_TRUE(services.isRunning(QStringLiteral("webdav")));
    // The zero comes from the empty ShareList that SetUp passed to init().
    EXPECT_EQ(entry(QStringLiteral("webdav")).value(QStringLiteral("message")).toString(),
              QStringLiteral("listening http://0.0.0.0:%1/dav (0 shares)").arg(port));
    reply = services.control(QStringLiteral("webdav"), QStringLiteral("pause"));
    EXPECT_EQ(reply.value(QStringLiteral("action")).toString(), QStringLiteral("pause"));
    EXPECT_FALSE(services.isRunning(QStringLiteral("webdav")));
    EXPECT_EQ(entry(QStringLiteral("webdav")).value(QStringLiteral("message")).toString(), QStringLiteral("stopped"));

    reply = services.control(QStringLiteral("httpsites"), QStringLiteral("start"));
    EXPECT_TRUE(reply.value(QStringLiteral("running")).toBool());
    EXPECT_EQ(entry(QStringLiteral("httpsites")).value(QStringLiteral("message")).toString(),
              QStringLiteral("运行中（尚未添加站点）"));
    // siteCount appears once a site manager is set; the key list in the first test, which has
    // none, does not contain it.
    EXPECT_TRUE(entry(QStringLiteral("httpsites")).contains(QStringLiteral("siteCount")));
    // Stops the sites while the site manager is still alive: it is local to this test and is
    // destroyed before the fixture's services.
    services.stopAll();
    EXPECT_FALSE(services.isRunning(QStringLiteral("httpsites")));
}

TEST_F(ServiceManagerTest, WebDavHttpsDecision)
{
    // Starts as true so that the false checked below can only have been written by the call.
    bool ready = true;
    Config::root().insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), false}});
    // TLS being off outweighs forceHttps: the answer is false even though HTTPS is asked for.
    EXPECT_FALSE(webDavForceHttps(QJsonObject{{QStringLiteral("forceHttps"), true}}, &ready));
    EXPECT_FALSE(ready);
    Config::root().insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), true}});
    // An absent forceHttps counts as true when TLS is on; only an explicit false, as in the next
    // call, turns it off.
    EXPECT_TRUE(webDavForceHttps(QJsonObject(), &ready));
    EXPECT_FALSE(webDavForceHttps(QJsonObject{{QStringLiteral("forceHttps"), false}}));
}

} // namespace
