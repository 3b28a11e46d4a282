#include "server/sharing/dav_listing_queue.h"

#include <algorithm>

DavListingQueue::DavListingQueue(int threads, QObject* parent) : QObject(parent), threads_(threads)
{
    pool_.setMaxThreadCount(threads);
}

DavListingQueue::~DavListingQueue()
{
    abandonAll();
    pool_.waitForDone();
}

void DavListingQueue::submit(QTcpSocket* socket, const QString& caller, Work work)
{
    std::deque<Job>& queue = waiting_[caller];
    queue.push_back(Job{socket, std::move(work), std::make_shared<std::atomic<bool>>(false)});
    if (!callersUnderWay_.contains(caller))
        takeTurn(caller);
    startNext();
}

void DavListingQueue::abandon(QTcpSocket* socket)
{
    const auto running = underWay_.constFind(socket);
    if (running != underWay_.constEnd())
        running.value()->store(true);
    // A waiting one goes at once, with the request it holds.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        std::deque<Job>& queue = it.value();
        queue.erase(std::remove_if(queue.begin(), queue.end(), [socket](const Job& job) { return job.socket == socket; }),
                    queue.end());
        it = queue.empty() ? waiting_.erase(it) : std::next(it);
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
        Job job = std::move(found.value().front());
        found.value().pop_front();
        if (found.value().empty())
            waiting_.erase(found);
        ++running_;
        ++callersUnderWay_[caller];
        underWay_.insert(job.socket, job.abandoned);
        QTcpSocket* socket = job.socket;
        pool_.start([this, caller, socket, work = std::move(job.work), abandoned = job.abandoned] {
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
    startNext();
}
