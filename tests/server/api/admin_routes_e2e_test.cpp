// The administration endpoints against the real kova-service: each path with no token, a
// user's token and an administrator's token, under every method, with no body, {} and [1].
#include "admin_route_cases.h"
#include "router_service_support.h"

using namespace admintest;
using namespace servicetest;

namespace {

// Sends every combination of table path, method, body and caller to one running service and
// compares each reply with the row that adminCaseFor picks. The user is written to the account
// store before the start, then both callers log in for their tokens. checkAnswer returns its
// finding as text instead of asserting, so the test can put the failing combination in front of
// it. All requests share one service, so a change made by one request is still there for the later
// ones.
const QString kUser = QStringLiteral("alice");
const QString kUserPassword = QStringLiteral("wonder-42");

const char* callerName(int caller)
{
    return caller == NoToken ? "no token" : caller == UserToken ? "user token" : "admin token";
}

// Empty when the answer is the table's, else what is wrong with it.
QString checkAnswer(const AdminRouteCase* route, const QString& method, int caller, const Reply& reply)
{
    // The body is cut to 200 bytes so that a long listing does not flood the test log.
    auto wrong = [&](const QString& what) {
        return QStringLiteral("%1: status %2, body %3")
            .arg(what)
            .arg(reply.status)
            .arg(QString::fromUtf8(reply.body.left(200)));
    };
    // This must come before the table is used: the "*" rows also match OPTIONS. For /api/dashboard
    // without a token, the row would demand 401 where the service answers 204.
    if (method == QLatin1String("OPTIONS"))
        return reply.status == 204 && reply.body.isEmpty() ? QString() : wrong(QStringLiteral("expected 204"));
    if (!route)
        return wrong(QStringLiteral("no case in the table"));
    // The caller is the index into status, so the values of Caller must stay 0, 1 and 2 in the
    // order of the table's columns.
    const int expected = route->status[caller];
    if (reply.status != expected)
        return wrong(QStringLiteral("expected status %1").arg(expected));
    static const QByteArray kUnauthorized = QByteArrayLiteral("{\"error\":\"unauthorized\",\"ok\":false}");
    static const QByteArray kForbidden = QByteArrayLiteral("{\"error\":\"forbidden\",\"ok\":false}");
    // A row's error code is not looked at for 401 and 403. POST /api/services names
    // unknown_action, yet an ordinary user must get the plain forbidden body there.
    if (expected == 401)
        return reply.body == kUnauthorized ? QString() : wrong(QStringLiteral("expected the session guard's answer"));
    if (expected == 403)
        return reply.body == kForbidden ? QString() : wrong(QStringLiteral("expected the administrator guard's answer"));
    const QJsonObject object = reply.json();
    if (!object.value(QStringLiteral("ok")).isBool())
        return wrong(QStringLiteral("expected a JSON object with ok"));
    // The status does not decide whether an error is due: POST /api/services answers 200 and still
    // carries unknown_action. The codes are compared as UTF-8 because some are Chinese sentences.
    if (route->error && object.value(QStringLiteral("error")).toString() != QString::fromUtf8(route->error))
        return wrong(QStringLiteral("expected error %1").arg(QString::fromUtf8(route->error)));
    if (!route->error && object.contains(QStringLiteral("error")))
        return wrong(QStringLiteral("expected no error"));
    return QString();
}

TEST(AdminRoutesE2E, EveryCallerMethodAndBodyGetsTheTablesAnswer)
{
    ServiceRun service;
    ASSERT_TRUE(service.store().createUser(kUser, kUserPassword, QStringLiteral("kova_users"), -1));
    ASSERT_TRUE(service.start()) << service.output().toStdString();
    // The order follows Caller, since the loop below uses the same number for the token and for
    // the status column.
    const QString tokens[3] = {QString(), service.login(kUser, kUserPassword),
                               service.login(QStringLiteral("admin"), QStringLiteral("maple735"))};
    // A failed login would send an empty token, and every check for that caller would then fail as
    // if no token had been given.
    ASSERT_FALSE(tokens[UserToken].isEmpty());
    ASSERT_FALSE(tokens[AdminToken].isEmpty());
    for (const QString& path : adminRoutePaths()) {
        for (const QString& method : kMethods) {
            for (const QString& body : kBodies) {
                for (int caller : {NoToken, UserToken, AdminToken}) {
                    const Reply reply = service.request(method.toLatin1(), path, body.toUtf8(), tokens[caller]);
                    const QString problem = checkAnswer(adminCaseFor(path, method, body), method, caller, reply);
                    EXPECT_TRUE(problem.isEmpty())
                        << method.toStdString() << ' ' << path.toStdString() << " body '" << body.toStdString()
                        << "' with " << callerName(caller) << ": " << problem.toStdString();
                }
            }
        }
    }
    EXPECT_TRUE(service.running());
}

} // namespace
