/*
 * Runs queued file writes one at a time on a single thread, which the first post starts. pending_
 * holds at most one job per path, and run takes whichever readyJob allows, or sleeps on changed_
 * until the next is due. Each post gets a generation number per path, and the writer records the
 * last one tried, which is how postAndWait knows its turn has passed. mutex_ guards all this state
 * but is released during the save itself.
 */
#include "server/accounts/background_writer.h"

#include "common/logger.h"

#include <algorithm>

namespace {
constexpr std::chrono::milliseconds kFirstRetry(1000);
constexpr std::chrono::milliseconds kLongestRetry(60000);
} // namespace

BackgroundWriter::~BackgroundWriter()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that the writer cannot miss it between its check and its wait. The
        // join comes after the unlock, because the writer needs the mutex to finish.
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

quint64 BackgroundWriter::queueLocked(const QString& path, Save save, std::chrono::milliseconds spacing, bool urgent)
{
    const auto allowed = nextAllowed_.constFind(path);
    const Clock::time_point now = Clock::now();
    const Clock::time_point notBefore =
        !urgent && allowed != nextAllowed_.constEnd() && *allowed > now ? *allowed : now;
    const quint64 generation = ++posted_[path];
    // Replaces a waiting job for the path, including one waiting to retry; the new one starts with
    // no retry delay.
    pending_[path] = Job{std::move(save), notBefore, spacing, std::chrono::milliseconds(0), generation};
    if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
    return generation;
}

void BackgroundWriter::post(const QString& path, Save save, std::chrono::milliseconds spacing)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queueLocked(path, std::move(save), spacing, false);
    }
    changed_.notify_all();
}

bool BackgroundWriter::postAndWait(const QString& path, Save save, QString* error)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const quint64 generation = queueLocked(path, std::move(save), std::chrono::milliseconds(0), true);
    changed_.notify_all();
    // ">=" because a replaced job is never tried itself: if generation 5 gives way to 6, trying 6
    // releases both callers. The save runs on the writer thread, so it must not need a lock the
    // waiting caller holds.
    changed_.wait(lock, [&] { return tried_.value(path).generation >= generation; });
    const Tried tried = tried_.value(path);
    if (!tried.saved && error)
        *error = tried.error;
    return tried.saved;
}

bool BackgroundWriter::hasUnattemptedJob() const
{
    return std::any_of(pending_.begin(), pending_.end(), [](const Job& job) { return job.retryAfter.count() == 0; });
}

void BackgroundWriter::waitForIdle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    ++hurrying_;
    changed_.notify_all();
    // writing_ is needed because a job being written has already left pending_.
    changed_.wait(lock, [this] { return !hasUnattemptedJob() && !writing_; });
    --hurrying_;
}

QString BackgroundWriter::readyJob(Clock::time_point now, Clock::time_point* nextDue) const
{
    for (auto it = pending_.constBegin(); it != pending_.constEnd(); ++it) {
        // Hurrying never hastens a retry: the cause of the failure is seldom gone that fast.
        if (stopping_ || it->notBefore <= now || (hurrying_ > 0 && it->retryAfter.count() == 0))
            return it.key();
        *nextDue = std::min(*nextDue, it->notBefore);
    }
    return QString();
}

void BackgroundWriter::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (pending_.isEmpty()) {
            if (stopping_)
                return; // everything is written
            changed_.wait(lock);
            continue;
        }
        Clock::time_point nextDue = Clock::time_point::max();
        const QString path = readyJob(Clock::now(), &nextDue);
        if (path.isEmpty()) {
            changed_.wait_until(lock, nextDue);
            continue;
        }
        Job job = pending_.take(path);
        // Spacing counts from the start of this write. A job without one clears the entry, so the
        // next post may go at once.
        if (job.spacing.count() > 0)
            nextAllowed_[path] = Clock::now() + job.spacing;
        else
            nextAllowed_.remove(path);
        writing_ = true;
        lock.unlock();
        QString error;
        const bool saved = job.save(&error);
        if (!saved)
            logError(QStringLiteral("Cannot write %1: %2").arg(path, error));
        lock.lock();
        writing_ = false;
        tried_[path] = Tried{job.generation, saved, error};
        // The file and its previous copy are as they were; the same content is tried again
        // unless newer content came meanwhile. A stop tries once more, no longer.
        if (!saved && !stopping_ && !pending_.contains(path)) {
            // Successive failures wait 1, 2, 4, 8, 16, 32, then 60 s, since 64 is over the cap.
            job.retryAfter = job.retryAfter.count() == 0 ? kFirstRetry : std::min(job.retryAfter * 2, kLongestRetry);
            job.notBefore = Clock::now() + job.retryAfter;
            pending_.insert(path, std::move(job));
        }
        changed_.notify_all();
    }
}
