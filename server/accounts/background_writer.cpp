#include "server/accounts/background_writer.h"

#include "common/logger.h"

BackgroundWriter::~BackgroundWriter()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void BackgroundWriter::post(const QString& path, Producer producer, FileAccess access, std::chrono::milliseconds spacing)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto allowed = nextAllowed_.constFind(path);
        const Clock::time_point now = Clock::now();
        const Clock::time_point notBefore = allowed != nextAllowed_.constEnd() && *allowed > now ? *allowed : now;
        pending_[path] = Job{std::move(producer), access, notBefore, spacing};
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
}

void BackgroundWriter::waitForIdle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    ++hurrying_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return pending_.isEmpty() && !writing_; });
    --hurrying_;
}

QString BackgroundWriter::readyJob(Clock::time_point now, Clock::time_point* nextDue) const
{
    for (auto it = pending_.constBegin(); it != pending_.constEnd(); ++it) {
        if (stopping_ || hurrying_ > 0 || it->notBefore <= now)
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
        const Job job = pending_.take(path);
        if (job.spacing.count() > 0)
            nextAllowed_[path] = Clock::now() + job.spacing;
        else
            nextAllowed_.remove(path);
        writing_ = true;
        lock.unlock();
        QString error;
        if (!writeFileAtomic(path, job.producer(), &error, job.access))
            logError(QStringLiteral("Cannot write %1: %2").arg(path, error));
        lock.lock();
        writing_ = false;
        changed_.notify_all();
    }
}
