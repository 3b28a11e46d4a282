/*
 * Trims a folder's plain files down to a byte limit, oldest first, in bounded steps. A run moves
 * through open, read and remove phases, and each call to its step does one slice of whichever
 * phase it is in. The blocking entry point loops over the steps on the caller's thread. The
 * background one queues a pool task per step, which queues its successor until the step reports
 * nothing left. Atomic flags carry the stop request to the pool and the finished state back.
 */
#include "common/cache_prune.h"

#include <QFile>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Entries read or removed by one step: some milliseconds of work on a slow disk.
constexpr int kStepEntries = 256;

int stepPauseMs()
{
    // Read from the environment once, at first use; unset or negative means no pause.
    static const int pause = qMax(0, qEnvironmentVariableIntValue("KOVA_CACHE_PRUNE_STEP_MS"));
    return pause;
}
} // namespace

// One prune of one folder: first its entries are read, then the oldest removed until the rest fits.
struct BackgroundCachePrune::Run {
    Run(const QString& path, qint64 limit) : folder(path), limitBytes(limit) {}
    ~Run()
    {
        // Still open only when a run is dropped in the middle of reading.
        if (dir)
            ::closedir(dir);
    }

    // One step; false once nothing is left to do.
    bool step()
    {
        // Checked only on entry, so a step already running finishes its slice after a stop.
        if (stopped.load())
            return false;
        if (!opened)
            return open();
        // Once opened, a non-null `dir` means still reading; listed() sets it to null, which
        // switches the run to removing.
        return dir ? readSome() : removeSome();
    }

    const QString folder;
    const qint64 limitBytes;
    std::atomic<bool> stopped{false};
    std::atomic<bool> finished{false};

private:
    struct Entry {
        QByteArray name;
        qint64 size;
        timespec modified;
    };

    bool open()
    {
        opened = true;
        if (folder.isEmpty() || limitBytes <= 0)
            return false;
        const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        dir = ::fdopendir(fd);
        // fdopendir takes over the descriptor only when it succeeds; on failure it is still ours
        // to close.
        if (!dir) {
            ::close(fd);
            return false;
        }
        return true;
    }

    // Plain files that are not hidden, as the cache writes them; links, folders and the rest stay.
    bool readSome()
    {
        for (int i = 0; i < kStepEntries; ++i) {
            const dirent* entry = ::readdir(dir);
            if (!entry)
                return listed();
            if (entry->d_name[0] == '.')
                continue;
            struct stat info {};
            // The link itself is examined, so it never passes as a regular file; a file that
            // vanished since the listing is skipped too.
            if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
                continue;
            entries.push_back(Entry{QByteArray(entry->d_name), qint64(info.st_size), info.st_mtim});
            total += info.st_size;
        }
        return true;
    }

    bool listed()
    {
        ::closedir(dir);
        dir = nullptr;
        if (total <= limitBytes)
            return false;
        // Oldest first.
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            if (a.modified.tv_sec != b.modified.tv_sec)
                return a.modified.tv_sec < b.modified.tv_sec;
            if (a.modified.tv_nsec != b.modified.tv_nsec)
                return a.modified.tv_nsec < b.modified.tv_nsec;
            // The name settles equal times, so the order of removal is the same on each run.
            return a.name < b.name;
        });
        return true;
    }

    bool removeSome()
    {
        const QByteArray prefix = QFile::encodeName(folder) + '/';
        for (int i = 0; i < kStepEntries; ++i) {
            // With a limit of 100 and files of 40, 50 and 60 from oldest to newest, the total goes
            // 150, 110, 60: the first two go and the third stays.
            if (next >= entries.size() || total <= limitBytes)
                return false;
            const Entry& entry = entries[next++];
            ::unlink((prefix + entry.name).constData());
            total -= entry.size;
        }
        return next < entries.size() && total > limitBytes;
    }

    bool opened = false;
    DIR* dir = nullptr;
    std::vector<Entry> entries;
    size_t next = 0;
    qint64 total = 0;
};

void pruneDirToSize(const QString& folder, qint64 limitBytes)
{
    BackgroundCachePrune::Run run(folder, limitBytes);
    while (run.step()) {
    }
}

namespace {
// Each task holds its own reference to the run, so the run outlives its removal from `runs_` until
// the last step returns.
void queueStep(std::shared_ptr<BackgroundCachePrune::Run> run, bool first)
{
    QThreadPool::globalInstance()->start([run, first] {
        if (!first && stepPauseMs() > 0 && !run->stopped.load())
            QThread::msleep(ulong(stepPauseMs()));
        if (run->step())
            queueStep(run, false);
        else
            run->finished.store(true);
    });
}
} // namespace

void BackgroundCachePrune::start(const QString& folder, qint64 limitBytes)
{
    runs_.erase(std::remove_if(runs_.begin(), runs_.end(), [](const std::shared_ptr<Run>& run) { return run->finished.load(); }),
                runs_.end());
    // The folder text is compared as given, and a run under way keeps its old limit.
    if (std::any_of(runs_.begin(), runs_.end(), [&](const std::shared_ptr<Run>& run) { return run->folder == folder; }))
        return;
    runs_.push_back(std::make_shared<Run>(folder, limitBytes));
    queueStep(runs_.back(), true);
}

void BackgroundCachePrune::stop()
{
    for (const std::shared_ptr<Run>& run : runs_)
        run->stopped.store(true);
    runs_.clear();
}
