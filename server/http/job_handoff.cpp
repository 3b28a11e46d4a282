#include "server/http/job_handoff.h"

#include "server/http/response_factories.h"
#include "server/http/socket_write.h"
#include "server/http/tls_socket.h"

#include "common/member_turns.h"

#include <QHash>
#include <QMutex>
#include <QTcpSocket>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <deque>
#include <vector>

#include <poll.h>

namespace {
using Clock = std::chrono::steady_clock;
// A job waiting this long while runners exist gets one more: its runner is slow or stuck.
constexpr std::chrono::microseconds kMaxWait(1000);
// More jobs than this per runner waiting: the runners fall behind (or lost their processor on a
// busy machine), and one more joins them.
constexpr size_t kWaitingPerRunner = 2;
constexpr int kWaitCheckMs = 1;

// The usual answer leaves on a kept-alive connection: its bytes are made here, off the Qt thread.
// A large body leaves apart from its head (writeResponse), so it is not copied behind one.
void prepareKeepAliveWire(HttpResponse& answer)
{
    if (answer.deferred || !answer.filePath.isEmpty() || !answer.keepAliveWire.isEmpty()
        || answer.body.size() >= kSharedBodyBytes)
        return;
    answer.keepAlive = true;
    answer.keepAliveWire = answer.toBytes();
    answer.keepAlive = false;
}

// The connection's descriptor, or -1. A TLS socket keeps its own hidden from Qt.
int descriptorOf(QTcpSocket* socket)
{
    if (!socket)
        return -1;
    if (const auto* tls = qobject_cast<TlsSocket*>(socket))
        return tls->descriptor();
    return int(socket->socketDescriptor());
}

// Whether the peer has shut its side or the connection broke. Unread bytes do not hide it.
// Had the server closed the connection meanwhile (and the number gone to another), the job's
// answer would be dropped whatever this says.
bool clientGone(int descriptor)
{
    if (descriptor < 0)
        return false;
    pollfd entry{descriptor, short(POLLRDHUP), 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}
} // namespace

struct JobHandoff::Shared {
    struct Waiting {
        QTcpSocket* socket;
        quint64 connectionId;
        std::function<HttpResponse()> job;
        QString acceptEncoding;
        Clock::time_point queuedAt;
        int descriptor;
        QString turn;
    };
    struct Done {
        QTcpSocket* socket;
        quint64 connectionId;
        HttpResponse answer;
    };

    QMutex mutex;
    QThreadPool* pool = nullptr;
    JobHandoff* owner = nullptr; // null once the handoff is gone
    Serving serving = Serving::InArrivalOrder;
    std::deque<Waiting> waiting;
    // The pool's threads, shared out by member, with a thread kept for a member who asks later.
    MemberTurns turns{1, MemberTurns::KeepRoomForNewcomer};
    int runners = 0;
    std::vector<Done> done;
    bool deliveryPosted = false;

    // Under the mutex: the member whose job starts next, if one may start now.
    bool nextTurn(QString* turn) const
    {
        return turns.next([](const QString&) { return qint64(1); }, turn);
    }

    // Under the mutex: the jobs waiting that may start now (at least one when any may).
    size_t startable() const
    {
        QString turn;
        if (!nextTurn(&turn))
            return 0;
        size_t count = 0;
        for (const Waiting& job : waiting)
            count += turns.withinShare(job.turn, 1) ? 1 : 0;
        return std::max<size_t>(count, 1);
    }

    // Under the mutex: whether the queue needs one more runner now.
    bool wantsRunner(Clock::time_point now) const
    {
        const size_t ready = startable();
        if (ready == 0)
            return false;
        if (runners == 0)
            return true;
        const bool behind = ready > kWaitingPerRunner * size_t(runners);
        return (behind || now - waiting.front().queuedAt >= kMaxWait) && runners < pool->maxThreadCount();
    }

    // Under the mutex: whether a job is waiting that a further runner could take. With every
    // thread of the pool a runner, the next runner to finish takes it.
    bool mayNeedRunnerLater() const { return startable() > 0 && runners < pool->maxThreadCount(); }

    // Under the mutex: takes the next job to run, of the turn whose turn it is; false when none may.
    bool takeNext(Waiting* next)
    {
        turns.setCapacity(std::max(1, pool->maxThreadCount()));
        QString chosen;
        if (!nextTurn(&chosen))
            return false;
        const bool newest = serving == Serving::NewestFirstWhileWanted;
        const auto matches = [&chosen](const Waiting& job) { return job.turn == chosen; };
        const auto at = newest ? std::find_if(waiting.rbegin(), waiting.rend(), matches).base() - 1
                               : std::find_if(waiting.begin(), waiting.end(), matches);
        *next = std::move(*at);
        waiting.erase(at);
        turns.serve(chosen, 1);
        return true;
    }

    // Under the mutex: a job of `turn` has ended.
    void ended(const QString& turn) { turns.end(turn, 1); }

    // Under the mutex: counts the runner that `startRunner` will start.
    bool claimRunner(Clock::time_point now)
    {
        if (!wantsRunner(now))
            return false;
        ++runners;
        return true;
    }
};

JobHandoff::JobHandoff(QThreadPool* pool, Finished finished, QObject* parent, Serving serving)
    : QObject(parent), shared_(std::make_shared<Shared>()), finished_(std::move(finished))
{
    shared_->pool = pool;
    shared_->turns.setCapacity(std::max(1, pool->maxThreadCount()));
    shared_->serving = serving;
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
                        const QString& acceptEncoding, const QString& turn)
{
    const Clock::time_point now = Clock::now();
    bool start = false;
    bool watch = false;
    {
        QMutexLocker lock(&shared_->mutex);
        shared_->waiting.push_back({socket, connectionId, std::move(job), acceptEncoding, now, descriptorOf(socket), turn});
        shared_->turns.arrive(turn);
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
            if (!shared->takeNext(&next)) {
                --shared->runners;
                return;
            }
        }
        HttpResponse answer;
        if (shared->serving == Serving::NewestFirstWhileWanted && clientGone(next.descriptor)) {
            answer = jsonError(503, QStringLiteral("client_gone"));
        } else {
            try {
                answer = next.job();
            } catch (...) {
                answer = jsonError(500, QStringLiteral("internal_error"));
            }
        }
        next.job = nullptr; // what the job holds goes now, outside the lock
        answer.applyGzip(next.acceptEncoding);
        prepareKeepAliveWire(answer);
        QMutexLocker lock(&shared->mutex);
        shared->ended(next.turn);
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
