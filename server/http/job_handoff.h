#pragma once
#include "server/http/http_response.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

class QThreadPool;
class QTcpSocket;

// Deferred jobs of one thread pool, handed over without a thread wake-up per job: a pool thread
// that is working through the queue takes the next job when it is done with its own, and
// finished answers return to the Qt thread in batches, one posted event per batch. A job that
// waits longer than a moment (its runner is slow or stuck) gets a runner of its own, so a slow
// job never holds back the quick ones behind it for long. Lives on the Qt thread.
class JobHandoff : public QObject {
    Q_OBJECT
public:
    using Finished = std::function<void(QTcpSocket* socket, quint64 connectionId, HttpResponse answer)>;

    // InArrivalOrder runs every job, oldest first. NewestFirstWhileWanted serves the newest
    // job first (a client that scrolled on wants what it asked for last) and skips a job whose
    // client has shut its side of the connection before the job starts: its answer becomes a
    // 503 "client_gone", which the server drops with the connection. Meant for work that only
    // a waiting browser wants, such as thumbnails; a client that half-closes after its request
    // gets no answer there.
    enum class Serving { InArrivalOrder, NewestFirstWhileWanted };

    JobHandoff(QThreadPool* pool, Finished finished, QObject* parent = nullptr,
               Serving serving = Serving::InArrivalOrder);
    // Jobs already handed over still run to their end; their answers are dropped.
    ~JobHandoff() override;

    // The job runs on the pool; its answer, gzipped there when allowed, goes to `finished` on
    // the Qt thread. Jobs of a `turn` (a member) take turns with other turns' jobs
    // (`MemberTurns`): the next job comes from the turn served longest ago, and one turn runs on
    // at most its share of the pool's threads, counted as if one more member asked (half when
    // alone), so one member's many costly jobs never keep another member's waiting for a thread.
    void submit(QTcpSocket* socket, quint64 connectionId, std::function<HttpResponse()> job,
                const QString& acceptEncoding, const QString& turn = QString());

private:
    struct Shared;
    static void run(const std::shared_ptr<Shared>& shared);
    void deliver();
    void checkWaiting();
    void startRunner();

    std::shared_ptr<Shared> shared_;
    Finished finished_;
    QTimer waitCheck_;
};
