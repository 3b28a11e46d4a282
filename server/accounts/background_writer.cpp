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

void BackgroundWriter::post(const QString& path, Producer producer, FileAccess access)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_[path] = Job{std::move(producer), access};
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
}

void BackgroundWriter::waitForIdle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return pending_.isEmpty() && !writing_; });
}

void BackgroundWriter::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !pending_.isEmpty(); });
        if (pending_.isEmpty())
            return; // stopping, and everything is written
        const QString path = pending_.firstKey();
        const Job job = pending_.take(path);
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
