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

// What each route does with a body that is not a JSON object. Sign-in, pairing completion, the
// settings change, the folder browser, shares, users, groups and orphans refuse it with 400
// invalid_json; every other route reads it as {} and answers exactly as for {} (its own missing
// member answer, or its work on the defaults). The update apply and the TV's pairing start are
// lenient too, but act on their defaults, so they are left out here.
TEST_F(RouterE2ETest, BodiesThatAreNoJsonObjectGetEachRoutesOwnAnswer)
{
    const QString admin = tokenFor(AdminToken);
    constexpr const char* kSameAsEmptyObject = "";
    const struct {
        const char* method;
        const char* path;
        int status;
        const char* error; // kSameAsEmptyObject: whatever {} gets, with `status`
    } routes[] = {
        // Strict: refused before anything is read.
        {"POST", "/api/auth/login", 400, "invalid_json"},
        {"POST", "/api/auth/tv-pair/complete", 400, "invalid_json"},
        {"PATCH", "/api/settings", 400, "invalid_json"},
        {"POST", "/api/settings/browse", 400, "invalid_json"},
        {"POST", "/api/shares", 400, "invalid_json"},
        {"POST", "/api/shares/browse", 400, "invalid_json"},
        {"POST", "/api/users", 400, "invalid_json"},
        {"POST", "/api/groups", 400, "invalid_json"},
        {"POST", "/api/windows-orphans", 400, "invalid_json"},
        // Lenient: read as {}.
        {"POST", "/api/services", 200, "unknown_action"},
        {"POST", "/api/terminals/x", 400, "unknown_action"},
        {"POST", "/api/http-sites", 400, "unknown_action"},
        {"POST", "/api/files/mkdir", 400, "path_required"},
        {"POST", "/api/files/upload", 400, "path_required"},
        {"POST", "/api/files/delete", 400, "path_required"},
        {"POST", "/api/files/rename", 400, "from_to_required"},
        {"POST", "/api/files/copy", 400, "from_to_required"},
        {"POST", "/api/trash/restore", 400, "ids_required"},
        {"POST", "/api/trash/purge", 400, "ids_required"},
        {"POST", "/api/favorites", 400, "path_required"},
        {"POST", "/api/favorites/remove", 400, "path_required"},
        {"POST", "/api/sync/diff", 200, kSameAsEmptyObject},
        {"POST", "/api/sync/block", 200, kSameAsEmptyObject},
        {"POST", "/api/media/transcode", 404, kSameAsEmptyObject},
        {"POST", "/api/media/jobs/x", 0, kSameAsEmptyObject},
        {"POST", "/api/photos/person", 400, "invalid_name"},
        {"POST", "/api/photos/capture", 400, "invalid_path"},
        {"POST", "/api/photos/collections", 0, kSameAsEmptyObject},
    };
    const char* const bodies[] = {"not json", "null", "\"\"", "123", "true", "[]", "[{}]", "{\"path\":", "\x00\x01{"};
    for (const auto& route : routes) {
        const Reply empty = service_->request(route.method, QLatin1String(route.path), QByteArray("{}"), admin);
        const bool strict = QLatin1String(route.error) == QLatin1String("invalid_json");
        for (const char* body : bodies) {
            const QByteArray sent = body[0] == '\0' ? QByteArray("\x00\x01{", 3) : QByteArray(body);
            const Reply reply = service_->request(route.method, QLatin1String(route.path), sent, admin);
            const std::string where = std::string(route.method) + ' ' + route.path + ' ' + body + ": " +
                                      reply.body.toStdString();
            if (route.status != 0)
                EXPECT_EQ(reply.status, route.status) << where;
            if (*route.error)
                EXPECT_EQ(reply.text("error"), QLatin1String(route.error)) << where;
            if (!strict) {
                EXPECT_EQ(reply.status, empty.status) << where;
                EXPECT_EQ(reply.json(), empty.json()) << where << " differs from {}: " << empty.body.toStdString();
            }
        }
    }
    // A sync diff of nothing: the sync service's own answer, with no error of the router's.
    const Reply diff = service_->request("POST", QStringLiteral("/api/sync/diff"), "not json", admin);
    EXPECT_EQ(diff.status, 200);
    EXPECT_NE(diff.text("error"), QStringLiteral("invalid_json"));
    EXPECT_TRUE(service_->running());
}

} // namespace
