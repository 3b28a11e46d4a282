// The route table against the real kova-service: every route with no token, a user's token
// and an administrator's token, under every method, as the HTTP server hands them over.
#include "router_route_cases.h"
#include "router_service_support.h"

using namespace routertest;
using namespace servicetest;

namespace {

const QString kUser = QStringLiteral("alice");
const QString kUserPassword = QStringLiteral("wonder-42");

class RouterE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        startSuiteService(service_, kUser, kUserPassword);
    }
    static void TearDownTestSuite()
    {
        delete service_;
        service_ = nullptr;
    }

    QString tokenFor(int caller)
    {
        if (caller == NoToken)
            return QString();
        return caller == AdminToken ? service_->login(QStringLiteral("admin"), QStringLiteral("maple735"))
                                    : service_->login(kUser, kUserPassword);
    }

    static ServiceRun* service_;
};

ServiceRun* RouterE2ETest::service_ = nullptr;

TEST_F(RouterE2ETest, EveryRouteAnswersEachCallerAndMethodAsTheTableSays)
{
    const QString kept[3] = {QString(), tokenFor(UserToken), tokenFor(AdminToken)};
    ASSERT_FALSE(kept[UserToken].isEmpty());
    ASSERT_FALSE(kept[AdminToken].isEmpty());
    for (const QString& path : routePaths()) {
        for (const QString& method : kMethods) {
            for (int caller : {NoToken, UserToken, AdminToken}) {
                const QString token = endsSession(path, method) ? tokenFor(caller) : kept[caller];
                const Reply reply = service_->request(method.toLatin1(), path, QByteArray(), token);
                const QString problem = checkAnswer(path, method, caller, reply.status, reply.body);
                EXPECT_TRUE(problem.isEmpty()) << method.toStdString() << ' ' << path.toStdString() << " with "
                                               << callerName(caller) << ": " << problem.toStdString();
            }
        }
    }
    EXPECT_TRUE(service_->running());
}

// A body that is something else than a JSON object is refused before anything is done by every
// route that reads one: read as an empty object, it would have the route act on defaults (a
// "mkdir" of the caller's own home answered {"ok":true}). No body at all still reads as {}. The
// TV's pairing start and the update apply keep their defaults: a set-top box may send anything
// and still gets a code, and only an explicit false declines an update.
TEST_F(RouterE2ETest, BodiesThatAreNoJsonObjectAreRefused)
{
    const QString admin = tokenFor(AdminToken);
    const struct {
        const char* method;
        const char* path;
    } routes[] = {
        {"POST", "/api/files/mkdir"},        {"POST", "/api/files/upload"},     {"POST", "/api/files/delete"},
        {"POST", "/api/files/rename"},       {"POST", "/api/files/copy"},       {"POST", "/api/trash/restore"},
        {"POST", "/api/trash/purge"},        {"POST", "/api/favorites"},        {"POST", "/api/favorites/remove"},
        {"POST", "/api/sync/diff"},          {"POST", "/api/sync/block"},       {"POST", "/api/terminals/x"},
        {"POST", "/api/services"},           {"POST", "/api/media/transcode"},  {"POST", "/api/media/jobs/x"},
        {"POST", "/api/photos/person"},      {"POST", "/api/photos/capture"},   {"POST", "/api/photos/collections"},
        {"POST", "/api/http-sites"},         {"POST", "/api/auth/login"}, // a PUT of the sites may be a bare list
        {"POST", "/api/auth/tv-pair/complete"}, {"PATCH", "/api/settings"},    {"POST", "/api/settings/browse"},
        {"POST", "/api/shares"},             {"POST", "/api/shares/browse"},    {"POST", "/api/users"},
        {"POST", "/api/groups"},             {"POST", "/api/windows-orphans"},
    };
    for (const auto& route : routes) {
        for (const char* body : {"null", "\"\"", "123", "true", "[]", "[{}]", "{\"path\":"}) {
            const Reply reply = service_->request(route.method, QLatin1String(route.path), QByteArray(body), admin);
            EXPECT_EQ(reply.status, 400) << route.method << ' ' << route.path << ' ' << body;
            EXPECT_EQ(reply.text("error"), QStringLiteral("invalid_json"))
                << route.method << ' ' << route.path << ' ' << body << ": " << reply.body.toStdString();
        }
    }
    EXPECT_TRUE(service_->running());
}

} // namespace
