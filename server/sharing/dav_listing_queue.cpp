/*
 * Schedules folder listings so that a group has one under way at a time and no more than
 * `threads_` run at once. submit() files a job under its group and caller, takeTurn() queues the
 * group, and startNext() moves jobs onto the pool until the threads or the turns run out. When a
 * job ends, finished() gives its group a new turn if more is waiting and calls startNext() again.
 * The bookkeeping has no lock: pool threads touch just a job's atomic flag and post the rest back
 * to this object's thread.
 */
#include "server/sharing/dav_listing_queue.h"

#include <algorithm>

DavListingQueue::DavListingQueue(int threads, QObject* parent) : QObject(parent), threads_(threads)
{
    pool_.setMaxThreadCount(threads);
}

DavListingQueue::~DavListingQueue()
{
    abandonAll();
    // Running jobs hold `this` and post to it, so they must end before the members go.
    pool_.waitForDone();
}

DavListingQueue::Job DavListingQueue::Waiting::takeNext()
{
    // Must not be called on an empty Waiting. With two jobs from A and one from B the order is A,
    // B, A, as a caller with jobs left goes to the back.
    const QString caller = callers.front();
    callers.pop_front();
    std::deque<Job>& queue = perCaller[caller];
    Job job = std::move(queue.front());
    queue.pop_front();
    if (queue.empty())
        perCaller.remove(caller);
    else
        callers.push_back(caller);
    return job;
}

void DavListingQueue::Waiting::remove(QTcpSocket* socket)
{
    for (auto it = perCaller.begin(); it != perCaller.end();) {
        std::deque<Job>& queue = it.value();
        queue.erase(std::remove_if(queue.begin(), queue.end(), [socket](const Job& job) { return job.socket == socket; }),
                    queue.end());
        if (queue.empty()) {
            callers.erase(std::remove(callers.begin(), callers.end(), it.key()), callers.end());
            it = perCaller.erase(it);
        } else {
            ++it;
        }
    }
}

void DavListingQueue::submit(QTcpSocket* socket, const QString& group, const QString& caller, Work work)
{
    Waiting& waiting = waiting_[group];
    std::deque<Job>& queue = waiting.perCaller[caller];
    // A caller stands in `callers` once, exactly while it has jobs; a second entry would give it
    // extra turns.
    if (queue.empty())
        waiting.callers.push_back(caller);
    queue.push_back(Job{socket, std::move(work), std::make_shared<std::atomic<bool>>(false)});
    if (!callersUnderWay_.contains(group))
        takeTurn(group);
    startNext();
}

void DavListingQueue::abandon(QTcpSocket* socket)
{
    const auto running = underWay_.constFind(socket);
    // The slot is not freed here: `running_` drops only when finished() runs.
    if (running != underWay_.constEnd())
        running.value()->store(true);
    // A waiting one goes at once, with the request it holds.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        it.value().remove(socket);
        it = it.value().empty() ? waiting_.erase(it) : std::next(it);
    }
}

void DavListingQueue::abandonAll()
{
    for (const auto& flag : qAsConst(underWay_))
        flag->store(true);
    waiting_.clear();
    turns_.clear();
    inTurns_.clear();
}

void DavListingQueue::takeTurn(const QString& caller)
{
    if (!inTurns_.contains(caller)) {
        inTurns_.insert(caller);
        turns_.push_back(caller);
    }
}

void DavListingQueue::startNext()
{
    while (running_ < threads_ && !turns_.empty()) {
        // `caller` holds a group's name here, the key of `waiting_`.
        const QString caller = turns_.front();
        turns_.pop_front();
        inTurns_.remove(caller);
        const auto found = waiting_.find(caller);
        if (found == waiting_.end() || callersUnderWay_.contains(caller))
            continue; // nothing left, or its turn comes again when its listing is done
        if (found.value().empty()) {
            waiting_.erase(found);
            continue;
        }
        Job job = found.value().takeNext();
        if (found.value().empty())
            waiting_.erase(found);
        ++running_;
        ++callersUnderWay_[caller];
        underWay_.insert(job.socket, job.abandoned);
        QTcpSocket* socket = job.socket;
        pool_.start([this, caller, socket, work = std::move(job.work), abandoned = job.abandoned] {
            // The flag may have been set between the start and this moment. finished() is posted
            // either way, or the slot would stay taken.
            if (!*abandoned)
                work(*abandoned);
            QMetaObject::invokeMethod(this, [this, caller, socket] { finished(caller, socket); }, Qt::QueuedConnection);
        });
    }
}

void DavListingQueue::finished(const QString& caller, QTcpSocket* socket)
{
    --running_;
    underWay_.remove(socket);
    if (--callersUnderWay_[caller] <= 0)
        callersUnderWay_.remove(caller);
    const auto waiting = waiting_.constFind(caller);
    if (waiting != waiting_.constEnd() && !waiting.value().empty())
        takeTurn(caller);
    // This comes after the counts are lowered, since startNext() passes over a group still counted
    // as under way.
    startNext();
}

void DavListingQueue::makeChunk(std::function<QByteArray()> make, ChunkedBody::Ready ready)
{
    pool_.start([this, make = std::move(make), ready = std::move(ready)] {
        const QByteArray chunk = make();
        QMetaObject::invokeMethod(this, [ready, chunk] { ready(chunk); }, Qt::QueuedConnection);
    });
}
