// Deferred jobs handed to a pool in batches: every answer comes back once to its connection, a
// job stuck on its runner does not hold back the next one, and a handoff that goes away first
// lets its jobs finish without calling back.
#include "server/http/job_handoff.h"
#include "server/http/response_factories.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QSemaphore>
#include <QThreadPool>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <gtest/gtest.h>

namespace {

struct Answers {
    std::map<quint64, HttpResponse> byConnection;
    int calls = 0;
};

JobHandoff::Finished collectInto(Answers* answers)
{
    return [answers](QTcpSocket*, quint64 id, HttpResponse answer) {
        ++answers->calls;
        answers->byConnection[id] = std::move(answer);
    };
}

bool runEventsUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

HttpResponse numbered(int n) { return jsonResponse(200, QJsonObject{{QStringLiteral("n"), n}}); }

TEST(JobHandoffTest, EveryAnswerReturnsOnceToItsConnection)
{
    QThreadPool pool;
    pool.setMaxThreadCount(3);
    Answers answers;
    {
        JobHandoff jobs(&pool, collectInto(&answers));
        constexpr int kJobs = 500;
        for (int n = 1; n <= kJobs; ++n)
            jobs.submit(nullptr, quint64(n), [n] { return numbered(n); }, QString());
        jobs.submit(nullptr, 0, []() -> HttpResponse { throw std::runtime_error("boom"); }, QString());
        ASSERT_TRUE(runEventsUntil([&] { return answers.calls == kJobs + 1; }));
        for (int n = 1; n <= kJobs; ++n)
            EXPECT_EQ(answers.byConnection[quint64(n)].body, numbered(n).body) << n;
        EXPECT_EQ(answers.byConnection[0].status, 500);
        EXPECT_EQ(answers.byConnection[0].body, jsonError(500, QStringLiteral("internal_error")).body);
    }
    pool.waitForDone();
    EXPECT_EQ(answers.calls, 501);
}

TEST(JobHandoffTest, AStuckJobDoesNotHoldBackTheNextOne)
{
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    Answers answers;
    auto release = std::make_shared<QSemaphore>();
    auto started = std::make_shared<QSemaphore>();
    {
        JobHandoff jobs(&pool, collectInto(&answers));
        jobs.submit(nullptr, 1, [release, started] {
            started->release();
            release->acquire();
            return numbered(1);
        }, QString());
        ASSERT_TRUE(started->tryAcquire(1, 5000));
        // Submitted while the only runner is busy: it must get a runner of its own.
        jobs.submit(nullptr, 2, [] { return numbered(2); }, QString());
        EXPECT_TRUE(runEventsUntil([&] { return answers.byConnection.count(2) == 1; }, 2000));
        EXPECT_EQ(answers.byConnection.count(1), 0u);
        release->release();
        EXPECT_TRUE(runEventsUntil([&] { return answers.calls == 2; }));
    }
    pool.waitForDone();
}

TEST(JobHandoffTest, JobsOutliveTheirHandoffWithoutCallingBack)
{
    QThreadPool pool;
    Answers answers;
    auto release = std::make_shared<QSemaphore>();
    auto finished = std::make_shared<std::atomic<int>>(0);
    {
        JobHandoff jobs(&pool, collectInto(&answers));
        for (int n = 0; n < 3; ++n) {
            jobs.submit(nullptr, quint64(n), [release, finished, n] {
                release->acquire();
                ++*finished;
                return numbered(n);
            }, QString());
        }
    }
    release->release(3);
    pool.waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(finished->load(), 3);
    EXPECT_EQ(answers.calls, 0);
}

} // namespace
