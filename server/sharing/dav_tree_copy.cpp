/*
 * Copies files, links and folder trees by path. copyDirectoryTree() makes the destination folder,
 * calls itself for real folders and hands the rest to copyDavEntry(), which recreates a link and
 * copies a file's content.
 */
#include "server/sharing/dav_tree_copy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {
bool copyLink(const QString& source, const QString& destination)
{
    QByteArray target(4096, '\0');
    const ssize_t length = ::readlink(QFile::encodeName(source).constData(), target.data(), size_t(target.size()));
    // readlink() cuts a long target silently, so a result that fills the buffer counts as failure:
    // 4095 bytes pass, 4096 do not.
    if (length < 0 || length >= target.size())
        return false;
    target.truncate(int(length));
    return ::symlink(target.constData(), QFile::encodeName(destination).constData()) == 0;
}

bool isLink(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}
} // namespace

bool copyDavEntry(const QString& source, const QString& destination)
{
    if (isLink(source))
        return copyLink(source, destination);
    return QFile::copy(source, destination);
}

bool copyDirectoryTree(const QString& source, const QString& destination, bool includeHidden)
{
    if (!QDir().mkpath(destination))
        return false;
    // Without System, links that lead nowhere would be missing from the list.
    const QStringList names = QDir(source).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (!includeHidden && name.startsWith(QLatin1Char('.')))
            continue;
        const QString from = source + QLatin1Char('/') + name;
        const QString to = destination + QLatin1Char('/') + name;
        // isDir() follows links, so isLink() is asked first; a link to a parent folder would
        // otherwise recurse without end.
        const bool ok = !isLink(from) && QFileInfo(from).isDir() ? copyDirectoryTree(from, to, includeHidden)
                                                                 : copyDavEntry(from, to);
        if (!ok)
            return false;
    }
    return true;
}
