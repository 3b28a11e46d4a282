// Every route, every caller and every method through the router itself, as the HTTP server
// calls it; the same table runs against the real service in router_e2e_test.
#include "router_route_cases.h"
#include "router_test_support.h"

using namespace routertest;

namespace {

class RouterTableTest : public RouterFixture {
protected:
    QString tokenFor(int caller, bool fresh)
    {
        if (caller == NoToken)
            return QString();
        QString& kept = caller == AdminToken ? adminToken_ : userToken_;
        if (fresh || kept.isEmpty()) {
            const QString token = caller == AdminToken ? adminToken() : userToken();
            if (fresh)
                return token;
            kept = token;
        }
        return kept;
    }

    QString adminToken_;
    QString userToken_;
};

TEST_F(RouterTableTest, EveryRouteAnswersEachCallerAndMethodAsTheTableSays)
{
    for (const RouteCase& route : kRouteCases) {
        for (const QString& method : kMethods) {
            for (int caller : {NoToken, UserToken, AdminToken}) {
                const QString token = tokenFor(caller, route.endsSession);
                const HttpResponse response = call(method, QLatin1String(route.path), QByteArray(), token);
                const int expected = expectedStatus(route, method, caller);
                SCOPED_TRACE(testing::Message() << method.toStdString() << ' ' << route.path << " with "
                                                << callerName(caller));
                EXPECT_EQ(response.status, expected) << response.body.toStdString();
                EXPECT_EQ(response.contentType, QStringLiteral("application/json; charset=utf-8"));
                EXPECT_FALSE(response.deferred);
                if (expectsExactBody(expected))
                    EXPECT_EQ(response.body.toStdString(), expectedBody(route, expected).toStdString());
                else
                    EXPECT_EQ(bodyObject(response).value(QStringLiteral("ok")), true) << response.body.toStdString();
            }
        }
    }
}

// The table's tokens come from logins; a session the router refuses must be refused on every
// guarded route alike, so walk them once more with tokens that are not live.
TEST_F(RouterTableTest, GuardedRoutesRefuseTokensThatAreNotLive)
{
    const QString expired = accounts().createSession(kUser, QString(), 1);
    accounts().setClock([] { return QDateTime::currentDateTimeUtc().addSecs(7200); });
    const QStringList refused = {QStringLiteral("not-a-token"), expired};
    for (const RouteCase& route : kRouteCases) {
        if (route.status[NoToken] != 401)
            continue;
        for (const QString& token : refused) {
            const HttpResponse response = call(QLatin1String(route.method ? route.method : "GET"),
                                               QLatin1String(route.path), QByteArrayLiteral("{}"), token);
            EXPECT_EQ(response.status, 401) << route.path;
            EXPECT_EQ(response.body, QByteArrayLiteral("{\"error\":\"unauthorized\",\"ok\":false}")) << route.path;
        }
    }
}

} // namespace
