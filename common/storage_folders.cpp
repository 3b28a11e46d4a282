/*
 * Makes a folder path one name at a time, each made and opened through the descriptor of the
 * folder above it rather than by its full path. makeStorageFolders picks the start: the marked
 * storage root for paths below it, else the top or the current folder. makeFoldersBelow owns that
 * descriptor and closes it on success and failure alike.
 */
#include "common/storage_folders.h"

#include "common/paths.h"
#include "common/storage_mark.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Opens (making it when missing) the folder `name` in the folder open as `parentFd`.
int openOrMakeFolder(int parentFd, const QByteArray& name)
{
    const bool made = ::mkdirat(parentFd, name.constData(), 0777) == 0;
    if (!made && errno != EEXIST)
        return -1;
    const int folderFd = ::openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return -1; // ENOTDIR when a file holds the name
    // Only a new folder is flushed: first itself, then its entry in the parent.
    if (made && (::fsync(folderFd) != 0 || ::fsync(parentFd) != 0)) {
        const int cause = errno;
        ::close(folderFd);
        errno = cause;
        return -1;
    }
    return folderFd;
}

// Makes `relative` below the folder open as `baseFd`, which it closes.
bool makeFoldersBelow(int baseFd, const QString& relative)
{
    int folderFd = baseFd;
    for (const QString& name : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const int nextFd = openOrMakeFolder(folderFd, QFile::encodeName(name));
        // Kept because close may change errno, which the caller reads.
        const int cause = errno;
        ::close(folderFd);
        if (nextFd < 0) {
            errno = cause;
            return false;
        }
        folderFd = nextFd;
    }
    ::close(folderFd);
    return true;
}
} // namespace

bool makeStorageFolders(const QString& path)
{
    const QString folder = QDir::cleanPath(path);
    const QString root = QDir::cleanPath(storageRoot());
    if (folder == root || folder.startsWith(root + QLatin1Char('/'))) {
        const int rootFd = openMarkedStorageRoot();
        // With root /srv/st, /srv/st/homes/ann leaves /homes/ann, split into homes and ann; the
        // root itself leaves nothing to make.
        return rootFd >= 0 && makeFoldersBelow(rootFd, folder.mid(root.size()));
    }
    const int baseFd = ::open(folder.startsWith(QLatin1Char('/')) ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return baseFd >= 0 && makeFoldersBelow(baseFd, folder);
}
