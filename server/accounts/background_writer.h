#pragma once
#include "common/atomic_file.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Writes files on a thread of its own, one write at a time, each through writeFileAtomic.
// A file asked for again before its turn is written once, with the latest content: the
// caller hands over a copy of its state and the bytes are made on the writer's thread.
// Destruction waits for the last write.
class BackgroundWriter {
public:
    using Producer = std::function<QByteArray()>;

    BackgroundWriter() = default;
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    void post(const QString& path, Producer producer, FileAccess access);
    // Returns once everything posted before the call is on disk (or has failed).
    void waitForIdle();

private:
    struct Job {
        Producer producer;
        FileAccess access = FileAccess::Shared;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    QMap<QString, Job> pending_;
    bool writing_ = false;
    bool stopping_ = false;
    std::thread thread_;
};
