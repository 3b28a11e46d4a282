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
        if (fresh)
            return caller == AdminToken ? adminToken() : userToken();
        if (kept.isEmpty())
            kept = caller == AdminToken ? adminToken() : userToken();
        return kept;
    }

    // The answer as the server would send it: a deferred one is produced by its job.
    HttpResponse answer(const QString& method, const QString& path, const QByteArray& body, const QString& token)
    {
        const HttpResponse response = call(method, path, body, token);
        return response.deferred && response.job ? response.job() : response;
    }

    QString adminToken_;
    QString userToken_;
};

TEST_F(RouterTableTest, EveryRouteAnswersEachCallerAndMethodAsTheTableSays)
{
    for (const QString& path : routePaths()) {
        for (const QString& method : kMethods) {
            for (int caller : {NoToken, UserToken, AdminToken}) {
                const QString token = tokenFor(caller, endsSession(path, method));
                const HttpResponse response = answer(method, path, QByteArray(), token);
                const QString problem = checkAnswer(path, method, caller, response.status, response.body);
                EXPECT_TRUE(problem.isEmpty()) << method.toStdString() << ' ' << path.toStdString() << " with "
                                               << callerName(caller) << ": " << problem.toStdString();
            }
        }
    }
}

// The table's tokens come from logins; a token that is not live must be refused on every
// guarded route alike.
TEST_F(RouterTableTest, GuardedRoutesRefuseTokensThatAreNotLive)
{
    const QString expired = accounts().createSession(kUser, QString(), 1);
    accounts().setClock([] { return QDateTime::currentDateTimeUtc().addSecs(7200); });
    const QByteArray unauthorized = QByteArrayLiteral("{\"error\":\"unauthorized\",\"ok\":false}");
    int guarded = 0;
    for (const RouteCase& route : kRouteCases) {
        if (route.status[NoToken] != 401)
            continue;
        ++guarded;
        const QString method = qstrcmp(route.method, "*") == 0 ? QStringLiteral("GET") : QLatin1String(route.method);
        for (const QString& token : {QStringLiteral("not-a-token"), expired}) {
            const HttpResponse response = answer(method, QLatin1String(route.path), QByteArrayLiteral("{}"), token);
            EXPECT_EQ(response.status, 401) << route.path;
            EXPECT_EQ(response.body, unauthorized) << route.path;
        }
    }
    EXPECT_GT(guarded, 0);
}

} // namespace
