// The authentication, pairing and terminal endpoints of the real kova-service over HTTP:
// what a newcomer does with curl after starting it, each guard outcome, a TV paired from
// code to session, a terminal approved and revoked, and bodies that are not what they should be.
#include "router_service_support.h"

#include <QProcess>
#include <QRegularExpression>

using namespace servicetest;

namespace {

// Runs a service on a local port and talks to it as its clients would, partly through curl and
// mostly through the request helpers of ServiceRun. Each test first has the second user put into
// the account store, may prepare more stored state, and then starts the service itself. Tokens
// from login are passed on to later requests, and terminals are found by the name given at login.
// Many steps depend on the ones before them, such as a revocation before a refused login, so their
// order within a test matters.
const QString kAdmin = QStringLiteral("admin");
const QString kAdminPassword = QStringLiteral("maple735");
const QString kUser = QStringLiteral("alice");
const QString kUserPassword = QStringLiteral("wonder-42");
const QByteArray kUnauthorized = QByteArrayLiteral("{\"error\":\"unauthorized\",\"ok\":false}");
const QByteArray kForbidden = QByteArrayLiteral("{\"error\":\"forbidden\",\"ok\":false}");

// The service is not started in SetUp, because a test may have to write sessions or edit users
// before the service reads its files.
class AuthEndpointsE2ETest : public ::testing::Test {
protected:
    // The second user comes from the account store, as the administration would make it.
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(service_.store().createUser(kUser, kUserPassword, QStringLiteral("kova_users"), -1, &error))
            << error.toStdString();
    }

    void startService() { ASSERT_TRUE(service_.start()) << service_.output().toStdString(); }

    // Returns what curl printed, or an empty string when curl does not start or does not end in
    // time. The exit code is not looked at, so a refused connection also shows up as missing
    // output in the caller's checks.
    QString curl(const QStringList& arguments)
    {
        QProcess process;
        // The 10 seconds given to curl are shorter than the 15 seconds waited below, so a silent
        // server makes curl end by itself before the test stops waiting.
        process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("10")} + arguments);
        // The event loop keeps turning meanwhile, so a server in this process could answer too.
        if (!process.waitForStarted(15000) || !QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 15000))
            return QString();
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(service_.port()).arg(path); }

    // Returns the first terminal with this name as the given token sees the list. The list holds
    // the terminals of all users, so a test needs distinct names. Without a match the object is
    // empty and its id reads as an empty string.
    QJsonObject terminalNamed(const QString& token, const QString& name)
    {
        const QJsonArray items = service_.get(QStringLiteral("/api/terminals"), token).json().value(QStringLiteral("items")).toArray();
        for (const QJsonValue& item : items)
            if (item.toObject().value(QStringLiteral("name")).toString() == name)
                return item.toObject();
        return QJsonObject();
    }

    // GoogleTest builds a new fixture object for each test, so each test has its own ServiceRun.
    ServiceRun service_;
};

// Goes from the health answer through login to the caller's own record, then checks a refusal and
// a preflight as raw HTTP text. The token and terminal id from the login answer feed the request
// after it.
TEST_F(AuthEndpointsE2ETest, NewcomerChecksHealthLogsInAndSeesWhoItIs)
{
    startService();
    const QJsonObject health = QJsonDocument::fromJson(curl({url(QStringLiteral("/api/health"))}).toUtf8()).object();
    EXPECT_EQ(health.value(QStringLiteral("ok")), true);
    EXPECT_EQ(health.value(QStringLiteral("port")).toInt(), service_.port());
    EXPECT_EQ(health.value(QStringLiteral("listening")), true);
    EXPECT_EQ(health.value(QStringLiteral("tls")), false);
    EXPECT_EQ(health.value(QStringLiteral("url")).toString(), QStringLiteral("http://127.0.0.1:%1").arg(service_.port()));
    // Version, hash and platform are compared with fixed text, so a build that reports other
    // values fails here until these lines follow it.
    EXPECT_EQ(health.value(QStringLiteral("version")).toString(), QStringLiteral("1.0.15"));
    EXPECT_EQ(health.value(QStringLiteral("gitHash")).toString(), QStringLiteral("d50906b"));
    EXPECT_EQ(health.value(QStringLiteral("platform")).toString(), QStringLiteral("windows-x64"));
    EXPECT_FALSE(health.contains(QStringLiteral("lanHttpPort")));

    const QString loginText = curl({QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                                    QStringLiteral("Content-Type: application/json"), QStringLiteral("-d"),
                                    QStringLiteral("{\"username\":\"admin\",\"password\":\"maple735\"}"),
                                    url(QStringLiteral("/api/auth/login"))});
    const QJsonObject login = QJsonDocument::fromJson(loginText.toUtf8()).object();
    // Stops here with the raw text in the log, since without a token the steps below would only
    // report follow-up failures.
    ASSERT_EQ(login.value(QStringLiteral("ok")), true) << loginText.toStdString();
    EXPECT_EQ(login.value(QStringLiteral("group")).toString(), QStringLiteral("kova_administrators"));
    const QString token = login.value(QStringLiteral("token")).toString();

    const QString meText = curl({QStringLiteral("-H"), QStringLiteral("Authorization: Bearer ") + token, url(QStringLiteral("/api/auth/me"))});
    // The whole object is compared, so an added or missing field fails as well as a wrong value.
    // The order of the fields does not matter to QJsonObject. The terminal id must be the one that
    // the login handed out.
    EXPECT_EQ(QJsonDocument::fromJson(meText.toUtf8()).object(),
              (QJsonObject{{"ok", true}, {"username", "admin"}, {"group", "kova_administrators"},
                           {"terminalId", login.value(QStringLiteral("terminalId"))}, {"backupPath", "/backup/admin"}}));
    // The exact bytes of a refusal, head included.
    const QString refusal = curl({QStringLiteral("-i"), url(QStringLiteral("/api/auth/me"))});
    // With -i curl prints the head before the body, so the status line is tested at the start of
    // the text and the JSON at its very end.
    EXPECT_TRUE(refusal.startsWith(QStringLiteral("HTTP/1.1 401 Unauthorized\r\n"))) << refusal.toStdString();
    EXPECT_TRUE(refusal.contains(QStringLiteral("Content-Type: application/json; charset=utf-8\r\n")));
    EXPECT_TRUE(refusal.endsWith(QString::fromUtf8(kUnauthorized)));

    // Neither a token nor a known path is given: a preflight must get its 204 before any session
    // guard or route lookup could refuse it.
    const QString preflight = curl({QStringLiteral("-i"), QStringLiteral("-X"), QStringLiteral("OPTIONS"), url(QStringLiteral("/api/whatever"))});
    EXPECT_TRUE(preflight.startsWith(QStringLiteral("HTTP/1.1 204 No Content\r\n"))) << preflight.toStdString();
    EXPECT_TRUE(preflight.contains(QStringLiteral("Access-Control-Allow-Origin: *\r\n")));
    EXPECT_TRUE(preflight.contains(QStringLiteral("Content-Length: 0\r\n")));
}

// Sends each kind of caller to two endpoints: /api/auth/me, which needs only a session, and a
// terminal action, which also needs an administrator. The pair of statuses shows which guard
// stopped the caller; an ordinary user gets 200 and then 403.
TEST_F(AuthEndpointsE2ETest, EachGuardOutcome)
{
    // Sessions the service finds in its files at start: one of a user that does not exist,
    // one of a user disabled by an edit of users.json.
    AuthService& store = service_.store();
    const QString ghost = store.createSession(QStringLiteral("ghost"), QString(), 72);
    // Carol is an administrator so that her 401 can come only from being disabled; as an ordinary
    // user she would be turned away from the action in any case.
    ASSERT_TRUE(store.createUser(QStringLiteral("carol"), QStringLiteral("pw-carol"), QStringLiteral("kova_administrators"), -1));
    const QString disabledAdmin = store.createSession(QStringLiteral("carol"), QString(), 72);
    // The session is created before the account is disabled, so this covers a token that was valid
    // when it was issued.
    ASSERT_TRUE(service_.editStoredUser(QStringLiteral("carol"), QStringLiteral("enabled"), false));
    // The stored account is "alice"; this session keeps the other spelling for the check of names
    // further down.
    const QString typedInCapitals = store.createSession(QStringLiteral("ALICE"), QString(), 72);
    startService();

    const QString admin = service_.login(kAdmin, kAdminPassword);
    // The terminal name gives the action below a real target, which is looked up by that name.
    const QString user = service_.login(kUser, kUserPassword, QStringLiteral("alice-phone"));
    ASSERT_FALSE(admin.isEmpty());
    ASSERT_FALSE(user.isEmpty());
    const QString action = QStringLiteral("/api/terminals/") + terminalNamed(admin, QStringLiteral("alice-phone")).value(QStringLiteral("id")).toString();
    const QByteArray approve = QByteArrayLiteral("{\"action\":\"approve\"}");

    struct Case {
        const char* name;
        QString token;
        int meStatus;
        int actionStatus;
    };
    // The administrator comes last, so the terminal is approved only after all the other callers
    // have been refused.
    const Case cases[] = {
        {"no token", QString(), 401, 401},
        {"a token of no session", QStringLiteral("0123-not-a-session"), 401, 401},
        {"a session of a user that does not exist", ghost, 401, 401},
        {"a session of a disabled administrator", disabledAdmin, 401, 401},
        {"an ordinary user", user, 200, 403},
        {"an administrator", admin, 200, 200},
    };
    for (const Case& c : cases) {
        const Reply me = service_.get(QStringLiteral("/api/auth/me"), c.token);
        EXPECT_EQ(me.status, c.meStatus) << c.name;
        const Reply acted = service_.request("POST", action, approve, c.token);
        EXPECT_EQ(acted.status, c.actionStatus) << c.name << ": " << acted.body.toStdString();
        // The exact body is compared as well, because it tells the session guard's refusal from
        // the administrator guard's.
        if (c.actionStatus == 401) {
            EXPECT_EQ(acted.body, kUnauthorized) << c.name;
        } else if (c.actionStatus == 403) {
            EXPECT_EQ(acted.body, kForbidden) << c.name;
        }
    }
    // The token may also travel as a query item.
    EXPECT_EQ(service_.get(QStringLiteral("/api/auth/me"), QString(), QStringLiteral("access_token=") + user).status, 200);
    // A session made under another spelling echoes the name as typed, with the stored user's group.
    EXPECT_EQ(service_.get(QStringLiteral("/api/auth/me"), typedInCapitals).text("username"), QStringLiteral("ALICE"));
    EXPECT_EQ(service_.get(QStringLiteral("/api/auth/me"), typedInCapitals).text("group"), QStringLiteral("kova_users"));

    // Logged out: the token is dead; logging out again still answers ok.
    EXPECT_EQ(service_.request("POST", QStringLiteral("/api/auth/logout"), {}, user).body, QByteArrayLiteral("{\"ok\":true}"));
    EXPECT_EQ(service_.get(QStringLiteral("/api/auth/me"), user).status, 401);
    EXPECT_EQ(service_.request("POST", QStringLiteral("/api/auth/logout"), {}, user).status, 200);
}

// Follows one code through its whole life: pending after the start, ready once a user approves it,
// and missing after the session has been collected. The TV polls without a token; only the
// approval carries one.
TEST_F(AuthEndpointsE2ETest, TvIsPairedFromCodeToSession)
{
    startService();
    const Reply started = service_.post(QStringLiteral("/api/auth/tv-pair/start"), {{"terminalName", "Lounge TV"}});
    ASSERT_EQ(started.status, 200);
    const QString code = started.text("code");
    // An assertion, since every later request is built from this code.
    ASSERT_TRUE(QRegularExpression(QStringLiteral("^\\d{6}$")).match(code).hasMatch());
    EXPECT_EQ(started.json().value(QStringLiteral("expiresIn")).toInt(), 300);

    const QString codeQuery = QStringLiteral("code=") + code;
    // Asking while the code is still pending does not use it up: the same code is approved and
    // collected below.
    const Reply pending = service_.get(QStringLiteral("/api/auth/tv-pair/status"), QString(), codeQuery);
    EXPECT_EQ(pending.status, 200);
    EXPECT_EQ(pending.text("status"), QStringLiteral("pending"));

    // Approval needs a logged-in user.
    EXPECT_EQ(service_.post(QStringLiteral("/api/auth/tv-pair/complete"), {{"code", code}}).status, 401);
    const QString phone = service_.login(kUser, kUserPassword, QStringLiteral("phone"));
    const Reply approved = service_.post(QStringLiteral("/api/auth/tv-pair/complete"), {{"code", code}}, phone);
    EXPECT_EQ(approved.status, 200);
    // The approving phone learns only the state and the TV's name. The comparison of the whole
    // object would fail if the new session's token were also sent to it.
    EXPECT_EQ(approved.json(), (QJsonObject{{"ok", true}, {"status", "ready"}, {"terminalName", "Lounge TV"}}));

    // The code is sent with an encoded space on each side, as in " 123456 ", and must still be
    // found.
    const Reply ready = service_.get(QStringLiteral("/api/auth/tv-pair/status"), QString(),
                                     QStringLiteral("code=%20") + code + QStringLiteral("%20"));
    ASSERT_EQ(ready.status, 200);
    EXPECT_EQ(ready.text("status"), QStringLiteral("ready"));
    EXPECT_EQ(ready.text("username"), kUser);
    EXPECT_EQ(ready.text("group"), QStringLiteral("kova_users"));
    // The TV's terminal is not yet approved, but its session already works, as the next request
    // shows.
    EXPECT_EQ(ready.text("terminalTrust"), QStringLiteral("pending"));
    const QString tvToken = ready.text("token");
    const Reply tvMe = service_.get(QStringLiteral("/api/auth/me"), tvToken);
    EXPECT_EQ(tvMe.status, 200);
    // Ties the collected token to the terminal announced with it, so a session bound to some other
    // terminal would fail.
    EXPECT_EQ(tvMe.text("terminalId"), ready.text("terminalId"));
    EXPECT_EQ(terminalNamed(tvToken, QStringLiteral("Lounge TV")).value(QStringLiteral("platform")).toString(), QStringLiteral("android-tv"));

    // The token is handed out once. The first ready answer uses up the code, and a second poll
    // with the same code gets 404, so another device cannot collect the session later.
    const Reply handedOut = service_.get(QStringLiteral("/api/auth/tv-pair/status"), QString(), codeQuery);
    EXPECT_EQ(handedOut.status, 404);
    EXPECT_EQ(handedOut.body, QByteArrayLiteral("{\"error\":\"not_found\",\"ok\":false,\"status\":\"missing\"}"));
}

// Takes one terminal from pending to trusted to revoked and checks after each change who may make
// it and what it does to the sessions and logins of that terminal.
TEST_F(AuthEndpointsE2ETest, AdministratorApprovesAndRevokesATerminal)
{
    startService();
    const QString admin = service_.login(kAdmin, kAdminPassword, QStringLiteral("admin-pc"));
    const QString phone = service_.login(kUser, kUserPassword, QStringLiteral("alice-phone"));
    // Read with the user's own token: listing needs only a session, while the actions below need
    // an administrator.
    const QJsonObject before = terminalNamed(phone, QStringLiteral("alice-phone"));
    ASSERT_EQ(before.value(QStringLiteral("trust")).toString(), QStringLiteral("pending"));
    const QString path = QStringLiteral("/api/terminals/") + before.value(QStringLiteral("id")).toString();

    const Reply list = service_.get(QStringLiteral("/api/terminals"), phone);
    EXPECT_EQ(list.json().value(QStringLiteral("items")).toArray().size(), 2); // every user's terminals
    EXPECT_EQ(list.json().value(QStringLiteral("online")).toInt(), 2);

    // Same path and body as the next request, so the caller alone makes the difference between 403
    // and 200.
    EXPECT_EQ(service_.request("POST", path, "{\"action\":\"approve\"}", phone).status, 403);
    const Reply approved = service_.request("POST", path, "{\"action\":\"approve\"}", admin);
    EXPECT_EQ(approved.status, 200);
    EXPECT_EQ(approved.body, QByteArrayLiteral("{\"ok\":true}"));
    const QJsonObject trusted = terminalNamed(admin, QStringLiteral("alice-phone"));
    EXPECT_EQ(trusted.value(QStringLiteral("trust")).toString(), QStringLiteral("trusted"));
    EXPECT_FALSE(trusted.value(QStringLiteral("trustedUntil")).toString().isEmpty());

    // Action names are case-sensitive: "Revoke" is unknown.
    EXPECT_EQ(service_.request("POST", path, "{\"action\":\"Revoke\"}", admin).body,
              QByteArrayLiteral("{\"error\":\"unknown_action\",\"ok\":false}"));
    EXPECT_EQ(service_.request("POST", path, "{\"action\":\"revoke\"}", admin).status, 200);
    EXPECT_EQ(terminalNamed(admin, QStringLiteral("alice-phone")).value(QStringLiteral("trust")).toString(), QStringLiteral("revoked"));
    // Revoking also ends the session that the terminal already holds, so the phone's token stops
    // working at once and not only at its next login.
    EXPECT_EQ(service_.get(QStringLiteral("/api/auth/me"), phone).status, 401);

    // The password is right and the terminal name is the one used before, so the refusal comes
    // from the revoked terminal. The error code sets it apart from invalid_credentials, which has
    // the same status 401.
    const Reply again = service_.post(QStringLiteral("/api/auth/login"),
                                      {{"username", kUser}, {"password", kUserPassword}, {"terminalName", "alice-phone"}});
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.text("error"), QStringLiteral("terminal_revoked"));
    EXPECT_EQ(again.text("terminalTrust"), QStringLiteral("revoked"));

    // An unknown id is answered with ok false and no error code, unlike an unknown action.
    EXPECT_EQ(service_.request("POST", QStringLiteral("/api/terminals/no-such-id"), "{\"action\":\"revoke\"}", admin).body,
              QByteArrayLiteral("{\"ok\":false}"));
    // A single terminal's path has no GET, even for an administrator and an existing id.
    EXPECT_EQ(service_.request("GET", path, {}, admin).status, 404);
}

// What belonged to a deleted member goes with him: a new member given his name signs in from the
// page's own device ("Web") though the old one's was revoked, and is told his own backup folder.
TEST_F(AuthEndpointsE2ETest, ADeletedMembersDevicesGoWithHim)
{
    startService();
    const QString admin = service_.login(kAdmin, kAdminPassword, QStringLiteral("admin-pc"));
    const QString name = QStringLiteral("J.R.");
    // No group is given here, while the users put into the store directly do name one.
    const QJsonObject member{{QStringLiteral("username"), name}, {QStringLiteral("password"), QStringLiteral("first-pw")}};
    ASSERT_EQ(service_.post(QStringLiteral("/api/users"), member, admin).status, 200);
    const QJsonObject signIn{{QStringLiteral("username"), name}, {QStringLiteral("password"), QStringLiteral("first-pw")},
                             {QStringLiteral("terminalName"), QStringLiteral("Web")}};
    const Reply first = service_.post(QStringLiteral("/api/auth/login"), signIn);
    ASSERT_EQ(first.status, 200) << first.body.toStdString();
    // The folder loses the name's trailing dot, "J.R." becoming "/backup/J.R"; Windows does not
    // keep a dot at the end of an ordinary path component.
    EXPECT_EQ(service_.get(QStringLiteral("/api/auth/me"), first.text("token")).text("backupPath"), QStringLiteral("/backup/J.R"));
    const QString terminal = QStringLiteral("/api/terminals/") + first.text("terminalId");
    // The device is revoked before the member is deleted. If its record outlived him, the
    // newcomer's login from "Web" would be refused just as the next line shows.
    ASSERT_EQ(service_.request("POST", terminal, "{\"action\":\"revoke\"}", admin).status, 200);
    ASSERT_EQ(service_.post(QStringLiteral("/api/auth/login"), signIn).text("error"), QStringLiteral("terminal_revoked"));

    ASSERT_EQ(service_.request("DELETE", QStringLiteral("/api/users"), "{\"username\":\"J.R.\"}", admin).status, 200);
    const QJsonArray left = service_.get(QStringLiteral("/api/terminals"), admin).json().value(QStringLiteral("items")).toArray();
    // The names are lowered before the comparison so that a leftover record under another spelling
    // is found too.
    for (const QJsonValue& item : left)
        EXPECT_NE(item.toObject().value(QStringLiteral("username")).toString().toLower(), QStringLiteral("j.r."));
    QJsonObject again = member;
    again.insert(QStringLiteral("password"), QStringLiteral("second-pw"));
    ASSERT_EQ(service_.post(QStringLiteral("/api/users"), again, admin).status, 200);
    // Only the password differs from the first sign-in; name and terminal name stay the same,
    // which is what would bring an old revocation back.
    QJsonObject newcomer = signIn;
    newcomer.insert(QStringLiteral("password"), QStringLiteral("second-pw"));
    const Reply signedIn = service_.post(QStringLiteral("/api/auth/login"), newcomer);
    EXPECT_EQ(signedIn.status, 200) << signedIn.body.toStdString();
    EXPECT_EQ(service_.get(QStringLiteral("/api/auth/me"), signedIn.text("token")).status, 200);

    // Also after a restart: no record of the old member comes back.
    ASSERT_TRUE(service_.restartAsIs()) << service_.output().toStdString();
    EXPECT_EQ(service_.post(QStringLiteral("/api/auth/login"), newcomer).status, 200);
}

// Sends bodies that are missing, broken, of the wrong type or very large, and checks that each
// gets a definite answer. The end of the test checks that the service still runs and that an
// earlier session still works.
TEST_F(AuthEndpointsE2ETest, BadBodiesGetTheirAnswersAndNothingBreaks)
{
    startService();
    const QString admin = service_.login(kAdmin, kAdminPassword);
    const QByteArray invalidJson = QByteArrayLiteral("{\"error\":\"invalid_json\",\"ok\":false}");
    struct Case {
        const char* name;
        QString path;
        QByteArray body;
        bool withToken;
        int status;
        QByteArray answer; // empty: only the status is checked
    };
    // 4 << 20 is 4194304, so the code alone is 4 MiB of digits inside otherwise valid JSON.
    const QByteArray hugeCode = "{\"code\":\"" + QByteArray(4 << 20, '1') + "\"}";
    // Valid JSON objects with wrong or missing fields get past the body check and fail as bad
    // credentials with 401, while a body that is no object gets 400. Starting a pairing accepts an
    // empty body but not a broken one. The terminal action does not report bad JSON; it finds no
    // action in it. That last body begins with a zero byte, so its length of 3 is given
    // explicitly, as a plain C string would end there.
    const Case cases[] = {
        {"login, no body", "/api/auth/login", "", false, 400, invalidJson},
        {"login, broken JSON", "/api/auth/login", "{\"username\":\"admin\",", false, 400, invalidJson},
        {"login, an array", "/api/auth/login", "[\"admin\",\"maple735\"]", false, 400, invalidJson},
        {"login, deeply nested", "/api/auth/login", QByteArray(60000, '['), false, 400, invalidJson},
        {"login, wrong types", "/api/auth/login", "{\"username\":[\"admin\"],\"password\":735}", false, 401,
         "{\"error\":\"invalid_credentials\",\"ok\":false}"},
        {"login, missing password", "/api/auth/login", "{\"username\":\"admin\"}", false, 401,
         "{\"error\":\"invalid_credentials\",\"ok\":false}"},
        {"pairing completion, broken JSON", "/api/auth/tv-pair/complete", "{\"code\":", true, 400, invalidJson},
        {"pairing completion, code as a number", "/api/auth/tv-pair/complete", "{\"code\":123456}", true, 400,
         "{\"error\":\"not_found\",\"ok\":false}"},
        {"pairing completion, a 4 MiB code", "/api/auth/tv-pair/complete", hugeCode, true, 400,
         "{\"error\":\"not_found\",\"ok\":false}"},
        {"pairing start, garbage", "/api/auth/tv-pair/start", "\xff\xfe garbage", false, 400, invalidJson},
        {"pairing start, an array", "/api/auth/tv-pair/start", "[\"TV\"]", false, 400, invalidJson},
        {"pairing start, no body", "/api/auth/tv-pair/start", "", false, 200, ""},
        {"terminal action, garbage", "/api/terminals/x", QByteArray("\x00\x01{", 3), true, 400, "{\"error\":\"unknown_action\",\"ok\":false}"},
    };
    for (const Case& c : cases) {
        // Each case states whether it sends the administrator's token, so that a guarded endpoint
        // gets as far as reading the body instead of answering 401.
        const Reply reply = service_.request("POST", c.path, c.body, c.withToken ? admin : QString());
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body.left(200).toStdString();
        if (!c.answer.isEmpty()) {
            EXPECT_EQ(reply.body, c.answer) << c.name;
        }
    }
    // A query value of 30000 digits is treated like any other unknown code and gets 404.
    const Reply oversizedPoll = service_.get(QStringLiteral("/api/auth/tv-pair/status"), QString(),
                                             QStringLiteral("code=") + QString(30000, QLatin1Char('9')));
    EXPECT_EQ(oversizedPoll.status, 404);
    EXPECT_TRUE(service_.running());
    // Uses the session from before the bad requests, so it also shows that none of them cost the
    // administrator his login.
    EXPECT_EQ(service_.get(QStringLiteral("/api/auth/me"), admin).status, 200);
}

// The user logs in as "ALICE" although the account is stored as "alice". The TV's session takes
// over the name from the approver's session, while the group still comes from the stored account.
TEST_F(AuthEndpointsE2ETest, TvSessionCarriesTheApproversNameAsTyped)
{
    startService();
    const QString code = service_.post(QStringLiteral("/api/auth/tv-pair/start"), {{"terminalName", "Den TV"}}).text("code");
    const QString phone = service_.login(QStringLiteral("ALICE"), kUserPassword, QStringLiteral("phone"));
    ASSERT_FALSE(phone.isEmpty());
    ASSERT_EQ(service_.post(QStringLiteral("/api/auth/tv-pair/complete"), {{"code", code}}, phone).status, 200);
    const Reply ready = service_.get(QStringLiteral("/api/auth/tv-pair/status"), QString(), QStringLiteral("code=") + code);
    EXPECT_EQ(ready.text("username"), QStringLiteral("ALICE"));
    const Reply tvMe = service_.get(QStringLiteral("/api/auth/me"), ready.text("token"));
    EXPECT_EQ(tvMe.text("username"), QStringLiteral("ALICE"));
    EXPECT_EQ(tvMe.text("group"), QStringLiteral("kova_users"));
}

// Everything below comes from one address, 127.0.0.1.
TEST_F(AuthEndpointsE2ETest, GuessingAndWalkingCodesGetTooManyRequests)
{
    startService();
    const QByteArray tooMany = QByteArrayLiteral("{\"error\":\"too_many_requests\",\"ok\":false}");
    const QJsonObject wrong{{"username", kUser}, {"password", "guess"}};
    // Ten wrong passwords are still answered with 401. The eleventh attempt uses the right
    // password and gets 429, so the pause is decided without regard to whether the password is
    // correct.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(service_.post(QStringLiteral("/api/auth/login"), wrong).status, 401) << i;
    const Reply paused = service_.post(QStringLiteral("/api/auth/login"), {{"username", kUser}, {"password", kUserPassword}});
    EXPECT_EQ(paused.status, 429);
    EXPECT_EQ(paused.body, tooMany);
    EXPECT_FALSE(service_.login(kAdmin, kAdminPassword).isEmpty()) << "another name is not paused";

    // Four live pairings per address; the fifth start is refused.
    QStringList codes;
    // The codes are kept because the walk below must step around them and the last check polls one
    // of them.
    for (int i = 0; i < 4; ++i) {
        const Reply started = service_.post(QStringLiteral("/api/auth/tv-pair/start"), QJsonObject());
        ASSERT_EQ(started.status, 200) << i;
        codes << started.text("code");
    }
    const Reply fifth = service_.post(QStringLiteral("/api/auth/tv-pair/start"), QJsonObject());
    EXPECT_EQ(fifth.status, 429);
    EXPECT_EQ(fifth.body, tooMany);

    int unknownAsked = 0;
    // Counts only codes that are not live, since a live one would answer 200 and break the
    // assertion. With four live codes, the walk from 100000 ends at 100033 at the latest, after 30
    // misses.
    for (int candidate = 100000; unknownAsked < 30; ++candidate) {
        if (codes.contains(QString::number(candidate)))
            continue;
        ++unknownAsked;
        ASSERT_EQ(service_.get(QStringLiteral("/api/auth/tv-pair/status"), QString(),
                               QStringLiteral("code=%1").arg(candidate)).status, 404) << candidate;
    }
    // The next poll has to be another miss. A live code would be answered even now, so 999999 is
    // replaced if it happens to be one of the four.
    const QString next = codes.contains(QStringLiteral("999999")) ? QStringLiteral("999998") : QStringLiteral("999999");
    const Reply walked = service_.get(QStringLiteral("/api/auth/tv-pair/status"), QString(), QStringLiteral("code=") + next);
    EXPECT_EQ(walked.status, 429);
    EXPECT_EQ(walked.body, tooMany);
    // The TV's own code still answers.
    const Reply own = service_.get(QStringLiteral("/api/auth/tv-pair/status"), QString(), QStringLiteral("code=") + codes.first());
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.text("status"), QStringLiteral("pending"));
}

// A script signing in over and over: the account keeps its newest 100 sessions, the oldest end,
// and sessions.json holds no more than that (written whole when the service stops).
TEST_F(AuthEndpointsE2ETest, LoginsInALoopKeepTheNewestSessionsOnly)
{
    startService();
    // 120 logins against a limit of 100 leave 20 sessions to be ended, which are the tokens at 0
    // to 19.
    constexpr int kLogins = 120;
    QStringList tokens;
    for (int i = 0; i < kLogins; ++i) {
        tokens << service_.login(kUser, kUserPassword);
        ASSERT_FALSE(tokens.last().isEmpty()) << i;
    }
    EXPECT_EQ(service_.get(QStringLiteral("/api/auth/me"), tokens.first()).status, 401);
    // The two sides of the boundary: 120 - 100 - 1 = 19 is the newest token that has ended, and 20
    // is the oldest that still works.
    EXPECT_EQ(service_.get(QStringLiteral("/api/auth/me"), tokens.at(kLogins - 100 - 1)).status, 401);
    EXPECT_EQ(service_.get(QStringLiteral("/api/auth/me"), tokens.at(kLogins - 100)).status, 200);
    EXPECT_EQ(service_.get(QStringLiteral("/api/auth/me"), tokens.last()).status, 200);
    // Another account logs in after the limit has been reached; its session counts separately and
    // pushes out none of the user's.
    const QString admin = service_.login(kAdmin, kAdminPassword);
    EXPECT_EQ(service_.get(QStringLiteral("/api/auth/me"), admin).status, 200);

    // The service must be stopped before the file is read, since only then is it sure to hold the
    // final list.
    service_.stop();
    QFile file(service_.dataDir() + QStringLiteral("/sessions.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray stored = QJsonDocument::fromJson(file.readAll()).array();
    int alices = 0;
    // The comparison adds 1 for each session stored under the user's name and 0 for the others.
    for (const QJsonValue& session : stored)
        alices += session.toObject().value(QStringLiteral("username")).toString() == kUser;
    EXPECT_EQ(alices, 100);
    // The user's 100 sessions and the administrator's one make 101, so no ended session is left in
    // the file under any name.
    EXPECT_EQ(stored.size(), 101);
}

} // namespace
