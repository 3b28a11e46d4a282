/*
 * Joins four stat fields into one text; the path and descriptor lookups share one formatter, so
 * both give equal text for the same untouched file.
 */
#include "server/storage/file_version.h"

#include <QFile>

#include <sys/stat.h>

namespace {
QString hex(quint64 value) { return QString::number(value, 16); }

quint64 nanoseconds(const struct timespec& time) { return quint64(time.tv_sec) * 1000000000ULL + quint64(time.tv_nsec); }
} // namespace

QString fileVersionText(const struct stat& info)
{
    return fileVersionText(info.st_ino, quint64(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim));
}

QString fileVersionText(quint64 inode, quint64 size, quint64 modifiedNs, quint64 changedNs)
{
    // The numbers are unpadded, so the dashes keep them apart: without them, 1 then 12 and 11 then
    // 2 would both read 112.
    return hex(inode) + QLatin1Char('-') + hex(size) + QLatin1Char('-') + hex(modifiedNs) + QLatin1Char('-') + hex(changedNs);
}

QString fileVersionOf(const QString& absPath)
{
    struct stat info {};
    // stat follows links, so a link to a regular file gets its target's version.
    if (::stat(QFile::encodeName(absPath).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return QString();
    return fileVersionText(info);
}

QString fileVersionOfOpen(int fd)
{
    struct stat info {};
    // Describes the file that was opened, even if its path has since been renamed over.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return QString();
    return fileVersionText(info);
}
