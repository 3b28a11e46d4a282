#pragma once
#include <QMap>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Writes files on a thread of its own, one write at a time. A file asked for again before its
// turn is written once, with the latest content: the caller's save makes the bytes from its own
// copy of the state on the writer's thread.
// A file posted with a spacing is written at once after a quiet time, but never sooner than
// the spacing after its last write: a burst of changes costs one write per spacing, however
// many there are. A write that fails is logged and tried again later (after 1 s, then twice as
// long each time, at most a minute apart) until it succeeds or a newer content takes its place.
// waitForIdle and destruction do not wait out a spacing or a retry; destruction tries each
// pending write once more and waits for it.
class BackgroundWriter {
public:
    // Writes the file; false with the cause in `error` when it could not.
    using Save = std::function<bool(QString* error)>;
    using Clock = std::chrono::steady_clock;

    BackgroundWriter() = default;
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    void post(const QString& path, Save save, std::chrono::milliseconds spacing = std::chrono::milliseconds(0));
    // Posts a write that waits for no spacing and returns once it (or a newer content of the
    // same file) has been tried: true when that try succeeded. A failed one is retried as usual.
    // `error` gets the cause of a failed try.
    bool postAndWait(const QString& path, Save save, QString* error = nullptr);
    // Returns once everything posted before the call is on disk (or has failed once).
    void waitForIdle();

private:
    struct Job {
        Save save;
        Clock::time_point notBefore;
        std::chrono::milliseconds spacing{0};
        std::chrono::milliseconds retryAfter{0}; // 0 until the job has failed
        quint64 generation = 0;
    };
    struct Tried {
        quint64 generation = 0;
        bool saved = false;
        QString error;
    };
    // Queues the job under the lock; its generation.
    quint64 queueLocked(const QString& path, Save save, std::chrono::milliseconds spacing, bool urgent);
    void run();
    // The path of a job that may be written now; empty when none may yet.
    QString readyJob(Clock::time_point now, Clock::time_point* nextDue) const;
    bool hasUnattemptedJob() const;

    std::mutex mutex_;
    std::condition_variable changed_;
    QMap<QString, Job> pending_;
    QMap<QString, Clock::time_point> nextAllowed_; // by the spacing of the last write
    QMap<QString, quint64> posted_;                 // the newest generation posted, by path
    QMap<QString, Tried> tried_;                    // the newest generation tried, by path
    int hurrying_ = 0; // callers waiting for everything to be written
    bool writing_ = false;
    bool stopping_ = false;
    std::thread thread_;
};
