#include "server/http/job_handoff.h"

#include "server/http/response_factories.h"

#include <QMutex>
#include <QThreadPool>

#include <chrono>
#include <deque>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;
// A job waiting this long while runners exist gets one more: its runner is slow or stuck.
constexpr std::chrono::microseconds kMaxWait(1000);
// More jobs than this per runner waiting: the runners fall behind (or lost their processor on a
// busy machine), and one more joins them.
constexpr size_t kWaitingPerRunner = 2;
constexpr int kWaitCheckMs = 1;

// The usual answer leaves on a kept-alive connection: its bytes are made here, off the Qt thread.
void prepareKeepAliveWire(HttpResponse& answer)
{
    if (answer.deferred || !answer.filePath.isEmpty() || !answer.keepAliveWire.isEmpty())
        return;
    answer.keepAlive = true;
    answer.keepAliveWire = answer.toBytes();
    answer.keepAlive = false;
}
} // namespace

struct JobHandoff::Shared {
    struct Waiting {
        QTcpSocket* socket;
        quint64 connectionId;
        std::function<HttpResponse()> job;
        QString acceptEncoding;
        Clock::time_point queuedAt;
    };
    struct Done {
        QTcpSocket* socket;
        quint64 connectionId;
        HttpResponse answer;
    };

    QMutex mutex;
    QThreadPool* pool = nullptr;
    JobHandoff* owner = nullptr; // null once the handoff is gone
    std::deque<Waiting> waiting;
    int runners = 0;
    std::vector<Done> done;
    bool deliveryPosted = false;

    // Under the mutex: whether the queue needs one more runner now.
    bool wantsRunner(Clock::time_point now) const
    {
        if (waiting.empty())
            return false;
        if (runners == 0)
            return true;
        const bool behind = waiting.size() > kWaitingPerRunner * size_t(runners);
        return (behind || now - waiting.front().queuedAt >= kMaxWait) && runners < pool->maxThreadCount();
    }

    // Under the mutex: whether a job is waiting that a further runner could take. With every
    // thread of the pool a runner, the next runner to finish takes it.
    bool mayNeedRunnerLater() const { return !waiting.empty() && runners < pool->maxThreadCount(); }

    // Under the mutex: counts the runner that `startRunner` will start.
    bool claimRunner(Clock::time_point now)
    {
        if (!wantsRunner(now))
            return false;
        ++runners;
        return true;
    }
};

JobHandoff::JobHandoff(QThreadPool* pool, Finished finished, QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>()), finished_(std::move(finished))
{
    shared_->pool = pool;
    shared_->owner = this;
    waitCheck_.setSingleShot(true);
    waitCheck_.setTimerType(Qt::PreciseTimer);
    waitCheck_.setInterval(kWaitCheckMs);
    connect(&waitCheck_, &QTimer::timeout, this, &JobHandoff::checkWaiting);
}

JobHandoff::~JobHandoff()
{
    QMutexLocker lock(&shared_->mutex);
    shared_->owner = nullptr;
}

void JobHandoff::submit(QTcpSocket* socket, quint64 connectionId, std::function<HttpResponse()> job,
                        const QString& acceptEncoding)
{
    const Clock::time_point now = Clock::now();
    bool start = false;
    bool watch = false;
    {
        QMutexLocker lock(&shared_->mutex);
        shared_->waiting.push_back({socket, connectionId, std::move(job), acceptEncoding, now});
        start = shared_->claimRunner(now);
        watch = !start && !waitCheck_.isActive() && shared_->mayNeedRunnerLater();
    }
    if (start)
        startRunner();
    else if (watch)
        waitCheck_.start();
}

void JobHandoff::checkWaiting()
{
    bool start = false;
    bool again = false;
    {
        QMutexLocker lock(&shared_->mutex);
        start = shared_->claimRunner(Clock::now());
        // The runner just claimed takes the first job; another one waiting is watched on.
        again = shared_->waiting.size() > (start ? 1u : 0u) && shared_->mayNeedRunnerLater();
    }
    if (start)
        startRunner();
    if (again)
        waitCheck_.start();
}

void JobHandoff::startRunner()
{
    std::shared_ptr<Shared> shared = shared_;
    shared_->pool->start([shared] { run(shared); });
}

void JobHandoff::run(const std::shared_ptr<Shared>& shared)
{
    for (;;) {
        Shared::Waiting next;
        {
            QMutexLocker lock(&shared->mutex);
            if (shared->waiting.empty()) {
                --shared->runners;
                return;
            }
            next = std::move(shared->waiting.front());
            shared->waiting.pop_front();
        }
        HttpResponse answer;
        try {
            answer = next.job();
        } catch (...) {
            answer = jsonError(500, QStringLiteral("internal_error"));
        }
        next.job = nullptr; // what the job holds goes now, outside the lock
        answer.applyGzip(next.acceptEncoding);
        prepareKeepAliveWire(answer);
        QMutexLocker lock(&shared->mutex);
        JobHandoff* owner = shared->owner;
        if (!owner)
            continue; // the server is gone; the job's work stays done
        shared->done.push_back({next.socket, next.connectionId, std::move(answer)});
        if (!shared->deliveryPosted) {
            shared->deliveryPosted = true;
            QMetaObject::invokeMethod(owner, [owner] { owner->deliver(); }, Qt::QueuedConnection);
        }
    }
}

void JobHandoff::deliver()
{
    std::vector<Shared::Done> batch;
    {
        QMutexLocker lock(&shared_->mutex);
        batch.swap(shared_->done);
        shared_->deliveryPosted = false;
    }
    for (Shared::Done& done : batch)
        finished_(done.socket, done.connectionId, std::move(done.answer));
}
