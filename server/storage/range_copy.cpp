#include "server/storage/range_copy.h"

#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace {
constexpr qint64 kBufferBytes = 262144; // 256 KiB through user memory when the kernel cannot copy
// Large enough for the kernel to copy in one go, small enough that a few threads share a run.
constexpr qint64 kPieceBytes = 8388608;
// Writes into one file take its inode lock in turn: on ext4 one thread copies as fast as four,
// which only spin on that lock. Two let one copy while the other starts its writeback.
constexpr int kMaxThreads = 2;

bool kernelCannotCopy(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF;
}
} // namespace

RangeCopier::RangeCopier(int fromFd, int toFd) : fromFd_(fromFd), toFd_(toFd) {}

bool RangeCopier::copy(qint64 from, qint64 to, qint64 length)
{
    while (length > 0) {
        const qint64 n = kernel_ ? kernelCopy(from, to, length) : bufferCopy(from, to, length);
        if (n <= 0)
            return false; // 0: the source ended early
        from += n;
        to += n;
        length -= n;
    }
    return true;
}

// The bytes the kernel copied, or what the buffer copied once the kernel refused.
qint64 RangeCopier::kernelCopy(qint64 from, qint64 to, qint64 length)
{
    for (;;) {
        loff_t in = from;
        loff_t out = to;
        const ssize_t n = ::copy_file_range(fromFd_, &in, toFd_, &out, size_t(length), 0);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (!kernelCannotCopy(errno))
            return -1;
        kernel_ = false;
        return bufferCopy(from, to, length);
    }
}

qint64 RangeCopier::bufferCopy(qint64 from, qint64 to, qint64 length)
{
    if (buffer_.empty())
        buffer_.resize(size_t(kBufferBytes));
    const qint64 want = qMin(length, kBufferBytes);
    const qint64 got = readAllAt(fromFd_, buffer_.data(), want, from);
    if (got <= 0 || !writeAllAt(toFd_, buffer_.data(), got, to))
        return -1;
    return got;
}

CopyCrew::CopyCrew(int fromFd, int toFd) : fromFd_(fromFd), toFd_(toFd)
{
    const int count = qBound(1, QThread::idealThreadCount(), kMaxThreads);
    for (int i = 0; i < count; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break; // fewer threads copy the same
        }
    }
}

CopyCrew::~CopyCrew() { finish(); }

void CopyCrew::add(qint64 operation, qint64 from, qint64 to, qint64 length)
{
    if (threads_.empty()) {
        // Not even one thread could start: the caller's thread copies.
        if (!failed() && !RangeCopier(fromFd_, toFd_).copy(from, to, length))
            noteFailure(operation);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (qint64 done = 0; done < length; done += kPieceBytes)
            pieces_.push_back({operation, from + done, to + done, qMin(kPieceBytes, length - done)});
    }
    wake_.notify_all();
}

qint64 CopyCrew::finish()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
    return failedOperation_.load();
}

void CopyCrew::work()
{
    RangeCopier copier(fromFd_, toFd_);
    for (;;) {
        Piece piece{};
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !pieces_.empty(); });
            if (pieces_.empty())
                return;
            piece = pieces_.front();
            pieces_.pop_front();
        }
        // After a failure the result is thrown away: only an earlier operation's failure still
        // counts.
        const qint64 failedSoFar = failedOperation_.load();
        if (failedSoFar >= 0 && piece.operation >= failedSoFar)
            continue;
        if (!copier.copy(piece.from, piece.to, piece.length)) {
            noteFailure(piece.operation);
            continue;
        }
        ::sync_file_range(toFd_, piece.to, piece.length, SYNC_FILE_RANGE_WRITE);
    }
}

void CopyCrew::noteFailure(qint64 operation)
{
    qint64 seen = failedOperation_.load();
    while ((seen < 0 || operation < seen) && !failedOperation_.compare_exchange_weak(seen, operation)) {
    }
}
