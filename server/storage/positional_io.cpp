/*
 * Both loops pass explicit offsets, so the descriptor's own file position is neither used nor
 * moved.
 */
#include "server/storage/positional_io.h"

#include <cerrno>
#include <unistd.h>

qint64 readAllAt(int fd, char* data, qint64 size, qint64 offset)
{
    qint64 filled = 0;
    while (filled < size) {
        const ssize_t n = ::pread(fd, data + filled, size_t(size - filled), off_t(offset + filled));
        if (n < 0 && errno == EINTR)
            continue;
        // The count of bytes already read is lost here, though they are in the buffer.
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        filled += n;
    }
    return filled;
}

bool writeAllAt(int fd, const char* data, qint64 size, qint64 offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size_t(size), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // No progress counts as failure too, or the loop could spin forever.
        if (n <= 0)
            return false;
        data += n;
        size -= n;
        offset += n;
    }
    return true;
}
