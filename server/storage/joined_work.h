#pragma once
#include <QHash>
#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <functional>
#include <memory>

// Work asked for under the same key by several callers at once is done once: the first caller
// does it and the others, arriving while it runs, wait for its result rather than do it again
// (the same picture asked by several members decodes once). A caller arriving after it ended
// does the work anew. Thread-safe; `Result` is copied to every caller.
template <typename Result>
class JoinedWork {
public:
    Result run(const QString& key, const std::function<Result()>& work)
    {
        std::shared_ptr<Running> running;
        bool first = false;
        {
            QMutexLocker lock(&mutex_);
            std::shared_ptr<Running>& slot = running_[key];
            if (!slot) {
                slot = std::make_shared<Running>();
                first = true;
            }
            running = slot;
        }
        if (!first) {
            QMutexLocker lock(&mutex_);
            ++joined_;
            while (!running->done)
                running->ended.wait(&mutex_);
            --joined_;
            return running->result;
        }
        // Whatever happens in the work, the waiting callers are let go.
        struct Finish {
            JoinedWork* owner;
            const QString& key;
            Running& running;
            ~Finish()
            {
                QMutexLocker lock(&owner->mutex_);
                running.done = true;
                owner->running_.remove(key);
                running.ended.wakeAll();
            }
        };
        Result result;
        {
            const Finish finish{this, key, *running};
            result = work();
            QMutexLocker lock(&mutex_);
            running->result = result;
        }
        return result;
    }

    // Callers waiting now for work another caller does.
    int joined()
    {
        QMutexLocker lock(&mutex_);
        return joined_;
    }

private:
    struct Running {
        QWaitCondition ended;
        bool done = false;
        Result result{};
    };
    QMutex mutex_;
    QHash<QString, std::shared_ptr<Running>> running_;
    int joined_ = 0;
};
