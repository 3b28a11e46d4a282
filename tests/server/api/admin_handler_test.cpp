// The helpers every administration handler shares: their answers, the two guards together and
// the hop from a pool job to the Qt thread, also while the service stops.
#include "server/api/admin_handler.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QThread>
#include <QtConcurrent>

#include "router_test_support.h"

using namespace routertest;

namespace {

class AdminHandlerTest : public RouterFixture {};

TEST(AdminHandlerReplies, FailuresHaveTheSharedShape)
{
    struct Case {
        HttpResponse response;
        int status;
        QByteArray body;
    };
    const Case cases[] = {
        {methodNotAllowedResponse(), 405, R"({"error":"method_not_allowed","ok":false})"},
        {forbiddenResponse(), 403, R"({"error":"forbidden","ok":false})"},
        {jsonFailure(400, QStringLiteral("missing_id")), 400, R"({"error":"missing_id","ok":false})"},
        {jsonFailure(409, QStringLiteral("confirm_required"), QStringLiteral("请确认")), 409,
         R"({"error":"confirm_required","message":"请确认","ok":false})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.response.status, c.status);
        EXPECT_EQ(c.response.body, c.body);
        EXPECT_EQ(c.response.contentType, QStringLiteral("application/json; charset=utf-8"));
    }
}

TEST_F(AdminHandlerTest, SessionGuardBeforeTheAdministratorGuard)
{
    const QString tokens[] = {QString(), QStringLiteral("not-a-session"), userToken(), adminToken()};
    const int statuses[] = {401, 401, 403, 0};
    for (int i = 0; i < 4; ++i) {
        HttpResponse denied;
        AuthSession session;
        const bool allowed = requireAdminSession(&app_, makeRequest(QStringLiteral("PUT"), QStringLiteral("/api/x"),
                                                                    QByteArray(), tokens[i]),
                                                 &session, &denied);
        EXPECT_EQ(allowed, statuses[i] == 0) << i;
        if (!allowed) {
            EXPECT_EQ(denied.status, statuses[i]) << i;
        } else {
            EXPECT_EQ(session.accountName, kAdmin);
        }
    }
}

TEST_F(AdminHandlerTest, PoolJobRunsItsWorkOnTheQtThread)
{
    QThread* ranOn = nullptr;
    QFuture<bool> job = QtConcurrent::run([&] { return runOnAppThread(&app_, [&] { ranOn = QThread::currentThread(); }); });
    // The Qt thread keeps serving its event loop, as the service does, until the job is done.
    while (!job.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(job.result());
    EXPECT_EQ(ranOn, app_.thread());

    // On the Qt thread itself the work runs at once.
    bool ran = false;
    EXPECT_TRUE(runOnAppThread(&app_, [&] { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST_F(AdminHandlerTest, StoppingServiceReleasesAWaitingJob)
{
    // A job waits for the Qt thread while the Qt thread stops the service and then waits for the
    // pool: the job must give up rather than hold the shutdown.
    bool ran = false;
    QFuture<bool> job = QtConcurrent::run([&] { return runOnAppThread(&app_, [&] { ran = true; }); });
    app_.stop();
    job.waitForFinished();
    EXPECT_FALSE(job.result());
    EXPECT_FALSE(ran);
    EXPECT_FALSE(runOnAppThread(&app_, [&] { ran = true; })); // nothing runs once stopping
    EXPECT_FALSE(ran);
    QCoreApplication::processEvents(); // a call still queued may run; the job no longer waits for it
}

} // namespace
