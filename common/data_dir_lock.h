#pragma once
#include <QString>

// One core per data directory. The core holds an exclusive lock on `<data>/core.lock` for its
// whole life; the kernel drops it when the process ends, however it ends, so a killed core
// never leaves a stale claim behind. The file holds the holder's process id as text.

// Who holds a data directory: its process id (0 when the file names none) and the address of
// its API from its runtime.json (empty while it is still starting).
struct DataDirHolder {
    qint64 pid = 0;
    QString address;
};

class DataDirLock {
public:
    DataDirLock() = default;
    ~DataDirLock() { release(); }
    DataDirLock(const DataDirLock&) = delete;
    DataDirLock& operator=(const DataDirLock&) = delete;

    enum class Result { Taken, HeldByAnother, Unavailable };

    // Takes the lock of `dataDir`, which must exist. Taken: the lock file now names this
    // process. HeldByAnother: another process holds the directory, `holder` names it, and
    // nothing was written. Unavailable: the lock file cannot be opened or locked at all.
    Result acquire(const QString& dataDir, DataDirHolder* holder = nullptr);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

QString dataDirLockPath(const QString& dataDir);

// Without taking it: true when a process holds the lock of `dataDir`, `holder` naming it.
bool dataDirHeld(const QString& dataDir, DataDirHolder* holder = nullptr);

// "process 4242, https://127.0.0.1:7000": who holds a data directory, for the lines that name it.
QString dataDirHolderText(const DataDirHolder& holder);

// The one line that says a core already runs on `dataDir`.
QString coreAlreadyRunsText(const QString& dataDir, const DataDirHolder& holder);
