// The session and administrator guards, the job context and paging, on a real account store.
#include "router_test_support.h"

#include "server/accounts/account_json.h"
#include "common/paths.h"
#include "server/api/api_job.h"
#include "server/api/page_json.h"
#include "server/http/response_factories.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QtConcurrent>

using namespace routertest;

namespace {

// Sends hand-built requests through the router and checks that a token becomes a session, and a
// session becomes rights, according to what the account store holds at that moment. Tests log in
// through the fixture, change a user, a terminal or the clock behind the token, then use the same
// token again. Where requireSession, requireAdmin and makeJobContext are called directly, the
// session filled by the first can be handed to the other two. The paging test stands apart: it
// uses no store and runs pageJsonArray on plain JSON values.
const QByteArray kUnauthorized = QByteArrayLiteral("{\"error\":\"unauthorized\",\"ok\":false}");
// Refusals are compared as whole bodies, so an added field or different spacing fails the tests.
// QJsonObject writes its keys sorted, which puts error before ok.
const QByteArray kForbidden = QByteArrayLiteral("{\"error\":\"forbidden\",\"ok\":false}");

class RouterGuardsTest : public RouterFixture {
protected:
    // Takes a finished request, so a test can set the authorization header and the query itself.
    // The path is whatever the request carries; nothing here fixes it to /api/auth/me.
    HttpResponse me(const HttpRequest& request) { return ApiRouter::route(&app_, request); }

    // Rewrites one user's record in users.json and reloads the list, leaving the sessions
    // alone, as an edit of the file between two requests would.
    void editStoredUser(const QString& name, const QString& key, const QJsonValue& value)
    {
        QFile file(usersFilePath());
        // ASSERT macros need a function that returns void. A failure here leaves only this helper,
        // and the calling test runs on.
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QJsonArray users = QJsonDocument::fromJson(file.readAll()).array();
        // Closed so that the same QFile can be opened for writing below; open() fails on a device
        // that is already open.
        file.close();
        for (int i = 0; i < users.size(); ++i) {
            QJsonObject user = users[i].toObject();
            // An exact match, so the name must be given in its stored spelling, unlike a login,
            // which ignores case.
            if (user.value(QStringLiteral("username")).toString() == name) {
                user.insert(key, value);
                // toObject() returned a copy, so the changed record has to be put back into the
                // array.
                users[i] = user;
            }
        }
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(users).toJson());
        // QFile buffers what it writes. Without this close, loadUsers could read a file that is
        // still empty or cut short.
        file.close();
        ASSERT_TRUE(accounts().loadUsers());
    }
};

// A Bearer header decides alone, even when its token is wrong; only a missing header or another
// scheme lets the query item count.
TEST_F(RouterGuardsTest, TokenComesFromTheBearerHeaderElseTheAccessTokenQueryItem)
{
    const QString token = userToken();
    struct Case {
        const char* name;
        QString authorization; // header value; empty: no header
        QString query;
        int status;
    };
    const Case cases[] = {
        {"header", QStringLiteral("Bearer ") + token, QString(), 200},
        {"scheme in any case, value trimmed", QStringLiteral("bEARER   ") + token + QStringLiteral("  "), QString(), 200},
        {"query item", QString(), QStringLiteral("access_token=") + token, 200},
        {"header wins over query", QStringLiteral("Bearer ") + token, QStringLiteral("access_token=wrong"), 200},
        {"bad header token is not rescued by the query", QStringLiteral("Bearer wrong"),
         QStringLiteral("access_token=") + token, 401},
        {"another scheme falls back to the query", QStringLiteral("Basic YWRtaW46eA=="),
         QStringLiteral("access_token=") + token, 200},
        {"no token at all", QString(), QString(), 401},
        {"empty bearer", QStringLiteral("Bearer "), QString(), 401},
    };
    for (const Case& c : cases) {
        HttpRequest request = makeRequest(QStringLiteral("GET"), QStringLiteral("/api/auth/me"));
        request.query = c.query;
        // An empty value adds no header at all, which keeps the "no token at all" case apart from
        // "empty bearer", where the header is present but carries no token.
        if (!c.authorization.isEmpty())
            request.headers.insert(QStringLiteral("authorization"), c.authorization);
        const HttpResponse response = me(request);
        EXPECT_EQ(response.status, c.status) << c.name;
        if (c.status == 401) {
            EXPECT_EQ(response.body, kUnauthorized) << c.name;
        }
    }
}

// The steps share one store and build on each other: the user is enabled again before the next
// token is taken, and the clock is moved last because it stays shifted for the rest of the test.
TEST_F(RouterGuardsTest, SessionGuardRefusesSessionsThatAreNoLongerLive)
{
    // A session for a name that has no user record (created directly, as a stale file would hold it).
    const QString ghost = accounts().createSession(QStringLiteral("ghost"), QString(), 72);
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/api/auth/me"), {}, ghost).status, 401);

    // A user disabled behind the store's back keeps the session in the file, never its use.
    const QString disabled = userToken();
    // Shows that the token works before the edit, so the 401 further down can only come from the
    // disabled record.
    ASSERT_EQ(call(QStringLiteral("GET"), QStringLiteral("/api/auth/me"), {}, disabled).status, 200);
    editStoredUser(kUser, QStringLiteral("enabled"), false);
    // Lets the store finish its pending writes, so that the sessions file read next is up to date.
    accounts().waitForWrites();
    QFile sessions(sessionsFilePath());
    ASSERT_TRUE(sessions.open(QIODevice::ReadOnly));
    ASSERT_TRUE(sessions.readAll().contains(disabled.toUtf8())); // the session itself stays stored
    const HttpResponse refused = call(QStringLiteral("GET"), QStringLiteral("/api/auth/me"), {}, disabled);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, kUnauthorized);
    editStoredUser(kUser, QStringLiteral("enabled"), true);
    // The same token works again without a new login, so the guard judges the user record on each
    // request and the refusal did not end the session.
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/api/auth/me"), {}, disabled).status, 200);

    // A user removed from the store.
    const QString removed = userToken();
    ASSERT_TRUE(accounts().deleteUser(kUser));
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/api/auth/me"), {}, removed).status, 401);

    // Expired, and a terminal set to revoked that still has its session.
    const QString admin = loginToken(kAdmin, kAdminPassword, QStringLiteral("laptop"));
    AuthSession session;
    // Used here to learn the terminal id that the login gave this session.
    ASSERT_TRUE(accounts().authenticate(admin, &session));
    ASSERT_TRUE(accounts().setTerminalTrust(session.terminalId, TrustRevoked, 0));
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/api/auth/me"), {}, admin).status, 401);
    // A second session of the same account, created without the revoked terminal. It still gets
    // 200, so revoking stops the terminal's session and not the account.
    const QString shortLived = accounts().createSession(kAdmin, QString(), 1);
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/api/auth/me"), {}, shortLived).status, 200);
    // 3700 seconds is a little over an hour, enough to pass the end of a session created with a
    // lifetime of 1. The lambda is evaluated at each call, so the clock keeps running, only ahead.
    accounts().setClock([] { return QDateTime::currentDateTimeUtc().addSecs(3700); });
    EXPECT_EQ(call(QStringLiteral("GET"), QStringLiteral("/api/auth/me"), {}, shortLived).status, 401);
}

// A session carries two names: username keeps the spelling typed at login, accountName the one in
// the user record. Answers to the client show the first; work on the account must use the second.
TEST_F(RouterGuardsTest, SessionEchoesTheTypedNameAndActsAsTheStoredOne)
{
    const QString token = loginToken(QStringLiteral("ALICE"), kUserPassword);
    ASSERT_FALSE(token.isEmpty());
    AuthSession session;
    // The guard is called directly, so "/x" need not be a route; only the token matters.
    ASSERT_TRUE(ApiRouter::requireSession(&app_, makeRequest(QStringLiteral("GET"), QStringLiteral("/x"), {}, token),
                                          &session));
    EXPECT_EQ(session.username, QStringLiteral("ALICE"));
    EXPECT_EQ(session.accountName, kUser);
    EXPECT_EQ(session.token, token);
    EXPECT_FALSE(session.terminalId.isEmpty());
    EXPECT_TRUE(session.expiresAt.isValid());

    const QJsonObject answer = bodyObject(call(QStringLiteral("GET"), QStringLiteral("/api/auth/me"), {}, token));
    EXPECT_EQ(answer.value(QStringLiteral("username")).toString(), QStringLiteral("ALICE"));
    EXPECT_EQ(answer.value(QStringLiteral("group")).toString(), QStringLiteral("kova_users"));

    const ApiJobContext context = makeJobContext(&app_, session);
    // The context's username is filled from the account name, not from session.username, which is
    // still "ALICE" here.
    EXPECT_EQ(context.username, kUser);
    EXPECT_FALSE(context.isAdmin);
}

// Every guarded request passes here: it must neither stretch the session nor rewrite the
// terminal list.
TEST_F(RouterGuardsTest, SessionGuardLeavesSessionAndTerminalAsTheyAre)
{
    const QString token = userToken();
    AuthSession before;
    // Read straight from the store, so taking the snapshot does not itself pass through the guard.
    ASSERT_TRUE(accounts().findSession(token, &before));
    TerminalRecord terminal;
    ASSERT_TRUE(accounts().findTerminal(before.terminalId, &terminal));
    const QDateTime lastSeen = terminal.lastSeen;

    // Half an hour ahead, so that a renewed expiry or a fresh lastSeen would differ clearly from
    // the values noted before. Without the shift, a rewrite within the same moment could go
    // unnoticed.
    accounts().setClock([] { return QDateTime::currentDateTimeUtc().addSecs(1800); });
    for (const char* path : {"/api/auth/me", "/api/terminals"})
        ASSERT_EQ(call(QStringLiteral("GET"), QLatin1String(path), {}, token).status, 200) << path;

    AuthSession after;
    ASSERT_TRUE(accounts().findSession(token, &after));
    EXPECT_EQ(after.expiresAt, before.expiresAt);
    ASSERT_TRUE(accounts().findTerminal(before.terminalId, &terminal));
    EXPECT_EQ(terminal.lastSeen, lastSeen);
}

// The per-user folder follows the stored record, whatever spelling logged in: on a
// case-exact file system "ALICE" would otherwise get a second, empty home.
TEST_F(RouterGuardsTest, HandlersBuildPathsFromTheStoredName)
{
    const QString typedAtLogin = loginToken(QStringLiteral("ALICE"), kUserPassword);
    // Created directly, so no login has had a chance to replace the odd spelling; the guard has to
    // find the stored name by itself.
    const QString staleFile = accounts().createSession(QStringLiteral("aLiCe"), QString(), 72);
    const struct {
        const char* name;
        QString token;
        QString folder;
    } cases[] = {
        {"typed at login", typedAtLogin, QStringLiteral("from-login")},
        {"spelled so in the session file", staleFile, QStringLiteral("from-file")},
    };
    // Each case makes a folder of its own, so the second cannot pass on what the first left
    // behind.
    for (const auto& c : cases) {
        const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("path"), QStringLiteral("/home/") + c.folder}})
                                    .toJson(QJsonDocument::Compact);
        const HttpResponse made = call(QStringLiteral("POST"), QStringLiteral("/api/files/mkdir"), body, c.token);
        ASSERT_EQ(made.status, 200) << c.name << ": " << made.body.toStdString();
        EXPECT_TRUE(QFileInfo(homesDir() + QStringLiteral("/alice/") + c.folder).isDir()) << c.name;

        // A job made for the same session lists the same home.
        const HttpResponse listed = call(QStringLiteral("GET"), QStringLiteral("/api/files/list"), {}, c.token,
                                         QStringLiteral("path=/home"));
        // Listing is answered as a deferred job: the response carries a function whose result is
        // the real answer. It is run in place here, after the guard has already let the request
        // through.
        ASSERT_TRUE(listed.deferred && listed.job) << c.name;
        EXPECT_TRUE(listed.job().body.contains(c.folder.toUtf8())) << c.name;
    }
    // On a file system that ignores case, the isDir checks above would also accept a home created
    // as "ALICE". entryList gives the names as they are on disk and contains() compares exactly,
    // so a wrong spelling shows up here.
    const QStringList homes = QDir(homesDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    EXPECT_FALSE(homes.contains(QStringLiteral("ALICE")));
    EXPECT_FALSE(homes.contains(QStringLiteral("aLiCe")));
}

TEST_F(RouterGuardsTest, GuardsFillTheErrorOnlyWhenAskedAndOnlyOnFailure)
{
    const QString token = adminToken();
    // A status and body that neither guard produces, so any write to the response on success would
    // be seen.
    HttpResponse untouched = textResponse(299, QStringLiteral("marker"), QStringLiteral("text/plain"));
    AuthSession session;
    EXPECT_TRUE(ApiRouter::requireSession(&app_, makeRequest(QStringLiteral("GET"), QStringLiteral("/x"), {}, token),
                                          &session, &untouched));
    EXPECT_TRUE(ApiRouter::requireAdmin(&app_, session, &untouched));
    EXPECT_EQ(untouched.status, 299);
    EXPECT_EQ(untouched.body, QByteArrayLiteral("marker"));

    // No error pointer is passed: the guard must still refuse, and must cope without a response to
    // fill.
    EXPECT_FALSE(ApiRouter::requireSession(&app_, makeRequest(QStringLiteral("GET"), QStringLiteral("/x")), &session));
    AuthSession nobody;
    nobody.username = QStringLiteral("ghost");
    EXPECT_FALSE(ApiRouter::requireAdmin(&app_, nobody));
    // The token is valid, so the null application alone is the reason for the refusal.
    EXPECT_FALSE(ApiRouter::requireSession(nullptr, makeRequest(QStringLiteral("GET"), QStringLiteral("/x"), {}, token),
                                           &session));
}

// requireAdmin gets sessions holding nothing but a username, so its verdict has to come from
// looking that name up in the store, not from rights remembered in the session.
TEST_F(RouterGuardsTest, AdminGuardJudgesTheCurrentUserRecord)
{
    QString error;
    ASSERT_TRUE(accounts().createUser(QStringLiteral("Boss"), QStringLiteral("pw-boss"),
                                      QStringLiteral("kova_administrators"), -1, &error));
    // Returns the guard's verdict and checks, on every refusal, that the answer is the standard
    // 403. An unknown or empty name gets the same answer as an ordinary user.
    auto judge = [&](const QString& username) {
        AuthSession session;
        session.username = username;
        HttpResponse response;
        const bool admin = ApiRouter::requireAdmin(&app_, session, &response);
        if (!admin) {
            EXPECT_EQ(response.status, 403);
            EXPECT_EQ(response.body, kForbidden);
        }
        return admin;
    };
    EXPECT_TRUE(judge(kAdmin));
    EXPECT_TRUE(judge(QStringLiteral("boss"))); // found ignoring case
    EXPECT_FALSE(judge(kUser));
    EXPECT_FALSE(judge(QStringLiteral("ghost")));
    EXPECT_FALSE(judge(QString()));

    // Moved to an ordinary group: no longer an administrator, even with a session made before.
    const QString bossToken = loginToken(QStringLiteral("Boss"), QStringLiteral("pw-boss"));
    ASSERT_TRUE(accounts().updateUser(QStringLiteral("Boss"), QJsonObject{{QStringLiteral("group"), QStringLiteral("kova_family")}}));
    EXPECT_FALSE(judge(QStringLiteral("Boss")));
    // The token is still good, so this is 403 and not 401. An administrator would get 400 for the
    // missing action, as the route table has it, so the guard answers before the body is judged.
    EXPECT_EQ(call(QStringLiteral("POST"), QStringLiteral("/api/terminals/x"), "{}", bossToken).status, 403);

    // A disabled administrator is not an administrator.
    ASSERT_TRUE(accounts().updateUser(QStringLiteral("Boss"), QJsonObject{{QStringLiteral("group"), QStringLiteral("kova_administrators")},
                                                                          {QStringLiteral("enabled"), false}}));
    // The administrators group was given back in the same update, which leaves the disabled flag
    // as the only reason to refuse.
    EXPECT_FALSE(judge(QStringLiteral("Boss")));
    AuthSession session;
    session.username = QStringLiteral("Boss");
    EXPECT_FALSE(makeJobContext(&app_, session).isAdmin);
}

TEST_F(RouterGuardsTest, JobContextHoldsValuesThatOutliveTheRequest)
{
    // Declared outside the block so that it is run only after everything it was made from has been
    // destroyed.
    std::function<QString()> job;
    {
        const QString token = adminToken();
        const HttpRequest request = makeRequest(QStringLiteral("GET"), QStringLiteral("/x"), {}, token);
        AuthSession session;
        ASSERT_TRUE(ApiRouter::requireSession(&app_, request, &session));
        const ApiJobContext context = makeJobContext(&app_, session);
        EXPECT_EQ(context.application, &app_);
        EXPECT_TRUE(context.isAdmin);
        // The context is captured by value, so the name and the flag travel with the job. Its
        // application member is a plain pointer, and the application itself must outlive the job.
        job = [context] { return context.username + (context.isAdmin ? QStringLiteral(":admin") : QString()); };
    } // request, session and token are gone
    // Runs on a thread of the global pool, as a deferred job might; result() blocks until it is
    // done.
    EXPECT_EQ(QtConcurrent::run(job).result(), QStringLiteral("admin:admin"));
}

TEST(PageJsonArrayTest, PagesTheNamedArray)
{
    // Each element equals its index, so the first item of a page tells where the page began.
    auto numbers = [](int count) {
        QJsonArray array;
        for (int i = 0; i < count; ++i)
            array.append(i);
        return array;
    };
    struct Case {
        const char* name;
        int count, offset, limit;
        // What is expected back; first is -1 when the page is empty and there is no first item to
        // compare.
        int first, size, reportedOffset, reportedLimit;
    };
    // A limit of zero or less means no limit and is reported as the array's size; a negative
    // offset counts as 0. With 5 items, offset 2 and limit 0, the page is 2, 3, 4 and the reported
    // limit 5. An offset past the end gives an empty page but is reported unchanged. In the last
    // case offset plus limit exceeds the int range, so the end of a page must not be computed as a
    // plain int sum.
    const Case cases[] = {
        {"no limit keeps the whole array", 5, 0, 0, 0, 5, 0, 5},
        {"a page in the middle", 10, 3, 4, 3, 4, 3, 4},
        {"the last page is short", 10, 8, 4, 8, 2, 8, 4},
        {"no limit runs from the offset to the end", 5, 2, 0, 2, 3, 2, 5},
        {"offset past the end", 5, 7, 0, -1, 0, 7, 5},
        {"offset past the end with a limit", 5, 7, 3, -1, 0, 7, 3},
        {"limit capped at 1000", 1500, 0, 5000, 0, 1000, 0, 1000},
        {"negative offset and limit", 4, -3, -1, 0, 4, 0, 4},
        {"offset at the top of int", 3, 2147483647, 1000, -1, 0, 2147483647, 1000},
    };
    for (const Case& c : cases) {
        const QJsonObject paged = pageJsonArray(QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("items"), numbers(c.count)}},
                                                QStringLiteral("items"), c.offset, c.limit);
        const QJsonArray items = paged.value(QStringLiteral("items")).toArray();
        EXPECT_EQ(items.size(), c.size) << c.name;
        if (c.size > 0) {
            EXPECT_EQ(items.first().toInt(), c.first) << c.name;
        }
        // The total is the size before paging, under a key made of the array's name and "Total".
        EXPECT_EQ(paged.value(QStringLiteral("itemsTotal")).toInt(), c.count) << c.name;
        EXPECT_EQ(paged.value(QStringLiteral("offset")).toInt(), c.reportedOffset) << c.name;
        EXPECT_EQ(paged.value(QStringLiteral("limit")).toInt(), c.reportedLimit) << c.name;
        // Fields other than the paged array must come through untouched.
        EXPECT_TRUE(paged.value(QStringLiteral("ok")).toBool()) << c.name;
    }

    const QJsonObject notArray{{QStringLiteral("items"), QStringLiteral("text")}};
    // When the named value is not an array, or is missing, the object comes back as it was, with
    // no total, offset or limit added.
    EXPECT_EQ(pageJsonArray(notArray, QStringLiteral("items"), 0, 10), notArray);
    EXPECT_EQ(pageJsonArray(notArray, QStringLiteral("missing"), 0, 10), notArray);
    // Another name shows that the keys follow the argument: of 0, 1, 2 the page at offset 1 with
    // limit 1 is [1], and peopleTotal stays 3.
    const QJsonObject named = pageJsonArray(QJsonObject{{QStringLiteral("people"), numbers(3)}}, QStringLiteral("people"), 1, 1);
    EXPECT_EQ(named.value(QStringLiteral("peopleTotal")).toInt(), 3);
    EXPECT_EQ(named.value(QStringLiteral("people")).toArray(), QJsonArray{1});
}

} // namespace
