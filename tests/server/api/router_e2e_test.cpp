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

} // namespace
