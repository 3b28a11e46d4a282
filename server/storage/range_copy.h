#pragma once
#include "server/storage/positional_io.h"

#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// Copies byte ranges from one open file into another at given offsets: by the kernel where it
// can (copy_file_range, no trip through user memory), else through a buffer of its own. Once
// the kernel refuses, the buffer is used for good. One copier per thread.
class RangeCopier {
public:
    RangeCopier(int fromFd, int toFd);
    // False when the source ends early or a read or write fails.
    bool copy(qint64 from, qint64 to, qint64 length);

private:
    qint64 kernelCopy(qint64 from, qint64 to, qint64 length);
    qint64 bufferCopy(qint64 from, qint64 to, qint64 length);

    int fromFd_;
    int toFd_;
    bool kernel_ = true;
    std::vector<char> buffer_;
};

// A few threads that copy ranges between two files at once, each range cut into pieces that
// are sent towards the disk as soon as they are written. Ranges carry the number of the
// operation they belong to; `finish` reports the smallest one whose copy failed.
class CopyCrew {
public:
    CopyCrew(int fromFd, int toFd);
    ~CopyCrew();
    CopyCrew(const CopyCrew&) = delete;
    CopyCrew& operator=(const CopyCrew&) = delete;

    void add(qint64 operation, qint64 from, qint64 to, qint64 length);
    // True once some copy failed: what follows need not be done.
    bool failed() const { return failedOperation_.load() >= 0; }
    // Waits for every range and lets the threads go; the failed operation or -1.
    qint64 finish();

private:
    struct Piece {
        qint64 operation;
        qint64 from;
        qint64 to;
        qint64 length;
    };
    void work();
    void noteFailure(qint64 operation);

    const int fromFd_;
    const int toFd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Piece> pieces_;
    bool closing_ = false;
    std::atomic<qint64> failedOperation_{-1};
    std::vector<std::thread> threads_;
};
