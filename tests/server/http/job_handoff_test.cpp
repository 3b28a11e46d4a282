// Deferred jobs handed to a pool in batches: every answer comes back once to its connection, a
// job stuck on its runner does not hold back the next one, and a handoff that goes away first
// lets its jobs finish without calling back. The thumbnail pool's handoff serves the newest job
// first and skips a job whose client has closed its connection before the job starts.
#include "server/http/job_handoff.h"
#include "server/http/response_factories.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QMutex>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <poll.h>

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

// Holds the handoff's only runner until released, so the jobs behind it queue up.
struct Blocker {
    std::shared_ptr<QSemaphore> release = std::make_shared<QSemaphore>();
    std::shared_ptr<QSemaphore> started = std::make_shared<QSemaphore>();
    std::function<HttpResponse()> job()
    {
        return [release = release, started = started] {
            started->release();
            release->acquire();
            return numbered(0);
        };
    }
};

// Notes the order in which its jobs ran, from the runners' threads.
struct RunOrder {
    std::shared_ptr<std::vector<int>> ran = std::make_shared<std::vector<int>>();
    std::shared_ptr<QMutex> guard = std::make_shared<QMutex>();
    std::function<HttpResponse()> job(int n)
    {
        return [ran = ran, guard = guard, n] {
            QMutexLocker lock(guard.get());
            ran->push_back(n);
            return numbered(n);
        };
    }
};

TEST(JobHandoffTest, NewestFirstServesTheLastRequestFirst)
{
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    Answers answers;
    RunOrder order;
    Blocker blocker;
    {
        JobHandoff jobs(&pool, collectInto(&answers), nullptr, JobHandoff::Serving::NewestFirstWhileWanted);
        jobs.submit(nullptr, 0, blocker.job(), QString());
        ASSERT_TRUE(blocker.started->tryAcquire(1, 5000));
        for (int n = 1; n <= 5; ++n)
            jobs.submit(nullptr, quint64(n), order.job(n), QString());
        blocker.release->release();
        ASSERT_TRUE(runEventsUntil([&] { return answers.calls == 6; }));
    }
    pool.waitForDone();
    EXPECT_EQ(*order.ran, (std::vector<int>{5, 4, 3, 2, 1}));
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(answers.byConnection[quint64(n)].body, numbered(n).body) << n;
}

// A real loopback connection: the server's end goes with the job, the client's end is the browser.
struct Connection {
    QTcpServer listener;
    QTcpSocket client;
    QTcpSocket* server = nullptr;
    bool open()
    {
        if (!listener.listen(QHostAddress::LocalHost))
            return false;
        client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        if (!client.waitForConnected(5000) || !listener.waitForNewConnection(5000))
            return false;
        server = listener.nextPendingConnection();
        return server != nullptr;
    }
    // Whether the server's end has seen the client shut its side.
    bool peerClosed() const
    {
        pollfd entry{int(server->socketDescriptor()), short(POLLRDHUP), 0};
        return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0;
    }
};

TEST(JobHandoffTest, NewestFirstSkipsTheJobOfAClientThatLeftAndRunsTheOthers)
{
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    Answers answers;
    auto ran = std::make_shared<std::atomic<int>>(0);
    Connection gone;
    Connection staying;
    ASSERT_TRUE(gone.open());
    ASSERT_TRUE(staying.open());
    Blocker blocker;
    {
        JobHandoff jobs(&pool, collectInto(&answers), nullptr, JobHandoff::Serving::NewestFirstWhileWanted);
        jobs.submit(nullptr, 0, blocker.job(), QString());
        ASSERT_TRUE(blocker.started->tryAcquire(1, 5000));
        jobs.submit(gone.server, 1, [ran] { ++*ran; return numbered(1); }, QString());
        jobs.submit(staying.server, 2, [ran] { ++*ran; return numbered(2); }, QString());
        // Bytes the server has not read yet (a next request) do not hide the close.
        gone.client.write("GET /next HTTP/1.1\r\nHost: nas\r\n");
        gone.client.flush();
        gone.client.close();
        ASSERT_TRUE(runEventsUntil([&] { return gone.peerClosed(); }));
        blocker.release->release();
        ASSERT_TRUE(runEventsUntil([&] { return answers.calls == 3; }));
    }
    pool.waitForDone();
    EXPECT_EQ(ran->load(), 1);
    EXPECT_EQ(answers.byConnection[1].status, 503);
    EXPECT_EQ(answers.byConnection[1].body, jsonError(503, QStringLiteral("client_gone")).body);
    EXPECT_EQ(answers.byConnection[2].body, numbered(2).body);
}

TEST(JobHandoffTest, InArrivalOrderRunsEveryJobOldestFirstEvenWhenItsClientLeft)
{
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    Answers answers;
    RunOrder order;
    Connection gone;
    ASSERT_TRUE(gone.open());
    Blocker blocker;
    {
        JobHandoff jobs(&pool, collectInto(&answers));
        jobs.submit(nullptr, 0, blocker.job(), QString());
        ASSERT_TRUE(blocker.started->tryAcquire(1, 5000));
        for (int n = 1; n <= 3; ++n)
            jobs.submit(n == 1 ? gone.server : nullptr, quint64(n), order.job(n), QString());
        gone.client.close();
        ASSERT_TRUE(runEventsUntil([&] { return gone.peerClosed(); }));
        blocker.release->release();
        ASSERT_TRUE(runEventsUntil([&] { return answers.calls == 4; }));
    }
    pool.waitForDone();
    EXPECT_EQ(*order.ran, (std::vector<int>{1, 2, 3}));
}

// Jobs of one turn (a member) run on at most half of the pool's threads: another turn's job
// starts at once while they hold them, and the rest of the first turn's jobs wait their turn.
TEST(JobHandoffTest, OneTurnNeverHoldsMoreThanHalfThePool)
{
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    Answers answers;
    auto release = std::make_shared<QSemaphore>();
    auto running = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    constexpr int kHers = 8;
    {
        JobHandoff jobs(&pool, collectInto(&answers), nullptr, JobHandoff::Serving::NewestFirstWhileWanted);
        for (int n = 1; n <= kHers; ++n) {
            jobs.submit(nullptr, quint64(n), [n, release, running, most] {
                const int now = ++*running;
                int seen = most->load();
                while (now > seen && !most->compare_exchange_weak(seen, now)) {
                }
                release->acquire();
                --*running;
                return numbered(n);
            }, QString(), QStringLiteral("alice"));
        }
        ASSERT_TRUE(runEventsUntil([&] { return running->load() == 2; }));
        runEventsUntil([] { return false; }, 100); // time for a third to start, were it let
        EXPECT_EQ(running->load(), 2);
        jobs.submit(nullptr, 100, [] { return numbered(100); }, QString(), QStringLiteral("bob"));
        EXPECT_TRUE(runEventsUntil([&] { return answers.byConnection.count(100) == 1; }, 2000));
        EXPECT_EQ(answers.calls, 1) << "none of hers has ended";
        release->release(kHers);
        EXPECT_TRUE(runEventsUntil([&] { return answers.calls == kHers + 1; }));
    }
    pool.waitForDone();
    EXPECT_EQ(most->load(), 2);
}

} // namespace

namespace {
// Holds every job it makes until released, counting those that started.
struct Gate {
    std::shared_ptr<QSemaphore> release = std::make_shared<QSemaphore>();
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
    std::function<HttpResponse()> job(int n)
    {
        return [release = release, started = started, n] {
            ++*started;
            release->acquire();
            return numbered(n);
        };
    }
};
} // namespace

// Members take turns at the pool's six threads: alice alone holds half of them; bob, coming
// next, his share while she asks (two of six, with one kept for whoever comes); carol, coming
// last, finds a thread at once while alice's and bob's many jobs are all still held.
TEST(JobHandoffTest, EveryMemberAskingFindsAThreadWhileOthersHoldTheirShares)
{
    QThreadPool pool;
    pool.setMaxThreadCount(6);
    Answers answers;
    Gate alice;
    Gate bob;
    {
        JobHandoff jobs(&pool, collectInto(&answers), nullptr, JobHandoff::Serving::NewestFirstWhileWanted);
        for (int n = 0; n < 8; ++n)
            jobs.submit(nullptr, quint64(n), alice.job(n), QString(), QStringLiteral("alice"));
        ASSERT_TRUE(runEventsUntil([&] { return *alice.started == 3; }));
        for (int n = 10; n < 18; ++n)
            jobs.submit(nullptr, quint64(n), bob.job(n), QString(), QStringLiteral("bob"));
        ASSERT_TRUE(runEventsUntil([&] { return *bob.started == 2; }));
        jobs.submit(nullptr, 99, [] { return numbered(99); }, QString(), QStringLiteral("carol"));
        EXPECT_TRUE(runEventsUntil([&] { return answers.byConnection.count(99) == 1; }, 30000))
            << "carol waited for alice's or bob's jobs";
        EXPECT_EQ(*alice.started, 3);
        EXPECT_EQ(*bob.started, 2);
        alice.release->release(8);
        bob.release->release(8);
        ASSERT_TRUE(runEventsUntil([&] { return answers.calls == 17; }, 30000));
    }
    pool.waitForDone();
}
