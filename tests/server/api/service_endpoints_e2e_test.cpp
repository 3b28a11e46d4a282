// Service control and the dashboard against the real kova-service.
#include "router_service_support.h"

#include <QDir>

using namespace servicetest;

namespace {

// Drives the service-control and dashboard endpoints of one running kova-service over loopback
// HTTP, checking status codes, error names and the exact set of keys in the replies. The suite
// creates two accounts through the account store, starts the process once, then shares it and two
// login tokens among the tests. Control requests go out as the administrator, while listing and
// dashboard reads use other accounts. Service state and lumo.json carry over from test to test, so
// a test that stops sync, media or photos starts it again before it ends.
const QString kUser = QStringLiteral("alice");
const QString kGuest = QStringLiteral("gus");
const QString kPassword = QStringLiteral("wonder-42");

// Googletest builds a new fixture object for each test, so the process and its tokens sit in
// static members that outlive those objects.
class ServiceEndpointsE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        service_ = new ServiceRun;
        // Both accounts must exist before start(): it drops the store, and the service then loads
        // the files the store wrote.
        ASSERT_TRUE(service_->store().createUser(kUser, kPassword, QStringLiteral("kova_users"), -1));
        ASSERT_TRUE(service_->store().createUser(kGuest, kPassword, QStringLiteral("kova_guests"), -1));
        // The name set here is the one the dashboard test expects to read back.
        ASSERT_TRUE(service_->start(QJsonObject{{QStringLiteral("serverName"), QStringLiteral("Attic-NAS")}}))
            << service_->output().toStdString();
        // These logins need the service to be answering, which start() has waited for.
        admin_ = service_->login(QStringLiteral("admin"), QStringLiteral("maple735"));
        user_ = service_->login(kUser, kPassword);
    }
    static void TearDownTestSuite()
    {
        delete service_;
        service_ = nullptr;
    }

    // Takes raw bytes rather than a QJsonObject, so the tables can spell out bodies with absent or
    // wrongly typed fields exactly as they go over the wire.
    static Reply control(const QByteArray& body) { return service_->request("POST", "/api/services", body, admin_); }

    static QJsonObject entry(const QJsonArray& items, const QString& id)
    {
        // An id that is not in the list yields an empty object. Callers that expect false
        // therefore read fields with toBool(true), so that an absent entry fails the check instead
        // of passing it.
        for (const QJsonValue& value : items)
            if (value.toObject().value(QStringLiteral("id")).toString() == id)
                return value.toObject();
        return QJsonObject();
    }

    static QJsonObject storedConfig()
    {
        // Reads lumo.json from disk on each call, so it shows what was saved and not what the
        // service holds in memory. An unreadable file gives an empty object.
        QFile file(service_->dataDir() + QStringLiteral("/lumo.json"));
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    }

    static ServiceRun* service_;
    static QString admin_;
    static QString user_;
};

ServiceRun* ServiceEndpointsE2E::service_ = nullptr;
QString ServiceEndpointsE2E::admin_;
QString ServiceEndpointsE2E::user_;

TEST_F(ServiceEndpointsE2E, AnySignedInUserListsTheServicesWithEveryMethodButPost)
{
    // An ordinary account's token is enough here. PUT, PATCH and DELETE are expected to answer
    // just like GET, with the same list of seven and the API first.
    for (const char* method : {"GET", "PUT", "PATCH", "DELETE"}) {
        const Reply reply = service_->request(method, QStringLiteral("/api/services"), QByteArray(), user_);
        ASSERT_EQ(reply.status, 200) << method;
        const QJsonArray items = reply.json().value(QStringLiteral("items")).toArray();
        ASSERT_EQ(items.size(), 7) << method;
        EXPECT_EQ(items.first().toObject().value(QStringLiteral("id")).toString(), QStringLiteral("api"));
        // QJsonObject returns its keys sorted, so comparing with a sorted list pins the exact set:
        // an added key fails as surely as a dropped one.
        EXPECT_EQ(reply.json().keys(), QStringList({"items", "ok"}));
    }
}

TEST_F(ServiceEndpointsE2E, AutostartRequestsTable)
{
    // A null error marks a request that must succeed; a null message means the message is not
    // checked for that row.
    struct Case {
        const char* body;
        int status;
        const char* error; // nullptr: ok
        const char* message;
        bool hasItems;
    };
    // The order of checks shows in the rows: an absent or empty id is refused as missing_id
    // without a list, even with a valid action beside it, while an unknown id is refused with the
    // list included.
    const Case cases[] = {
        {R"({"id":"api","autostart":false})", 400, "api_is_control_plane", "HTTP API 随系统服务启动，无法关闭自启动。", true},
        {R"({"id":"api","autostart":true})", 200, nullptr, nullptr, true},
        {R"({"autostart":true})", 400, "missing_id", nullptr, false},
        {R"({"id":"","autostart":true,"action":"start"})", 400, "missing_id", nullptr, false},
        {R"({"id":"nothing","autostart":true})", 400, "unknown_service", nullptr, true},
        {R"({"id":"Media","autostart":true})", 400, "unknown_service", nullptr, true}, // ids are case-sensitive
    };
    for (const Case& c : cases) {
        const Reply reply = control(c.body);
        const QJsonObject object = reply.json();
        EXPECT_EQ(reply.status, c.status) << c.body;
        // ok has to agree with the error column: true exactly in the rows whose error is null.
        EXPECT_EQ(object.value(QStringLiteral("ok")).toBool(), c.error == nullptr) << c.body;
        if (c.error) {
            EXPECT_EQ(object.value(QStringLiteral("error")).toString(), QLatin1String(c.error)) << c.body;
        }
        if (c.message) {
            EXPECT_EQ(object.value(QStringLiteral("message")).toString(), QString::fromUtf8(c.message)) << c.body;
        }
        EXPECT_EQ(object.contains(QStringLiteral("items")), c.hasItems) << c.body;
    }
    // Asked again outside the table to check the full key set and the echoed flag of the one
    // accepted request.
    const QJsonObject apiOn = control(R"({"id":"api","autostart":true})").json();
    EXPECT_EQ(apiOn.keys(), QStringList({"autostart", "id", "items", "ok"}));
    EXPECT_TRUE(apiOn.value(QStringLiteral("autostart")).toBool());
}

TEST_F(ServiceEndpointsE2E, AutostartIsStoredAndOnlyTheFlagChanges)
{
    // A value that is not a boolean reads as false.
    const Reply off = control(R"({"id":"photos","autostart":"yes"})");
    ASSERT_EQ(off.status, 200) << off.body.toStdString();
    // The fallback is true, so a reply without the flag, or with a flag that is no boolean, fails
    // this check.
    EXPECT_FALSE(off.json().value(QStringLiteral("autostart")).toBool(true));
    const QJsonObject photos = entry(off.json().value(QStringLiteral("items")).toArray(), QStringLiteral("photos"));
    EXPECT_FALSE(photos.value(QStringLiteral("autostart")).toBool(true));
    EXPECT_TRUE(photos.value(QStringLiteral("running")).toBool()); // still running until switched
    // The flag of photos is stored under its id in the top-level autostart section of lumo.json.
    EXPECT_FALSE(storedConfig().value(QStringLiteral("autostart")).toObject().value(QStringLiteral("photos")).toBool(true));

    // Besides checking the opposite direction, this puts the flag of photos back on for the tests
    // that share the process.
    const Reply on = control(R"({"id":"photos","autostart":true})");
    EXPECT_TRUE(on.json().value(QStringLiteral("autostart")).toBool());
    EXPECT_TRUE(storedConfig().value(QStringLiteral("autostart")).toObject().value(QStringLiteral("photos")).toBool());
}

TEST_F(ServiceEndpointsE2E, ActionRequestsTable)
{
    // Expected just in the rows that try to stop or pause the API, the one service that cannot be
    // stopped on its own.
    const QString stopMessage = QStringLiteral("HTTP API 随系统服务运行，无法单独停止。请停止 KOVA 系统服务。");
    struct Case {
        const char* body;
        int status;
        bool ok;
        const char* error;
        QStringList keys;
    };
    // Refusing to stop the API is a 400, but an unknown service or action answers 200 with ok
    // false. In the row with the wrong types both fields read as empty and the answer is
    // unknown_action, so the action is judged before the id. The sync rows must stay in this
    // order, as the last one leaves sync running.
    const Case cases[] = {
        {R"({"id":"api","action":"stop"})", 400, false, "api_is_control_plane", {"error", "items", "message", "ok"}},
        {R"({"id":"api","action":"pause"})", 400, false, "api_is_control_plane", {"error", "items", "message", "ok"}},
        {R"({"id":"api","action":"restart"})", 200, true, nullptr, {"id", "items", "ok"}},
        {R"({"id":"api","action":"start"})", 200, true, nullptr, {"id", "items", "ok"}},
        {R"({"id":"nothing","action":"start"})", 200, false, "unknown_service", {"error", "ok"}},
        {R"({"id":"media","action":"Start"})", 200, false, "unknown_action", {"error", "ok"}},
        {R"({"id":7,"action":["start"]})", 200, false, "unknown_action", {"error", "ok"}}, // wrong types read as ""
        {R"({"id":"smb","action":"start"})", 200, true, nullptr, {"action", "id", "items", "ok", "running"}},
        {R"({"id":"smb","action":"pause"})", 200, true, nullptr, {"action", "id", "items", "ok", "running"}},
        {R"({"id":"sync","action":"stop"})", 200, true, nullptr, {"action", "id", "items", "ok", "running"}},
        {R"({"id":"sync","action":"start"})", 200, true, nullptr, {"action", "id", "items", "ok", "running"}},
    };
    for (const Case& c : cases) {
        const Reply reply = control(c.body);
        const QJsonObject object = reply.json();
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(object.value(QStringLiteral("ok")).toBool(), c.ok) << c.body;
        EXPECT_EQ(object.keys(), c.keys) << c.body;
        if (c.error) {
            EXPECT_EQ(object.value(QStringLiteral("error")).toString(), QString::fromUtf8(c.error)) << c.body;
        }
        // fromUtf8 of a null pointer gives a null string, so rows without an error compare unequal
        // here and skip the message check.
        if (QString::fromUtf8(c.error) == QLatin1String("api_is_control_plane")) {
            EXPECT_EQ(object.value(QStringLiteral("message")).toString(), stopMessage) << c.body;
        }
    }
}

TEST_F(ServiceEndpointsE2E, PauseStopsTheMediaFlagAndKeepsTheActionAsGiven)
{
    const QJsonObject paused = control(R"({"id":"media","action":"pause"})").json();
    EXPECT_TRUE(paused.value(QStringLiteral("ok")).toBool());
    // The reply echoes the word that was sent, although the effect is that of a stop: running
    // turns false.
    EXPECT_EQ(paused.value(QStringLiteral("action")).toString(), QStringLiteral("pause"));
    EXPECT_FALSE(paused.value(QStringLiteral("running")).toBool(true));
    const QJsonObject media = entry(paused.value(QStringLiteral("items")).toArray(), QStringLiteral("media"));
    EXPECT_EQ(media.value(QStringLiteral("message")).toString(), QStringLiteral("低配设备不建议开启"));
    // Pausing changes the running state alone; the stored wish to start with the service stays.
    EXPECT_TRUE(media.value(QStringLiteral("autostart")).toBool());
    // Starts media again, which both checks the way back and restores the shared state.
    EXPECT_TRUE(control(R"({"id":"media","action":"start"})").json().value(QStringLiteral("running")).toBool());
}

TEST_F(ServiceEndpointsE2E, AutostartWithAnActionStoresTheFlagThenAnswersTheAction)
{
    const Reply reply = control(R"({"id":"smb","autostart":true,"action":"start"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json().value(QStringLiteral("action")).toString(), QStringLiteral("start"));
    EXPECT_TRUE(reply.json().value(QStringLiteral("running")).toBool());
    // SMB keeps its autostart flag as enabled in its own smb section, unlike photos, whose flag is
    // in the autostart section.
    EXPECT_TRUE(storedConfig().value(QStringLiteral("smb")).toObject().value(QStringLiteral("enabled")).toBool());
    // Switches SMB's flag off and stops it, so later tests do not inherit it.
    control(R"({"id":"smb","autostart":false,"action":"stop"})");
}

TEST_F(ServiceEndpointsE2E, StopAllLeavesTheApiServingAndStartAllBringsTheRestBack)
{
    const QJsonObject stopped = control(R"({"action":"stop_all"})").json();
    EXPECT_EQ(stopped.keys(), QStringList({"items", "ok"}));
    const QJsonArray items = stopped.value(QStringLiteral("items")).toArray();
    EXPECT_TRUE(entry(items, QStringLiteral("api")).value(QStringLiteral("running")).toBool());
    // The fallback true again makes an entry that is not listed count as a failure.
    for (const char* id : {"sync", "media", "photos"})
        EXPECT_FALSE(entry(items, QLatin1String(id)).value(QStringLiteral("running")).toBool(true)) << id;
    // A second request proves that the API goes on serving after stop_all, beyond what its own
    // entry claims.
    EXPECT_EQ(service_->get(QStringLiteral("/api/dashboard"), user_).status, 200);

    // Reads the list in the start_all reply itself, so the services must be marked as running by
    // the time it answers.
    const QJsonArray started = control(R"({"action":"start_all"})").json().value(QStringLiteral("items")).toArray();
    for (const char* id : {"api", "sync", "media", "photos"})
        EXPECT_TRUE(entry(started, QLatin1String(id)).value(QStringLiteral("running")).toBool()) << id;
}

TEST_F(ServiceEndpointsE2E, DashboardGivesEveryUserTheWholePicture)
{
    // Each account logs in anew, so the token belongs to the account whose view is checked.
    for (const QString& name : {kGuest, kUser}) {
        const Reply reply = service_->get(QStringLiteral("/api/dashboard"), service_->login(name, kPassword));
        ASSERT_EQ(reply.status, 200) << name.toStdString();
        const QJsonObject dashboard = reply.json();
        EXPECT_EQ(dashboard.keys(), QStringList({"ok", "serverName", "services", "storage", "sync", "terminalsOnline"}));
        EXPECT_EQ(dashboard.value(QStringLiteral("serverName")).toString(), QStringLiteral("Attic-NAS"));
        const QJsonObject storage = dashboard.value(QStringLiteral("storage")).toObject();
        EXPECT_EQ(storage.keys(), QStringList({"bytesFree", "bytesTotal", "bytesUsed", "root"}));
        EXPECT_GT(storage.value(QStringLiteral("bytesTotal")).toDouble(), 0);
        // The three figures come from one reply, so disk use by other programs between requests
        // cannot upset the sum. Byte counts of this size are exact in a double, which allows plain
        // equality.
        EXPECT_EQ(storage.value(QStringLiteral("bytesUsed")).toDouble(),
                  storage.value(QStringLiteral("bytesTotal")).toDouble()
                      - storage.value(QStringLiteral("bytesFree")).toDouble());
        EXPECT_TRUE(QDir(storage.value(QStringLiteral("root")).toString()).exists());
        // No test in this suite transfers anything by sync, so the counters must still be zero.
        EXPECT_EQ(dashboard.value(QStringLiteral("sync")).toObject(),
                  (QJsonObject{{QStringLiteral("logicalBytes"), 0},
                               {QStringLiteral("transferBytes"), 0},
                               {QStringLiteral("savedRatio"), 0}}));
        const QJsonArray services = dashboard.value(QStringLiteral("services")).toArray();
        ASSERT_EQ(services.size(), 7);
        EXPECT_EQ(services.first().toObject().value(QStringLiteral("id")).toString(), QStringLiteral("api"));
        // A lower bound, because the earlier logins of the suite may count as terminals too.
        EXPECT_GE(dashboard.value(QStringLiteral("terminalsOnline")).toInt(), 1); // this login's own device
    }
}

} // namespace
