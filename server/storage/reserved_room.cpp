#include "server/storage/reserved_room.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool ReservedRoom::keep(qint64 bytes) const
{
    const QByteArray path = QFile::encodeName(path_);
    struct stat info;
    if (::stat(path.constData(), &info) == 0 && qint64(info.st_blocks) * 512 >= bytes)
        return true;
    const bool existed = ::stat(path.constData(), &info) == 0;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool held = ::posix_fallocate(fd, 0, off_t(bytes)) == 0;
    if (!held && existed && ::ftruncate(fd, info.st_size) != 0) {
        // The room as it was, or none.
        ::unlink(path.constData());
    }
    ::close(fd);
    if (!held && !existed)
        ::unlink(path.constData());
    return held;
}

bool ReservedRoom::release() const
{
    struct stat info;
    const QByteArray path = QFile::encodeName(path_);
    return ::stat(path.constData(), &info) == 0 && info.st_blocks > 0 && ::unlink(path.constData()) == 0;
}
