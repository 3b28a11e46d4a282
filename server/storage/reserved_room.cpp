/*
 * The room is the file at path_ itself: keep allocates its blocks, release unlinks it to free
 * them, and takeBack tries keep with smaller and smaller sizes. Nothing is remembered in memory,
 * so each call asks the disk anew.
 */
#include "server/storage/reserved_room.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

bool ReservedRoom::keep(qint64 bytes) const
{
    const QByteArray path = QFile::encodeName(path_);
    struct stat info;
    // st_blocks counts 512-byte units, so a sparse file of full length does not pass.
    if (::stat(path.constData(), &info) == 0 && qint64(info.st_blocks) * 512 >= bytes)
        return true;
    const bool existed = ::stat(path.constData(), &info) == 0;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool held = ::posix_fallocate(fd, 0, off_t(bytes)) == 0;
    // Cutting back to the old length frees blocks a partial try added past it.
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

bool ReservedRoom::takeBack(qint64 bytes) const
{
    if (keep(bytes))
        return true;
    struct statvfs disk;
    if (::statvfs(QFile::encodeName(QFileInfo(path_).absolutePath()).constData(), &disk) != 0)
        return false;
    constexpr qint64 kBlock = 4096;
    const qint64 free = qint64(disk.f_bavail) * qint64(disk.f_frsize);
    // Whole blocks, halved after each failure: with 10000 bytes free it tries 8192, then 4096,
    // then stops.
    for (qint64 size = std::min(bytes, free) / kBlock * kBlock; size >= kBlock; size = size / 2 / kBlock * kBlock) {
        if (keep(size))
            return true;
    }
    return false;
}
