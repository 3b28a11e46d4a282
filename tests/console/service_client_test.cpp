#include "console/service_client.h"
#include "console/https_asset_server.h"
#include "console/stand_in_core.h"
#include "support/free_port.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// What a callback delivered. The done flag tells a reply that failed from one that has not come
// yet, since ok is false in both cases.
struct Answer {
    bool done = false;
    bool ok = false;
    QJsonObject reply;
    QString error;
};

// A callback that fills `answer`, and a wait for it.
JsonReplyCallback into(const std::shared_ptr<Answer>& answer)
{
    // The lambda shares ownership of the answer, so a reply that arrives after the test stopped
    // waiting still writes to a live object.
    return [answer](bool ok, const QJsonObject& reply, const QString& error) {
        answer->done = true;
        answer->ok = ok;
        answer->reply = reply;
        answer->error = error;
    };
}

bool waitFor(const std::shared_ptr<Answer>& answer) { return QTest::qWaitFor([&] { return answer->done; }, 10000); }

// Returns void because ASSERT_TRUE needs it; a failed open ends this helper but not the calling
// test. The file is closed when the function returns, so the content is on disk before
// reloadRuntime() reads it.
void writeRuntime(const QString& dir, const QByteArray& content)
{
    QFile file(QDir(dir).filePath(QStringLiteral("runtime.json")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QJsonObject health(quint16 lanHttpPort = 0) { return {{"ok", true}, {"lanHttpPort", lanHttpPort}}; }

TEST(ServiceClientRuntime, BaseUrlFromRuntimeFile)
{
    struct Case {
        const char* content;
        const char* baseUrl;
        quint16 port;
    };
    // A url wins over a port and loses surrounding spaces and trailing slashes. Without one, port
    // and tls form the address, and http is used unless tls is set. The port comes from its own
    // field: a url with 7001 but no port field leaves it at 7000. Text that is not a JSON object
    // gives the defaults.
    const Case cases[] = {
        {R"({"port":8443,"tls":true})", "https://127.0.0.1:8443", 8443},
        {R"({"port":7100})", "http://127.0.0.1:7100", 7100},
        {R"({"url":"https://127.0.0.1:9000//","port":9000})", "https://127.0.0.1:9000", 9000},
        {R"({"url":"  http://localhost:7001/ "})", "http://localhost:7001", 7000},
        {"not json", "http://127.0.0.1:7000", 7000},
        {"[1,2]", "http://127.0.0.1:7000", 7000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        QTemporaryDir dir;
        writeRuntime(dir.path(), c.content);
        // A new client for each case, so that the expected defaults cannot be values left by the
        // case before.
        ServiceClient client;
        client.reloadRuntime(dir.path());
        EXPECT_EQ(client.baseUrl(), QLatin1String(c.baseUrl));
        EXPECT_EQ(client.port(), c.port);
        // The data root is the directory that was passed in, whether or not its runtime file could
        // be parsed.
        EXPECT_EQ(client.dataRoot(), dir.path());
    }
}

TEST(ServiceClientHelpers, AdminGroupsAndRetryRule)
{
    struct Group {
        const char* group;
        bool admin;
    };
    // Case and surrounding spaces do not matter, and one product prefix may come before the name.
    // Only one is removed: "kova_kova_administrators" would leave "kova_administrators", which
    // does not count.
    const Group groups[] = {{"Administrators", true},        {"lumo_administrators", true}, {" KOVA_Administrators ", true},
                            {"kova_users", false},           {"", false},                   {"kova_kova_administrators", false}};
    for (const Group& g : groups)
        EXPECT_EQ(isAdminGroup(QLatin1String(g.group)), g.admin) << g.group;

    struct Retry {
        QJsonObject reply;
        const char* error;
        bool retry;
    };
    // A refused login is final even when the error text speaks of a refused connection. An empty
    // reply, invalid JSON and transport wording such as a handshake failure or a timeout are worth
    // another try. With any other error code the answer is no. With ok false and no code, the text
    // decides: some text means retry, none means stop.
    const Retry retries[] = {
        {{{"error", "invalid_credentials"}}, "Connection refused", false},
        {{{"error", "not_administrator"}}, "", false},
        {{{"error", "x"}}, "invalid_json", true},
        {{}, "", true},
        {{{"error", "bad"}}, "SSL handshake failed", true},
        {{{"error", "bad"}}, "Operation timed out", true},
        {{{"error", "bad"}}, "server said no", false},
        {{{"ok", false}}, "server said no", true},
        {{{"ok", false}}, "", false},
    };
    for (const Retry& r : retries)
        EXPECT_EQ(isRetryableConnectError(r.reply, QLatin1String(r.error)), r.retry) << r.error;
}

class ServiceClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeRuntime(dir_.path(), QStringLiteral("{\"url\":\"%1\"}").arg(core_.url()).toUtf8());
        client_.reloadRuntime(dir_.path());
    }

    QTemporaryDir dir_;
    StandInCore core_;
    ServiceClient client_;
};

TEST_F(ServiceClientTest, HealthSetsConnectionAndPorts)
{
    core_.json("GET", "/api/health", {{"ok", true}, {"lanHttpPort", 8080}, {"port", 7443}, {"webUrl", "http://nas/"}});
    QSignalSpy connection(&client_, &ServiceClient::connectionChanged);
    EXPECT_TRUE(client_.probeHealthBlocking(3000));
    EXPECT_TRUE(client_.connected());
    EXPECT_EQ(connection.count(), 1);
    // The port in the health reply replaces the one known so far.
    EXPECT_EQ(client_.port(), 7443);
    EXPECT_EQ(client_.webUrl(), QStringLiteral("http://nas/"));
    // Built from lanHttpPort and the loopback address, not from the webUrl in the same reply.
    EXPECT_EQ(client_.webDashboardUrl(), QStringLiteral("http://127.0.0.1:8080/web/dashboard/"));
}

TEST_F(ServiceClientTest, ProbeGivesUpOnAHangingCore)
{
    // The request is read and recorded but gets no answer, so only the probe's own limit of 100 ms
    // can end it.
    core_.route("GET", "/api/health", [](const StandInRequest&) { return StandInReply{200, {}, true}; });
    EXPECT_FALSE(client_.probeHealthBlocking(100));
    EXPECT_FALSE(client_.connected());
}

TEST_F(ServiceClientTest, NonJsonBodiesAreInvalidJson)
{
    // The status is 200, so the failure has to come from parsing the body.
    core_.route("GET", "/api/update", [](const StandInRequest&) { return StandInReply{200, "<html>", false}; });
    auto answer = std::make_shared<Answer>();
    client_.fetchUpdateStatus(into(answer));
    ASSERT_TRUE(waitFor(answer));
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->error, QStringLiteral("invalid_json"));
    EXPECT_TRUE(client_.lastUpdateStatus().isEmpty());
}

TEST_F(ServiceClientTest, RefusedLoopbackFlipsTheSchemeOnce)
{
    // A port without a listener, which makes the connection fail by refusal rather than by
    // timeout.
    const quint16 port = quint16(testports::freeTcpPort());
    client_.setBaseUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));
    auto answer = std::make_shared<Answer>();
    client_.checkHealth(into(answer));
    ASSERT_TRUE(waitFor(answer));
    EXPECT_FALSE(answer->ok);
    // A second flip would have led back to http, so https here shows that the scheme changed once.
    // The trailing slash passed to setBaseUrl() is gone too.
    EXPECT_EQ(client_.baseUrl(), QStringLiteral("https://127.0.0.1:%1").arg(port));
}

TEST_F(ServiceClientTest, AdministratorLoginHoldsTheSession)
{
    core_.json("POST", "/api/auth/login", {{"ok", true}, {"group", "Administrators"}, {"token", "t1"}, {"username", "admin"}});
    core_.json("GET", "/api/dashboard", {{"ok", true}, {"services", QJsonArray{QJsonObject{{"id", "smb"}}}}});
    core_.json("GET", "/api/health", health());
    QSignalSpy session(&client_, &ServiceClient::sessionChanged);
    auto answer = std::make_shared<Answer>();
    client_.login(QStringLiteral("admin"), QStringLiteral("pw"), into(answer));
    ASSERT_TRUE(waitFor(answer));
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(client_.token(), QStringLiteral("t1"));
    EXPECT_EQ(session.count(), 1);
    // The login is the latest request at this point, before the refresh below adds more.
    const QJsonObject body = core_.requests().last().body;
    EXPECT_EQ(body.value("terminalName").toString(), QStringLiteral("KOVA-Server-Desktop"));
    EXPECT_EQ(body.value("accessWay").toString(), QStringLiteral("Desktop"));

    auto refreshed = std::make_shared<Answer>();
    client_.refresh(into(refreshed));
    auto during = std::make_shared<Answer>();
    client_.refresh(into(during)); // answered at once while the first runs
    EXPECT_TRUE(during->done);
    ASSERT_TRUE(waitFor(refreshed));
    EXPECT_EQ(client_.services().size(), 1);
    // The request carries the token that the login reply handed out.
    EXPECT_EQ(core_.requests().last().authorization, QByteArray("Bearer t1"));

    // The session ends when the core no longer knows the token.
    core_.json("GET", "/api/dashboard", {{"ok", false}, {"error", "unauthorized"}}, 401);
    // Re-registering the dashboard route replaced its good answer with a 401. The spy is created
    // after the successful refresh, so it counts only the change caused by the rejection.
    QSignalSpy services(&client_, &ServiceClient::servicesChanged);
    auto rejected = std::make_shared<Answer>();
    client_.fetchDashboard(into(rejected));
    ASSERT_TRUE(waitFor(rejected));
    EXPECT_EQ(rejected->error, QStringLiteral("unauthorized"));
    EXPECT_TRUE(client_.token().isEmpty());
    EXPECT_EQ(services.count(), 1);
}

TEST_F(ServiceClientTest, NonAdministratorLoginIsEndedOnTheServer)
{
    // The server accepts this login and issues a token; it is the client that turns it down
    // because of the group.
    core_.json("POST", "/api/auth/login", {{"ok", true}, {"group", "kova_users"}, {"token", "user-token"}, {"username", "bob"}});
    core_.json("POST", "/api/auth/logout", {{"ok", true}});
    auto answer = std::make_shared<Answer>();
    client_.login(QStringLiteral("bob"), QStringLiteral("pw"), into(answer));
    ASSERT_TRUE(waitFor(answer));
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->error, QStringLiteral("not_administrator"));
    EXPECT_TRUE(client_.token().isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return core_.count("POST", "/api/auth/logout") == 1; }, 5000));
    // The client holds no token by now, so the logout must be sent with the one from the rejected
    // login, or the server could not tell which session to end.
    EXPECT_EQ(core_.requests().last().authorization, QByteArray("Bearer user-token"));
}

TEST_F(ServiceClientTest, WrongPasswordAndLogoutWithoutSession)
{
    core_.json("POST", "/api/auth/login", {{"ok", false}, {"error", "invalid_credentials"}}, 401);
    auto answer = std::make_shared<Answer>();
    client_.login(QStringLiteral("admin"), QStringLiteral("bad"), into(answer));
    ASSERT_TRUE(waitFor(answer));
    EXPECT_EQ(answer->error, QStringLiteral("invalid_credentials"));
    EXPECT_EQ(core_.count("POST", "/api/auth/login"), 1) << "not retried";

    // Without a session the logout succeeds before the call returns, so there is no wait. Both
    // signals are still emitted once, although there was no token to drop.
    QSignalSpy session(&client_, &ServiceClient::sessionChanged);
    QSignalSpy services(&client_, &ServiceClient::servicesChanged);
    auto out = std::make_shared<Answer>();
    client_.logout(into(out));
    EXPECT_TRUE(out->done && out->ok);
    EXPECT_EQ(session.count(), 1);
    EXPECT_EQ(services.count(), 1);
}

TEST_F(ServiceClientTest, UpdateCallsKeepTheLastGoodStatus)
{
    core_.json("GET", "/api/update", {{"ok", true}, {"available", true}, {"latest", "1.0.16"}});
    // Sends the received flag back, so the reply depends on what the client really posted.
    core_.route("POST", "/api/update/apply", [](const StandInRequest& request) {
        return StandInReply{200, QJsonDocument(QJsonObject{{"ok", true}, {"applyRequested", request.body.value("requested")}})
                                     .toJson(QJsonDocument::Compact), false};
    });
    auto status = std::make_shared<Answer>();
    client_.fetchUpdateStatus(into(status));
    ASSERT_TRUE(waitFor(status));
    EXPECT_EQ(client_.lastUpdateStatus().value("latest").toString(), QStringLiteral("1.0.16"));
    auto apply = std::make_shared<Answer>();
    client_.setUpdateApplyRequested(false, into(apply));
    ASSERT_TRUE(waitFor(apply));
    // Compares the whole body, so an additional field would fail the test as well.
    EXPECT_EQ(core_.requests().last().body, QJsonObject({{"requested", false}}));
    EXPECT_TRUE(core_.requests().last().authorization.isEmpty()) << "loopback needs no login";
}

TEST(ServiceClientTls, CertificateErrorsAreForgivenOnLoopbackOnly)
{
    HttpsAssetServer server(false, QHostAddress::Any); // self-signed, not trusted
    ASSERT_TRUE(server.ready());
    server.setBody(QByteArrayLiteral("{\"ok\":true}"));
    struct Case {
        const char* host;
        bool ok;
    };
    const Case cases[] = {{"127.0.0.1", true}, {"localhost", true}, {"127.0.0.2", false}};
    for (const Case& c : cases) {
        ServiceClient client;
        client.setBaseUrl(QStringLiteral("https://%1:%2").arg(QLatin1String(c.host)).arg(server.serverPort()));
        auto answer = std::make_shared<Answer>();
        client.fetchUpdateStatus(into(answer));
        ASSERT_TRUE(waitFor(answer)) << c.host;
        EXPECT_EQ(answer->ok, c.ok) << c.host << " " << answer->error.toStdString();
    }
}

} // namespace
