#pragma once
#include "common/atomic_file.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Writes files on a thread of its own, one write at a time, each through writeFileAtomic.
// A file asked for again before its turn is written once, with the latest content: the
// caller hands over a copy of its state and the bytes are made on the writer's thread.
// A file posted with a spacing is written at once after a quiet time, but never sooner than
// the spacing after its last write: a burst of changes costs one write per spacing, however
// many there are. waitForIdle and destruction do not wait out a spacing; destruction waits
// for the last write.
class BackgroundWriter {
public:
    using Producer = std::function<QByteArray()>;
    using Clock = std::chrono::steady_clock;

    BackgroundWriter() = default;
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    void post(const QString& path, Producer producer, FileAccess access,
              std::chrono::milliseconds spacing = std::chrono::milliseconds(0));
    // Returns once everything posted before the call is on disk (or has failed).
    void waitForIdle();

private:
    struct Job {
        Producer producer;
        FileAccess access = FileAccess::Shared;
        Clock::time_point notBefore;
        std::chrono::milliseconds spacing{0};
    };
    void run();
    // The path of a job that may be written now; empty when none may yet.
    QString readyJob(Clock::time_point now, Clock::time_point* nextDue) const;

    std::mutex mutex_;
    std::condition_variable changed_;
    QMap<QString, Job> pending_;
    QMap<QString, Clock::time_point> nextAllowed_; // by the spacing of the last write
    int hurrying_ = 0; // callers waiting for everything to be written
    bool writing_ = false;
    bool stopping_ = false;
    std::thread thread_;
};
