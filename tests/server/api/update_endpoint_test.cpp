// The update API through the router: the guard order for each kind of caller, the apply flag
// and the manual check. Manual checks go to a closed loopback port.
#include "router_test_support.h"
#include "server/api/update_endpoint.h"
#include "server/net/update_checker.h"
#include "support/log_capture.h"

#include <QTest>

using namespace routertest;

namespace {

// Requests go straight into ApiRouter::route with a client address set by hand, so a test can pose
// as any peer without a network connection. A caller is described by address, Token and, in the
// web page test, extra headers; the tests compare the status and body with what that caller should
// get. All requests of a test share the update checker in app_, so an apply flag set by one
// request is still there for the next. The last test also lets a real fetch run until it fails.
enum Token { None, User, Admin };

class UpdateEndpointTest : public RouterFixture {
protected:
    // Builds the request with the bearer token that belongs to the Token value, then overwrites
    // the client address with the peer. None gives an empty bearer, so such a call can pass only
    // by its address.
    HttpResponse callFrom(const QString& peer, const QString& method, const QString& path, Token token,
                          const QByteArray& body = QByteArray())
    {
        const QString bearer = token == Admin ? adminToken() : token == User ? userToken() : QString();
        HttpRequest request = makeRequest(method, path, body, bearer);
        request.clientAddress = QHostAddress(peer);
        return ApiRouter::route(&app_, request);
    }
};

TEST_F(UpdateEndpointTest, WrongMethodsComeFirstThenLoopbackTrustThenTheGuards)
{
    // The first rows carry no token, yet get 405 and not 401, which shows that the method is
    // checked before the caller. The loopback rows include IPv6 and IPv4-mapped spellings, because
    // the same machine can appear under each of them.
    const struct {
        const char* peer;
        const char* method;
        const char* path;
        Token token;
        int status;
        // Null marks a row that should succeed; the body's ok is checked for it instead.
        const char* error;
    } cases[] = {
        {"192.168.1.5", "GET", "/api/update/check", None, 405, "method_not_allowed"},
        {"192.168.1.5", "POST", "/api/update", None, 405, "method_not_allowed"},
        {"127.0.0.2", "DELETE", "/api/update/apply", None, 405, "method_not_allowed"},
        {"127.0.0.1", "GET", "/api/update", None, 200, nullptr},
        {"::1", "GET", "/api/update", None, 200, nullptr},
        {"::ffff:127.0.0.1", "GET", "/api/update", None, 200, nullptr},
        {"127.0.0.9", "GET", "/api/update", None, 200, nullptr},
        {"192.168.1.5", "GET", "/api/update", None, 401, "unauthorized"},
        {"192.168.1.5", "GET", "/api/update", User, 403, "forbidden"},
        {"192.168.1.5", "GET", "/api/update", Admin, 200, nullptr},
        // Relayed callers arrive from 127.2.0.0/16 (or 127.0.0.2) and borrow no loopback trust.
        {"127.2.17.9", "GET", "/api/update", None, 401, "unauthorized"},
        {"::ffff:127.2.255.254", "GET", "/api/update", None, 401, "unauthorized"},
        {"127.0.0.2", "GET", "/api/update", None, 401, "unauthorized"},
        {"::ffff:127.0.0.2", "GET", "/api/update", None, 401, "unauthorized"},
        {"127.0.0.2", "POST", "/api/update/apply", User, 403, "forbidden"},
        {"127.0.0.2", "POST", "/api/update/apply", Admin, 200, nullptr},
    };
    for (const auto& c : cases) {
        const HttpResponse response = callFrom(QLatin1String(c.peer), QLatin1String(c.method), QLatin1String(c.path), c.token);
        const QString label = QStringLiteral("%1 %2 from %3").arg(QLatin1String(c.method), QLatin1String(c.path), QLatin1String(c.peer));
        EXPECT_EQ(response.status, c.status) << label.toStdString();
        if (c.error)
            EXPECT_EQ(bodyObject(response).value(QStringLiteral("error")).toString(), QLatin1String(c.error)) << label.toStdString();
        else
            EXPECT_TRUE(bodyObject(response).value(QStringLiteral("ok")).toBool()) << label.toStdString();
    }
}

// A request a web page could make reaches the box from its own loopback when a browser runs
// there: it is no console call and needs an administrator's session. The console's own calls
// (JSON, nothing a browser adds) keep needing none.
TEST_F(UpdateEndpointTest, ARequestAWebPageCouldMakeIsNotTheConsoles)
{
    const struct {
        const char* label;
        QList<QPair<QString, QString>> headers;
        Token token;
        int status;
    } cases[] = {
        {"the console", {{"content-type", "application/json; charset=utf-8"}}, None, 200},
        {"no body type", {}, None, 200},
        {"typed in the address bar", {{"sec-fetch-site", "none"}}, None, 200},
        {"a cross-site text form", {{"content-type", "text/plain"}}, None, 401},
        {"an urlencoded form", {{"content-type", "application/x-www-form-urlencoded"}}, None, 401},
        {"a multipart form", {{"content-type", "Multipart/Form-Data; boundary=x"}}, None, 401},
        {"a page's JSON after a preflight", {{"content-type", "application/json"}, {"origin", "https://evil.example"}}, None, 401},
        {"a page of another port", {{"content-type", "application/json"}, {"sec-fetch-site", "same-site"}}, None, 401},
        {"the front end's own page", {{"origin", "http://127.0.0.1:8088"}, {"sec-fetch-site", "same-origin"}}, User, 403},
        {"the front end, administrator", {{"origin", "http://127.0.0.1:8088"}, {"sec-fetch-site", "same-origin"}}, Admin, 200},
    };
    // The loop reads the flag after each request, so it has to start out false.
    app_.updateChecker().setApplyRequested(false);
    for (const auto& c : cases) {
        const QString bearer = c.token == Admin ? adminToken() : c.token == User ? userToken() : QString();
        HttpRequest request = makeRequest(QStringLiteral("POST"), QStringLiteral("/api/update/apply"), "{}", bearer);
        request.clientAddress = QHostAddress(QStringLiteral("127.0.0.1"));
        for (const auto& header : c.headers)
            request.headers.insert(header.first, header.second);
        // Only a row that succeeds without a token needs no session. The console row (200, None)
        // expects false; a form (401, None) and the administrator's page (200, Admin) expect true.
        EXPECT_EQ(ApiRouter::needsSession(request), c.status != 200 || c.token != None) << c.label;
        const HttpResponse response = ApiRouter::route(&app_, request);
        EXPECT_EQ(response.status, c.status) << c.label;
        // The body {} asks for the update, so the flag must be set after a 200 and untouched after
        // a refusal.
        EXPECT_EQ(app_.updateChecker().statusJson().value(QStringLiteral("applyRequested")).toBool(), c.status == 200) << c.label;
        // Without this reset, the flag set by an accepted row would make the next refused row look
        // as if it had been applied.
        app_.updateChecker().setApplyRequested(false);
    }
}

TEST_F(UpdateEndpointTest, TheApplyFlagFollowsTheBodyAndIsStored)
{
    // Only a JSON false clears the flag. An empty body, text that isn't JSON, a string in place of
    // the boolean and a missing key all count as true. The false rows follow true ones, so they
    // have a set flag to clear.
    const struct {
        const char* body;
        bool requested;
    } cases[] = {{"", true}, {"{\"requested\":false}", false}, {"not json", true}, {"{\"requested\":\"no\"}", true},
                 {"{\"requested\":false}", false}, {"{}", true}};
    for (const auto& c : cases) {
        const HttpResponse response = callFrom(QStringLiteral("127.0.0.1"), QStringLiteral("POST"), QStringLiteral("/api/update/apply"),
                                               None, QByteArray(c.body));
        EXPECT_EQ(response.status, 200);
        // The default is the opposite of the expected value, so a missing or non-boolean field
        // fails the check instead of passing by chance.
        EXPECT_EQ(bodyObject(response).value(QStringLiteral("applyRequested")).toBool(!c.requested), c.requested) << c.body;
        // The file is read right after the answer, so the flag must already be stored when the
        // request returns.
        QFile file(updateStatePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("applyRequested")).toBool(), c.requested);
    }
}

TEST_F(UpdateEndpointTest, TwoChecksInARowStartOneFetch)
{
    // The capture has to exist before the first call, because the fetches are counted by their log
    // lines.
    LogCapture log;
    // The second call follows with no wait in between, while the first check is still running. It
    // gets the same 202 and checking true.
    for (int i = 0; i < 2; ++i) {
        const HttpResponse response = callFrom(QStringLiteral("127.0.0.1"), QStringLiteral("POST"), QStringLiteral("/api/update/check"), None);
        EXPECT_EQ(response.status, 202);
        EXPECT_TRUE(bodyObject(response).value(QStringLiteral("checking")).toBool());
    }
    // qWaitFor runs the event loop, which lets the fetch finish; the log and the status are read
    // only after that.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !app_.updateChecker().isChecking(); }, 30000));
    // A second fetch would have failed in the same way and left a second line.
    EXPECT_EQ(log.text().count(QStringLiteral("Update manifest fetch failed: ")), 1);
    const QJsonObject status = app_.updateChecker().statusJson();
    EXPECT_EQ(status.value(QStringLiteral("error")).toString(), QStringLiteral("manifest_fetch_failed"));
    // The detail is the manifest URL followed by the reason in brackets, here a refused
    // connection.
    EXPECT_EQ(status.value(QStringLiteral("errorDetail")).toString(),
              QStringLiteral("%1 (无法连接 127.0.0.1:9（连接被拒绝）)").arg(kClosedManifestUrl));
    // keys() returns the names sorted and the comparison is exact, so a field added to the status
    // must be added here in its sorted place.
    EXPECT_EQ(status.keys(), (QStringList{"applyRequested", "asset", "autoDownload", "available", "belowMinSupported",
                                          "channel", "checkIntervalHours", "checkedAt", "checking", "current", "enabled",
                                          "error", "errorDetail", "gitHash", "latest", "mandatory", "manifestUrl", "notes",
                                          "notesUrl", "ok", "platform", "publishedAt"}));
}

} // namespace
