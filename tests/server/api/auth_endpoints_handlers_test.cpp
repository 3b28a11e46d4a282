// Health, login, logout, me, TV pairing and terminals through the router, on a real account
// store: every answer's status and keys, and the bodies that are not what they should be.
#include "router_test_support.h"

#include "server/accounts/account_json.h"

#include <QJsonArray>

using namespace routertest;

namespace {

// Used for well-formed request bodies. Broken or non-object bodies are written out as raw bytes in
// the tests, because a QJsonObject can only yield a valid object.
QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// QJsonObject hands out its keys in sorted order, so an expected list must be alphabetical.
// Comparing the whole list catches an extra key as well as a missing one.
QStringList keysOf(const HttpResponse& response) { return bodyObject(response).keys(); }

// The helpers only shape requests; each one still goes through the router, so path matching, token
// checks and handlers are tested together. Where a test needs to arrange or inspect state that no
// endpoint offers, it goes to accounts() directly.
class AuthEndpointsTest : public RouterFixture {
protected:
    HttpResponse login(const QJsonObject& body) { return call(QStringLiteral("POST"), QStringLiteral("/api/auth/login"), json(body)); }

    // Doubles as the probe for whether a session is alive: 200 while it lasts, 401 once it has
    // ended.
    HttpResponse me(const QString& token) { return call(QStringLiteral("GET"), QStringLiteral("/api/auth/me"), {}, token); }

    // The id is pasted into the path without encoding or trimming. An empty id therefore gives
    // "/api/terminals/", and a leading space reaches the handler as it is; the tests rely on both.
    HttpResponse terminalAction(const QString& id, const QByteArray& body, const QString& token)
    {
        return call(QStringLiteral("POST"), QStringLiteral("/api/terminals/") + id, body, token);
    }

    // A pairing started by a TV at `address` (each household TV has its own).
    HttpResponse startPairingFrom(const QString& address, const QByteArray& body = QByteArray())
    {
        // The request is built by hand because the client address has to be set before routing.
        // The limit on codes and the right to collect a session both depend on that address.
        HttpRequest request = makeRequest(QStringLiteral("POST"), QStringLiteral("/api/auth/tv-pair/start"), body);
        request.clientAddress = QHostAddress(address);
        return ApiRouter::route(&app_, request);
    }

    // Returns the first terminal with this name, so a test that looks up a device should give it a
    // name of its own. With no match the result is a default-constructed record, not a failure, so
    // callers have to check a field of it.
    TerminalRecord terminalNamed(const QString& name)
    {
        for (const TerminalRecord& terminal : accounts().terminals())
            if (terminal.name == name)
                return terminal;
        return TerminalRecord();
    }
};

TEST_F(AuthEndpointsTest, HealthNeedsNoTokenAndNamesTheBuild)
{
    // The route does not depend on the method: GET, POST and DELETE get the same full answer, and
    // no token is sent with any of them.
    for (const QString& method : {QStringLiteral("GET"), QStringLiteral("POST"), QStringLiteral("DELETE")}) {
        const HttpResponse response = call(method, QStringLiteral("/api/health"));
        ASSERT_EQ(response.status, 200);
        const QJsonObject health = bodyObject(response);
        EXPECT_EQ(health.keys(), (QStringList{"gitHash", "listening", "name", "ok", "platform", "port", "tls", "url",
                                              "version", "webUrl"}));
        // Version, hash and platform are fixed literals here, so they have to change together with
        // the values the server reports. The fields after them are compared with the running app
        // and its configuration.
        EXPECT_EQ(health.value(QStringLiteral("version")).toString(), QStringLiteral("1.0.15"));
        EXPECT_EQ(health.value(QStringLiteral("gitHash")).toString(), QStringLiteral("d50906b"));
        EXPECT_EQ(health.value(QStringLiteral("platform")).toString(), QStringLiteral("windows-x64"));
        EXPECT_EQ(health.value(QStringLiteral("name")).toString(), Config::serverName(Config::root()));
        EXPECT_EQ(health.value(QStringLiteral("port")).toInt(), int(app_.apiPort()));
        EXPECT_EQ(health.value(QStringLiteral("url")).toString(), app_.localBaseUrl());
        EXPECT_EQ(health.value(QStringLiteral("webUrl")).toString(), app_.dashboardUrl());
        EXPECT_EQ(health.value(QStringLiteral("tls")).toBool(), app_.isApiTls());
    }
    // The answer made for one server name is never given once the name has changed.
    const QString name = Config::serverName(Config::root());
    // The second round puts the first name back. A cached answer would have to be dropped in both
    // directions, and the configuration ends up with the name it started with.
    for (const QString& next : {QStringLiteral("Renamed-NAS"), name}) {
        Config::root().insert(QStringLiteral("serverName"), next);
        EXPECT_EQ(bodyObject(call(QStringLiteral("GET"), QStringLiteral("/api/health"))).value(QStringLiteral("name")).toString(),
                  next);
    }
}

TEST_F(AuthEndpointsTest, LoginAnswersTheStoreReplyWithItsStatus)
{
    const HttpResponse ok = login({{"username", "ADMIN"}, {"password", kAdminPassword}});
    ASSERT_EQ(ok.status, 200) << ok.body.toStdString();
    EXPECT_EQ(keysOf(ok), (QStringList{"group", "ok", "terminalId", "terminalTrust", "token", "username"}));
    const QJsonObject reply = bodyObject(ok);
    EXPECT_EQ(reply.value(QStringLiteral("username")).toString(), QStringLiteral("ADMIN")); // as typed
    EXPECT_EQ(reply.value(QStringLiteral("group")).toString(), QStringLiteral("kova_administrators"));
    EXPECT_EQ(reply.value(QStringLiteral("terminalTrust")).toString(), QStringLiteral("pending"));
    EXPECT_EQ(reply.value(QStringLiteral("token")).toString().size(), 72);
    // The terminal is still pending here, so a session has to work before anyone approves the
    // device.
    EXPECT_EQ(me(reply.value(QStringLiteral("token")).toString()).status, 200);

    // Defaults of the device fields.
    const TerminalRecord browser = terminalNamed(QStringLiteral("web-browser"));
    // The login sent no device fields at all, so finding the record under "web-browser" already
    // proves the default name. These two lines add the default platform and access way.
    EXPECT_EQ(browser.platform, QStringLiteral("web"));
    EXPECT_EQ(browser.accessWay, QStringLiteral("Web"));

    struct Refused {
        const char* name;
        QJsonObject body;
    };
    // All five get the same status and the same bytes, so a caller cannot tell an unknown name
    // from a wrong password. A field of the wrong type counts as bad credentials (401) and not as
    // invalid JSON (400), because the body itself is a proper object.
    const Refused refused[] = {
        {"wrong password", {{"username", kAdmin}, {"password", "nope"}}},
        {"unknown user", {{"username", "nobody"}, {"password", kAdminPassword}}},
        {"no fields", {}},
        {"name not a string", {{"username", 42}, {"password", kAdminPassword}}},
        {"password not a string", {{"username", kAdmin}, {"password", QJsonArray{kAdminPassword}}}},
    };
    for (const Refused& r : refused) {
        const HttpResponse response = login(r.body);
        EXPECT_EQ(response.status, 401) << r.name;
        EXPECT_EQ(response.body, QByteArrayLiteral("{\"error\":\"invalid_credentials\",\"ok\":false}")) << r.name;
    }

    // The password below is the right one, so the 401 can only come from the disabled account.
    ASSERT_TRUE(accounts().updateUser(kUser, QJsonObject{{QStringLiteral("enabled"), false}}));
    EXPECT_EQ(login({{"username", kUser}, {"password", kUserPassword}}).status, 401);
}

// The current password of a member's own password change is a sign-in attempt: wrong ones count
// in the sign-in throttle of the name and address, either way round, and once it holds, even the
// right one is refused (429) through both doors until the window has passed.
TEST_F(AuthEndpointsTest, TheCurrentPasswordOfAPasswordChangeCountsAsASignIn)
{
    QDateTime clock = QDateTime::currentDateTimeUtc();
    // The store's clock reads the local variable by reference. Assigning to clock later in the
    // test moves the store's time at once, with no real waiting.
    accounts().setClock([&clock] { return clock; });
    const QString from = QStringLiteral("192.0.2.40");
    // Both doors send from the same address. The throttle counts by name and address, so guesses
    // at one door could not hold the other if the addresses differed.
    const auto routeFrom = [&](const QString& method, const QString& path, const QJsonObject& body, const QString& token) {
        HttpRequest request = makeRequest(method, path, json(body), token);
        request.clientAddress = QHostAddress(from);
        return ApiRouter::route(&app_, request);
    };
    const auto signIn = [&](const QString& password) {
        return routeFrom(QStringLiteral("POST"), QStringLiteral("/api/auth/login"), {{"username", kUser}, {"password", password}},
                         QString());
    };
    QString current = kUserPassword;
    // Opened once and used in both rounds, so the session has to outlive the password change made
    // with it in the first round.
    const QString session = userToken();
    // The new password is always the current one plus "-next", read through the reference when the
    // lambda runs. Only the offered current password decides whether the change goes through.
    const auto change = [&](const QString& offered) {
        return routeFrom(QStringLiteral("PATCH"), QStringLiteral("/api/users"),
                         {{"username", kUser}, {"password", current + QStringLiteral("-next")}, {"currentPassword", offered}},
                         session);
    };
    enum class Door { SignIn, PasswordChange };
    // Each round guesses at one door and then tries the right password at both. The password grows
    // by one "-next" per round, so the second round starts from the one set in the first.
    for (Door guessed : {Door::PasswordChange, Door::SignIn}) {
        SCOPED_TRACE(guessed == Door::SignIn ? "guessed at the sign-in" : "guessed in the password change");
        // All ten wrong guesses still get the ordinary refusal, 401 at the sign-in and 400 at the
        // password change. The hold shows from the eleventh attempt on. In the second round this
        // also proves that the first round's guesses no longer count.
        for (int i = 0; i < 10; ++i) {
            const HttpResponse guess = guessed == Door::SignIn ? signIn(QStringLiteral("guess")) : change(QStringLiteral("guess"));
            ASSERT_EQ(guess.status, guessed == Door::SignIn ? 401 : 400) << i;
        }
        const HttpResponse held = change(current);
        EXPECT_EQ(held.status, 429) << held.body.toStdString();
        EXPECT_EQ(held.body, QByteArrayLiteral("{\"error\":\"too_many_requests\",\"ok\":false}"));
        // toInt() gives 0 for a missing or non-numeric header, so this checks that the header is
        // there and that it asks for at least one second.
        EXPECT_GE(held.headers.value(QStringLiteral("Retry-After")).toInt(), 1);
        EXPECT_EQ(signIn(current).status, 429);
        // Asked of the store directly, since both doors answer 429 at this point and could not
        // show which password is in force.
        EXPECT_TRUE(accounts().verifyPassword(kUser, current)) << "the password changed while held back";

        // A step of 61 seconds takes the store's time past the hold, and the same request that was
        // just refused now succeeds.
        clock = clock.addSecs(61);
        const HttpResponse changed = change(current);
        ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
        // Moved on only after the change was accepted. The sign-in below and the next round's
        // change() both read this value.
        current += QStringLiteral("-next");
        EXPECT_EQ(signIn(current).status, 200);
    }
}

TEST_F(AuthEndpointsTest, LoginBodyThatIsNotAnObjectIsInvalidJson)
{
    // Valid JSON that is not an object, such as [], null or 42, is refused just like broken text,
    // and so is an empty body. The 5000 opening brackets check that very deep nesting ends in a
    // plain 400 too.
    const QByteArray bodies[] = {"", "   ", "not json", "{\"username\":", "[]", "[{\"username\":\"admin\"}]", "\"admin\"",
                                 "null", "42", "{\"username\":\"admin\"} trailing", QByteArray(5000, '[')};
    for (const QByteArray& body : bodies) {
        const HttpResponse response = call(QStringLiteral("POST"), QStringLiteral("/api/auth/login"), body);
        EXPECT_EQ(response.status, 400) << body.left(40).toStdString();
        EXPECT_EQ(response.body, QByteArrayLiteral("{\"error\":\"invalid_json\",\"ok\":false}"));
    }
}

TEST_F(AuthEndpointsTest, OnlyAJsonFalseDeclinesTrust)
{
    struct Case {
        const char* device;
        QJsonValue trust;
        const char* expected;
    };
    // The string "false", the number 0 and null look like a refusal but still leave the terminal
    // pending; only the JSON boolean false gives "temporary". Each case uses its own device name,
    // so trust recorded for one case cannot colour the next.
    const Case cases[] = {
        {"tv-false", false, "temporary"},
        {"tv-true", true, "pending"},
        {"tv-string-false", QStringLiteral("false"), "pending"},
        {"tv-zero", 0, "pending"},
        {"tv-null", QJsonValue::Null, "pending"},
    };
    for (const Case& c : cases) {
        const HttpResponse response = login({{"username", kUser}, {"password", kUserPassword},
                                             {"terminalName", c.device}, {"platform", "ios"}, {"accessWay", "App"},
                                             {"trustTerminal", c.trust}});
        ASSERT_EQ(response.status, 200) << c.device;
        EXPECT_EQ(bodyObject(response).value(QStringLiteral("terminalTrust")).toString(), QLatin1String(c.expected))
            << c.device;
        const TerminalRecord terminal = terminalNamed(QLatin1String(c.device));
        EXPECT_EQ(terminal.platform, QStringLiteral("ios"));
        EXPECT_EQ(terminal.accessWay, QStringLiteral("App"));
    }
}

TEST_F(AuthEndpointsTest, LoginFromARevokedTerminalIsRefused)
{
    const QJsonObject body{{"username", kUser}, {"password", kUserPassword}, {"terminalName", "old-phone"}};
    const QString terminalId = bodyObject(login(body)).value(QStringLiteral("terminalId")).toString();
    ASSERT_TRUE(accounts().revokeTerminal(terminalId));
    // The same body signs in again with the right password. The terminal name leads back to the
    // revoked record, so revoking cannot be undone by simply signing in once more.
    const HttpResponse refused = login(body);
    EXPECT_EQ(refused.status, 401);
    // Comparing the whole object also proves that no token is handed out. The reply still carries
    // the terminal's id and trust, unlike the one for bad credentials.
    EXPECT_EQ(bodyObject(refused),
              (QJsonObject{{"ok", false}, {"error", "terminal_revoked"}, {"terminalId", terminalId}, {"terminalTrust", "revoked"}}));
}

TEST_F(AuthEndpointsTest, LogoutEndsTheSessionAndAlwaysAnswersOk)
{
    const QByteArray ok = QByteArrayLiteral("{\"ok\":true}");
    const QString token = userToken();
    const HttpResponse out = call(QStringLiteral("POST"), QStringLiteral("/api/auth/logout"), {}, token);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, ok);
    EXPECT_EQ(me(token).status, 401);

    // Logging out without a token, or with one whose session is already over, gives the same
    // answer as a real logout, so a client can repeat the call without handling an error.
    EXPECT_EQ(call(QStringLiteral("POST"), QStringLiteral("/api/auth/logout")).body, ok);
    EXPECT_EQ(call(QStringLiteral("POST"), QStringLiteral("/api/auth/logout"), {}, token).body, ok);
    const QString viaQuery = userToken();
    // The token comes in the query string and the body is not JSON. The session has to end all the
    // same, so a bad body must not stop a logout.
    EXPECT_EQ(call(QStringLiteral("POST"), QStringLiteral("/api/auth/logout"), "not json", QString(),
                   QStringLiteral("access_token=") + viaQuery)
                  .status,
              200);
    EXPECT_EQ(me(viaQuery).status, 401);
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/api/auth/logout"), {}, token).status, 404);
}

TEST_F(AuthEndpointsTest, MeNamesTheUserGroupAndTerminal)
{
    const QJsonObject reply = bodyObject(login({{"username", kUser}, {"password", kUserPassword}}));
    const HttpResponse answer = me(reply.value(QStringLiteral("token")).toString());
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(bodyObject(answer), (QJsonObject{{"ok", true}, {"username", kUser}, {"group", "kova_users"},
                                               {"terminalId", reply.value(QStringLiteral("terminalId"))},
                                               {"backupPath", "/backup/" + kUser}}));

    // This session is made in the store with no terminal. The reply must then hold an empty
    // string: a missing key would read as undefined and null is a different JSON type, so neither
    // would compare equal.
    const QString bare = accounts().createSession(kAdmin, QString(), 72);
    EXPECT_EQ(bodyObject(me(bare)).value(QStringLiteral("terminalId")), QJsonValue(QString()));
}

TEST_F(AuthEndpointsTest, TvPairingFromCodeToHandOut)
{
    // The name is sent with spaces around it, "  Den TV ", and has to come back and be stored as
    // "Den TV".
    const HttpResponse started = call(QStringLiteral("POST"), QStringLiteral("/api/auth/tv-pair/start"),
                                      json({{"terminalName", "  Den TV "}}));
    ASSERT_EQ(started.status, 200);
    const QJsonObject pairing = bodyObject(started);
    EXPECT_EQ(pairing.keys(), (QStringList{"code", "expiresIn", "ok", "terminalName"}));
    const QString code = pairing.value(QStringLiteral("code")).toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]{6}$")).match(code).hasMatch()) << code.toStdString();
    EXPECT_EQ(pairing.value(QStringLiteral("expiresIn")).toInt(), 300);
    EXPECT_EQ(pairing.value(QStringLiteral("terminalName")).toString(), QStringLiteral("Den TV"));

    // The code is sent with encoded spaces on both sides, so the query has to be decoded and
    // trimmed before the lookup. The approval below does the same with a plain space and a tab in
    // JSON.
    const QString spaced = QStringLiteral("code=%20") + code + QStringLiteral("%20");
    const HttpResponse pending = call(QStringLiteral("GET"), QStringLiteral("/api/auth/tv-pair/status"), {}, QString(), spaced);
    EXPECT_EQ(pending.status, 200);
    // Until the approval the poll shows the state and nothing else; a token or user name in the
    // reply would fail this comparison.
    EXPECT_EQ(bodyObject(pending), (QJsonObject{{"ok", true}, {"status", "pending"}}));

    const QString approver = loginToken(QStringLiteral("Alice"), kUserPassword);
    const HttpResponse approved = call(QStringLiteral("POST"), QStringLiteral("/api/auth/tv-pair/complete"),
                                       json({{"code", QStringLiteral(" ") + code + QStringLiteral("\t")}}), approver);
    EXPECT_EQ(approved.status, 200) << approved.body.toStdString();
    EXPECT_EQ(bodyObject(approved).value(QStringLiteral("status")).toString(), QStringLiteral("ready"));
    // A second approval changes nothing and makes no second session.
    const HttpResponse again = call(QStringLiteral("POST"), QStringLiteral("/api/auth/tv-pair/complete"),
                                    json({{"code", code}}), approver);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(bodyObject(again), (QJsonObject{{"ok", true}, {"status", "ready"}}));

    // The TV has no session yet, so it polls without a token and the code stands in for one. POST
    // works here as GET did above.
    const HttpResponse ready = call(QStringLiteral("POST"), QStringLiteral("/api/auth/tv-pair/status"), {}, QString(),
                                    QStringLiteral("code=") + code);
    ASSERT_EQ(ready.status, 200);
    const QJsonObject session = bodyObject(ready);
    EXPECT_EQ(session.keys(), (QStringList{"group", "ok", "status", "terminalId", "terminalTrust", "token", "username"}));
    EXPECT_EQ(session.value(QStringLiteral("username")).toString(), QStringLiteral("Alice")); // as the approver typed it
    EXPECT_EQ(session.value(QStringLiteral("group")).toString(), QStringLiteral("kova_users"));
    // The TV's token belongs to the approver's account but to the TV's own terminal, not to the
    // device the approval came from.
    const QJsonObject tvMe = bodyObject(me(session.value(QStringLiteral("token")).toString()));
    EXPECT_EQ(tvMe.value(QStringLiteral("terminalId")), session.value(QStringLiteral("terminalId")));
    // The start request named no platform, so "android-tv" is what pairing itself records.
    EXPECT_EQ(terminalNamed(QStringLiteral("Den TV")).platform, QStringLiteral("android-tv"));

    // Handed out once.
    const HttpResponse gone = call(QStringLiteral("GET"), QStringLiteral("/api/auth/tv-pair/status"), {}, QString(),
                                   QStringLiteral("code=") + code);
    // Collecting the session used up the code. A TV that loses the previous reply cannot fetch it
    // again and has to start a new pairing.
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, QByteArrayLiteral("{\"error\":\"not_found\",\"ok\":false,\"status\":\"missing\"}"));
}

TEST_F(AuthEndpointsTest, TvPairStartTakesAnObjectOrNoBodyAndRefusesAnyOther)
{
    // No body or an object asks for the default name; anything else is a broken request and
    // hands out no code.
    const struct {
        QByteArray body;
        int status;
    } cases[] = {{"", 200}, {"{\"terminalName\":7}", 200}, {"{}", 200}, {"garbage", 400}, {"[1,2]", 400}};
    int tv = 0;
    for (const auto& c : cases) {
        const HttpResponse response = startPairingFrom(QStringLiteral("192.0.2.%1").arg(++tv), c.body);
        EXPECT_EQ(response.status, c.status) << c.body.toStdString();
        if (c.status == 200)
            EXPECT_EQ(bodyObject(response).value(QStringLiteral("terminalName")).toString(), QStringLiteral("Living-Room"));
        else
            EXPECT_EQ(bodyObject(response).value(QStringLiteral("error")).toString(), QStringLiteral("invalid_json"));
    }
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/api/auth/tv-pair/start")).status, 404);
}

TEST_F(AuthEndpointsTest, TvPairStartRefusesTooManyCodesFromOneDevice)
{
    // Addresses of one /64 are one device.
    int started = 0;
    HttpResponse last;
    for (int i = 0; i < 200; ++i) {
        // The counter is written in hexadecimal into the last group: i = 0 gives 2001:db8::1 and i
        // = 9 gives 2001:db8::a. All 200 possible addresses differ but share one /64. The loop's
        // bound only keeps the test finite if no limit applies.
        last = startPairingFrom(QStringLiteral("2001:db8::%1").arg(i + 1, 0, 16));
        if (last.status != 200)
            break;
        ++started;
    }
    // Four codes are given out and the fifth request is refused, although each one came from a
    // different address.
    EXPECT_EQ(started, 4);
    EXPECT_EQ(last.status, 429);
    EXPECT_EQ(last.body, QByteArrayLiteral("{\"error\":\"too_many_requests\",\"ok\":false}"));
}

// An approved code's session goes to the device that started the pairing, whichever of its
// addresses it polls from; any other device, the relay's loopback included, is answered as for a
// code nobody started, and the code stays for its TV.
TEST_F(AuthEndpointsTest, OnlyTheStartingDeviceCollectsAnApprovedCode)
{
    struct Case {
        const char* tv;
        QStringList others;
        const char* tvPollsFrom;
    };
    const Case cases[] = {
        {"fd77::2", {"2001:db8:78:1::2", "fd77:0:0:1::2", "127.0.0.1", "::1"}, "fd77::99"},
        {"::ffff:192.168.1.20", {"192.168.1.21", "::ffff:192.168.1.21", "127.0.0.1"}, "192.168.1.20"},
        {"192.0.2.7", {"198.51.100.7", "192.0.2.8"}, "::ffff:192.0.2.7"},
        {"127.0.0.1", {"127.0.0.2", "127.2.3.4", "::1"}, "127.0.0.1"},
    };
    const QString approver = adminToken();
    const auto pollFrom = [&](const QString& address, const QString& code) {
        HttpRequest request = makeRequest(QStringLiteral("GET"), QStringLiteral("/api/auth/tv-pair/status"), {}, QString(),
                                          QStringLiteral("code=") + code);
        request.clientAddress = QHostAddress(address);
        return ApiRouter::route(&app_, request);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tv);
        const QString code = bodyObject(startPairingFrom(QLatin1String(c.tv))).value(QStringLiteral("code")).toString();
        ASSERT_FALSE(code.isEmpty());
        // The yardstick for the polls below. A wrong device has to get the same status and bytes
        // as for an unknown code, so it cannot learn that the code exists.
        const HttpResponse unknown = pollFrom(QStringLiteral("203.0.113.50"), QStringLiteral("000000"));
        ASSERT_EQ(unknown.status, 404);
        // The other devices poll once before and once after the approval. The second time a
        // session is waiting, so it must neither be given to them nor be used up by their polls.
        for (bool approved : {false, true}) {
            for (const QString& other : c.others) {
                const HttpResponse polled = pollFrom(other, code);
                EXPECT_EQ(polled.status, unknown.status) << other.toStdString() << (approved ? " after approval" : "");
                EXPECT_EQ(polled.body, unknown.body) << other.toStdString();
            }
            // The approval sits at the end of the first pass, between the two sets of foreign
            // polls.
            if (!approved)
                ASSERT_EQ(call(QStringLiteral("POST"), QStringLiteral("/api/auth/tv-pair/complete"), json({{"code", code}}), approver).status,
                          200);
        }
        // Comes last on purpose: it succeeds only if none of the polls before it removed the code.
        const HttpResponse collected = pollFrom(QLatin1String(c.tvPollsFrom), code);
        ASSERT_EQ(collected.status, 200) << collected.body.toStdString();
        EXPECT_EQ(bodyObject(collected).value(QStringLiteral("username")).toString(), kAdmin);
        EXPECT_EQ(bodyObject(me(bodyObject(collected).value(QStringLiteral("token")).toString())).value(QStringLiteral("username")).toString(),
                  kAdmin);
    }
}

TEST_F(AuthEndpointsTest, TvPairCompletionRefusals)
{
    const QString token = userToken();
    const QString code = bodyObject(call(QStringLiteral("POST"), QStringLiteral("/api/auth/tv-pair/start"))).value(QStringLiteral("code")).toString();
    const QByteArray invalidJson = QByteArrayLiteral("{\"error\":\"invalid_json\",\"ok\":false}");
    const QByteArray notFound = QByteArrayLiteral("{\"error\":\"not_found\",\"ok\":false}");
    struct Case {
        const char* name;
        QByteArray body;
        QByteArray answer;
    };
    // A body that is no JSON object is invalid_json, while an object without a code that matches
    // is not_found; both have status 400, unlike the 404 of a status poll. The oversized code is 1
    // << 20, or 1,048,576, digits long and has to end as an ordinary miss.
    const Case cases[] = {
        {"empty body", "", invalidJson},
        {"broken json", "{\"code\":", invalidJson},
        {"array", "[\"123456\"]", invalidJson},
        {"no code", "{}", notFound},
        {"code as a number", "{\"code\":" + code.toUtf8() + "}", notFound},
        {"unknown code", "{\"code\":\"000000\"}", notFound},
        {"oversized code", "{\"code\":\"" + QByteArray(1 << 20, '7') + "\"}", notFound},
    };
    for (const Case& c : cases) {
        const HttpResponse response = call(QStringLiteral("POST"), QStringLiteral("/api/auth/tv-pair/complete"), c.body, token);
        EXPECT_EQ(response.status, 400) << c.name;
        EXPECT_EQ(response.body, c.answer) << c.name;
    }
    // The code is a real one that is still open, so the 401 is due to the missing token alone:
    // approving takes a signed-in user.
    EXPECT_EQ(call(QStringLiteral("POST"), QStringLiteral("/api/auth/tv-pair/complete"), json({{"code", code}})).status, 401);
    const HttpResponse oversizedPoll = call(QStringLiteral("GET"), QStringLiteral("/api/auth/tv-pair/status"), {}, QString(),
                                            QStringLiteral("code=") + QString(60000, QLatin1Char('9')));
    EXPECT_EQ(oversizedPoll.status, 404);

    // The TV's terminal was revoked earlier: approval refused, the pairing stays open.
    const QString tvCode = bodyObject(call(QStringLiteral("POST"), QStringLiteral("/api/auth/tv-pair/start"),
                                           json({{"terminalName", "Bedroom"}})))
                               .value(QStringLiteral("code"))
                               .toString();
    // Registered straight in the store with the pairing's terminal name and the approver's user
    // name, so that the approval runs into this record once it is revoked.
    const TerminalRecord bedroom = accounts().registerTerminal(QStringLiteral("Bedroom"), kUser, QStringLiteral("android-tv"),
                                                               QStringLiteral("App"), true);
    ASSERT_TRUE(accounts().revokeTerminal(bedroom.id));
    const HttpResponse revoked = call(QStringLiteral("POST"), QStringLiteral("/api/auth/tv-pair/complete"), json({{"code", tvCode}}), token);
    EXPECT_EQ(revoked.status, 400);
    EXPECT_EQ(bodyObject(revoked).value(QStringLiteral("error")).toString(), QStringLiteral("terminal_revoked"));
    // The refused approval must not use up the code or mark it ready; the TV goes on seeing
    // "pending".
    EXPECT_EQ(bodyObject(call(QStringLiteral("GET"), QStringLiteral("/api/auth/tv-pair/status"), {}, QString(),
                              QStringLiteral("code=") + tvCode))
                  .value(QStringLiteral("status")),
              QStringLiteral("pending"));
}

TEST_F(AuthEndpointsTest, TerminalListShowsEveryUsersTerminals)
{
    loginToken(kAdmin, kAdminPassword, QStringLiteral("admin-pc"));
    // The list is fetched with the ordinary user's token, yet it holds the administrator's
    // terminal too: reading needs a session but no administrator rights, unlike the actions on a
    // terminal.
    const QString token = loginToken(kUser, kUserPassword, QStringLiteral("alice-phone"));
    const HttpResponse response = call(QStringLiteral("GET"), QStringLiteral("/api/terminals"), {}, token);
    ASSERT_EQ(response.status, 200);
    const QJsonObject list = bodyObject(response);
    EXPECT_EQ(list.keys(), (QStringList{"items", "ok", "online"}));
    EXPECT_EQ(list.value(QStringLiteral("items")).toArray(), terminalsToJson(accounts().terminals()));
    EXPECT_EQ(list.value(QStringLiteral("items")).toArray().size(), 2);
    // Both terminals have only just signed in, so both count as online.
    EXPECT_EQ(list.value(QStringLiteral("online")).toInt(), 2);
    const QJsonObject first = list.value(QStringLiteral("items")).toArray().first().toObject();
    EXPECT_EQ(first.keys(), (QStringList{"accessWay", "id", "lastSeen", "name", "platform", "trust", "trustedUntil", "username"}));
}

TEST_F(AuthEndpointsTest, TerminalActionsApproveRevokeAndReject)
{
    const QString admin = adminToken();
    const QString phone = loginToken(kUser, kUserPassword, QStringLiteral("phone"));
    const QString phoneId = terminalNamed(QStringLiteral("phone")).id;

    const HttpResponse approved = terminalAction(phoneId, "{\"action\":\"approve\"}", admin);
    EXPECT_EQ(approved.status, 200);
    EXPECT_EQ(approved.body, QByteArrayLiteral("{\"ok\":true}"));
    TerminalRecord record = terminalNamed(QStringLiteral("phone"));
    EXPECT_EQ(record.trust, TrustTrusted);
    // No trust period is set in this test, so the default of 30 days applies. daysTo() counts
    // calendar days, and the margin of one covers a midnight passing between the approval and this
    // line.
    EXPECT_NEAR(QDateTime::currentDateTimeUtc().daysTo(record.trustedUntil), 30, 1);

    const HttpResponse revoked = terminalAction(phoneId, "{\"action\":\"revoke\"}", admin);
    EXPECT_EQ(revoked.status, 200);
    EXPECT_EQ(terminalNamed(QStringLiteral("phone")).trust, TrustRevoked);
    EXPECT_EQ(me(phone).status, 401); // its sessions end with it

    // A fresh terminal is needed because the phone is revoked by now. Rejecting a pending terminal
    // leaves it in the same state as revoking a trusted one.
    loginToken(kUser, kUserPassword, QStringLiteral("tablet"));
    const QString tabletId = terminalNamed(QStringLiteral("tablet")).id;
    EXPECT_EQ(terminalAction(tabletId, "{\"action\":\"reject\"}", admin).status, 200);
    EXPECT_EQ(terminalNamed(QStringLiteral("tablet")).trust, TrustRevoked);

    // The action is valid and only the id is unknown. The reply is a 404 without an error key,
    // unlike the other refusals of this endpoint.
    const HttpResponse missing = terminalAction(QStringLiteral("no-such-id"), "{\"action\":\"approve\"}", admin);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, QByteArrayLiteral("{\"ok\":false}"));
    EXPECT_EQ(terminalAction(QString(), "{\"action\":\"revoke\"}", admin).status, 404);
    // The id is taken as it stands: surrounding spaces are part of it.
    EXPECT_EQ(terminalAction(QStringLiteral(" ") + tabletId, "{\"action\":\"approve\"}", admin).status, 404);
}

TEST_F(AuthEndpointsTest, TerminalActionRefusals)
{
    const QString admin = adminToken();
    const QString user = userToken();
    const QString id = terminalNamed(QStringLiteral("test")).id;
    const QByteArray unknownAction = QByteArrayLiteral("{\"error\":\"unknown_action\",\"ok\":false}");
    // A body that is not an object carries no action.
    const QByteArray bodies[] = {"{\"action\":\"Approve\"}", "{\"action\":\"delete\"}", "{\"action\":true}", "{}", "",
                                 "not json", "[\"approve\"]"};
    for (const QByteArray& body : bodies) {
        const HttpResponse response = terminalAction(id, body, admin);
        EXPECT_EQ(response.status, 400) << body.toStdString();
        EXPECT_EQ(response.body, unknownAction) << body.toStdString();
    }
    // Not an administrator: refused before the id or the action is looked at.
    for (const QString& target : {id, QStringLiteral("no-such-id")}) {
        const HttpResponse response = terminalAction(target, "{\"action\":\"approve\"}", user);
        EXPECT_EQ(response.status, 403);
        EXPECT_EQ(response.body, QByteArrayLiteral("{\"error\":\"forbidden\",\"ok\":false}"));
    }
    EXPECT_EQ(terminalAction(id, "{\"action\":\"approve\"}", QString()).status, 401);
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/api/terminals/") + id, {}, admin).status, 404);
    // The terminal is still pending after every refusal above, so none of them changed it on the
    // way to its error.
    EXPECT_EQ(terminalNamed(QStringLiteral("test")).trust, TrustPending);
}

TEST_F(AuthEndpointsTest, ApprovalLastsTheConfiguredDays)
{
    const QString admin = adminToken();
    const QString id = terminalNamed(QStringLiteral("test")).id;
    struct Case {
        const char* name;
        QJsonObject security;
        int days;
    };
    // Numbers lose their fraction and are raised to at least one day: 7.5 gives 7, and both 0 and
    // -3 give 1. Anything that is not a JSON number, even the string "7", falls back to 30, the
    // same as a missing key.
    const Case cases[] = {
        {"seven days", {{"trustTerminalDays", 7}}, 7},
        {"zero means the one-day minimum", {{"trustTerminalDays", 0}}, 1},
        {"a fraction counts its whole days", {{"trustTerminalDays", 7.5}}, 7},
        {"below zero means the one-day minimum", {{"trustTerminalDays", -3}}, 1},
        {"not a number means the default", {{"trustTerminalDays", "7"}}, 30},
        {"missing means the default", {}, 30},
    };
    for (const Case& c : cases) {
        // The setting is read at each approval, with no restart. The same terminal is approved
        // again every time, and the new end date replaces the old one even when it is earlier, as
        // in the step from seven days to one.
        setSecurity(c.security);
        ASSERT_EQ(terminalAction(id, "{\"action\":\"approve\"}", admin).status, 200) << c.name;
        // Compared in seconds with a minute of slack for the time the test takes: seven days is 7
        // * 86400 = 604800. Counting in days would be too coarse to pin the one-day case.
        EXPECT_NEAR(QDateTime::currentDateTimeUtc().secsTo(terminalNamed(QStringLiteral("test")).trustedUntil),
                    qint64(c.days) * 86400, 60)
            << c.name;
    }

    // A number beyond int is a very long trust, not a single day.
    setSecurity({{"trustTerminalDays", 1e12}});
    ASSERT_EQ(terminalAction(id, "{\"action\":\"approve\"}", admin).status, 200);
    const TerminalRecord trusted = terminalNamed(QStringLiteral("test"));
    EXPECT_EQ(trusted.trust, TrustTrusted);
    // Only a lower bound is checked, so the test does not fix where such a huge period is capped.
    // The date must still be valid and far ahead, not wrapped round into the past.
    EXPECT_GT(trusted.trustedUntil, QDateTime::currentDateTimeUtc().addYears(1000));
}

} // namespace
