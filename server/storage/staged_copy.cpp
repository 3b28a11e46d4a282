#include "server/storage/staged_copy.h"

#include "common/atomic_file.h"
#include "common/crash_point.h"
#include "common/logger.h"
#include "common/storage_folders.h"
#include "server/storage/crash_leftovers.h"
#include "server/storage/file_tree.h"
#include "server/storage/resolved_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
CopiedEntry copiedEntryOf(const struct stat& info)
{
    CopiedEntry entry;
    entry.device = info.st_dev;
    entry.inode = info.st_ino;
    entry.type = info.st_mode & S_IFMT;
    entry.size = info.st_size;
    entry.modified = info.st_mtim;
    entry.changed = info.st_ctim;
    return entry;
}

bool copyLink(const QString& source, const QString& destination, CopiedEntry* read)
{
    struct stat info {};
    if (read && ::lstat(QFile::encodeName(source).constData(), &info) != 0)
        return false;
    if (read)
        *read = copiedEntryOf(info);
    QByteArray target(4096, '\0');
    const ssize_t length = ::readlink(QFile::encodeName(source).constData(), target.data(), size_t(target.size()));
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

bool copyBytes(int in, int out)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(out, buffer + written, size_t(n - written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                if (w == 0)
                    errno = ENOSPC;
                return false;
            }
            written += w;
        }
    }
}

// Gives the copy the source's access and modification times, to the nanosecond.
bool copyTimes(int fd, const struct stat& source)
{
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    return ::futimens(fd, times) == 0;
}

bool copyFile(const QString& source, const QString& destination, const CopyOptions& options, CopiedEntry* read)
{
    const QByteArray to = QFile::encodeName(destination);
    // Never blocks on a pipe; what is no regular file is refused below.
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    struct stat info {};
    int failure = 0;
    if (in < 0 || ::fstat(in, &info) != 0)
        failure = errno;
    else if (!S_ISREG(info.st_mode))
        failure = ENOTSUP;
    if (failure != 0) {
        if (in >= 0)
            ::close(in);
        errno = failure;
        return false;
    }
    // As it was before its bytes were read: a write meanwhile changes its times.
    if (read)
        *read = copiedEntryOf(info);
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
    // The umask must not narrow what the file had. The bytes are on disk before the copy is
    // answered as made.
    bool ok = out >= 0 && ::fchmod(out, info.st_mode & 07777) == 0 && copyBytes(in, out)
              && (!options.keepTimes || copyTimes(out, info)) && ::fsync(out) == 0;
    int cause = errno;
    if (out >= 0 && ::close(out) != 0 && ok) {
        ok = false;
        cause = errno;
    }
    ::close(in);
    if (!ok && out >= 0)
        ::unlink(to.constData());
    errno = cause;
    return ok;
}
} // namespace

ItemIdentity itemIdentity(const QString& path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return ItemIdentity();
    return ItemIdentity{true, info.st_dev, info.st_ino};
}

namespace {
bool copyEntryNoting(const QString& source, const QString& destination, const CopyOptions& options, CopiedEntry* read)
{
    if (isLink(source))
        return copyLink(source, destination, read);
    return copyFile(source, destination, options, read);
}
} // namespace

bool copyEntry(const QString& source, const QString& destination, const CopyOptions& options)
{
    return copyEntryNoting(source, destination, options, nullptr);
}

// Below the storage root only on the disk its mark is on: a copy that outlives its disk makes
// nothing on the folder beneath.
bool makeFolders(const QString& path) { return makeStorageFolders(path); }

namespace {
// The names in a folder; false with errno when it cannot be read to its end (a folder moved or
// deleted meanwhile must not pass for an empty one).
bool entryNames(const QString& folder, QStringList* names)
{
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return false;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
            names->append(QFile::decodeName(name));
    }
    const int cause = errno;
    ::closedir(dir);
    errno = cause;
    return cause == 0;
}
} // namespace

namespace {
bool isFolder(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder's times, set once its entries (whose creation changed them) are in.
bool copyFolderTimes(const QString& source, const QString& destination)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(source).constData(), &info) != 0)
        return false;
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    return ::utimensat(AT_FDCWD, QFile::encodeName(destination).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}
} // namespace

namespace {
QByteArray childKey(const QByteArray& key, const QString& name)
{
    return key.isEmpty() ? QFile::encodeName(name) : key + '/' + QFile::encodeName(name);
}

bool copyTree(const QString& source, const QString& destination, const CopyOptions& options, CopiedTree* read,
              const QByteArray& key)
{
    struct stat info {};
    if (read && ::lstat(QFile::encodeName(source).constData(), &info) != 0)
        return false;
    QStringList names;
    if (!entryNames(source, &names) || !makeFolders(destination))
        return false;
    pausePointForTests("staged-copy-listed");
    if (read) {
        CopiedEntry folder = copiedEntryOf(info);
        for (const QString& name : names)
            folder.names.append(QFile::encodeName(name));
        std::sort(folder.names.begin(), folder.names.end());
        read->entries.insert(key, folder);
    }
    for (const QString& name : names) {
        if (!options.includeTemporaries && isCrashLeftoverName(name))
            continue;
        const QString from = source + QLatin1Char('/') + name;
        const QString to = destination + QLatin1Char('/') + name;
        CopiedEntry entry;
        const bool ok = isFolder(from) ? copyTree(from, to, options, read, childKey(key, name))
                                       : copyEntryNoting(from, to, options, read ? &entry : nullptr);
        if (!ok) {
            // Gone since its folder was read: the source changed under the copy, no fault of it.
            if (read && !entryExists(from))
                errno = EBUSY;
            return false;
        }
        if (read && entry.type != 0)
            read->entries.insert(childKey(key, name), entry);
        crashPointForTests("staged-copy-entry");
    }
    if (options.keepTimes && !copyFolderTimes(source, destination))
        return false;
    return syncFolder(destination); // the entries copied into it
}
} // namespace

bool copyDirectoryTree(const QString& source, const QString& destination, const CopyOptions& options, CopiedTree* read)
{
    return copyTree(source, destination, options, read, QByteArray());
}

bool copyBesideDestination(const QString& source, const QString& destination, const CopyOptions& options,
                           QString* staged, CopiedTree* read)
{
    const ItemIdentity before = itemIdentity(source);
    *staged = uploadTemporaryBeside(destination);
    noteTemporary(*staged);
    if (read)
        read->entries.clear();
    CopiedEntry top;
    bool copied = before.exists
                  && (isFolder(source) ? copyDirectoryTree(source, *staged, options, read)
                                       : copyEntryNoting(source, *staged, options, read ? &top : nullptr));
    if (copied && read && top.type != 0)
        read->entries.insert(QByteArray(), top);
    int cause = before.exists ? errno : ENOENT;
    pausePointForTests("staged-copy-made");
    // Moved or deleted while it was read: the copy may hold part of it, or nothing.
    if (copied && itemIdentity(source) != before) {
        copied = false;
        cause = ENOENT;
    }
    if (copied)
        return true;
    dropStagedCopy(*staged);
    staged->clear();
    errno = cause;
    return false;
}

namespace {
bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The entry is still the one the copy read: the same item of the same kind, and a file or link
// not written since. A hidden source's own change time moved with the rename that hid it.
bool sameAsRead(const struct stat& now, const CopiedEntry& read, bool withChangeTime)
{
    if (now.st_dev != read.device || now.st_ino != read.inode || (now.st_mode & S_IFMT) != read.type)
        return false;
    if (S_ISDIR(now.st_mode))
        return true; // its names tell
    return now.st_size == read.size && sameTime(now.st_mtim, read.modified)
        && (!withChangeTime || sameTime(now.st_ctim, read.changed));
}

// The names in the folder open as `folderFd`, sorted; false when it cannot be read to its end.
bool namesAt(int folderFd, QVector<QByteArray>* names)
{
    const int copy = ::dup(folderFd);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0)
            ::close(copy);
        return false;
    }
    ::rewinddir(dir);
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->append(QByteArray(entry->d_name));
    }
    const int cause = errno;
    ::closedir(dir);
    std::sort(names->begin(), names->end());
    errno = cause;
    return cause == 0;
}

QByteArray innerKey(const QByteArray& key, const QByteArray& name)
{
    return key.isEmpty() ? name : key + '/' + name;
}

// The entry `name` of the folder open as `folderFd`, when it is still as read under `key`.
bool entryAsRead(int folderFd, const QByteArray& name, const QByteArray& key, const CopiedTree& read,
                 struct stat* now)
{
    const auto entry = read.entries.constFind(key);
    return entry != read.entries.constEnd() && ::fstatat(folderFd, name.constData(), now, AT_SYMLINK_NOFOLLOW) == 0
        && sameAsRead(*now, *entry, true);
}

int openFolderAt(int folderFd, const QByteArray& name)
{
    return ::openat(folderFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The folder open as `folderFd`, read as `key`, holds exactly what was read, at every depth.
bool folderAsRead(int folderFd, const QByteArray& key, const CopiedTree& read)
{
    const auto folder = read.entries.constFind(key);
    QVector<QByteArray> names;
    if (folder == read.entries.constEnd() || !namesAt(folderFd, &names) || names != folder->names)
        return false;
    for (const QByteArray& name : names) {
        const QByteArray inner = innerKey(key, name);
        struct stat now {};
        if (!entryAsRead(folderFd, name, inner, read, &now))
            return false;
        if (!S_ISDIR(now.st_mode))
            continue;
        const int fd = openFolderAt(folderFd, name);
        const bool same = fd >= 0 && folderAsRead(fd, inner, read);
        if (fd >= 0)
            ::close(fd);
        if (!same)
            return false;
    }
    return true;
}

// Removes from the folder open as `folderFd`, read as `key`, each entry that is still as read,
// a folder once it is empty; by the descriptor, so a rename above cannot send it elsewhere.
// True when nothing is left in it.
bool removeAsRead(int folderFd, const QByteArray& key, const CopiedTree& read)
{
    QVector<QByteArray> names;
    if (!namesAt(folderFd, &names))
        return false;
    bool emptied = true;
    for (const QByteArray& name : names) {
        const QByteArray inner = innerKey(key, name);
        struct stat now {};
        if (!entryAsRead(folderFd, name, inner, read, &now)) {
            emptied = false; // written, replaced or added since: it stays
            continue;
        }
        if (S_ISDIR(now.st_mode)) {
            const int fd = openFolderAt(folderFd, name);
            const bool inside = fd >= 0 && removeAsRead(fd, inner, read);
            if (fd >= 0)
                ::close(fd);
            // rmdir itself refuses a folder something came into meanwhile.
            if (!inside || ::unlinkat(folderFd, name.constData(), AT_REMOVEDIR) != 0)
                emptied = false;
        } else if (::unlinkat(folderFd, name.constData(), 0) != 0) {
            emptied = false;
        }
    }
    return emptied;
}

// The item at `path` (the source, or the hidden name it took) is the one read as the top.
int openTopAsRead(const QString& path, const CopiedTree& read, bool withChangeTime, struct stat* now)
{
    const auto top = read.entries.constFind(QByteArray());
    const QByteArray encoded = QFile::encodeName(path);
    if (top == read.entries.constEnd() || ::lstat(encoded.constData(), now) != 0 || !sameAsRead(*now, *top, withChangeTime))
        return -1;
    if (!S_ISDIR(now->st_mode))
        return -2; // not a folder, and as read
    const int fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened {};
    if (fd >= 0 && (::fstat(fd, &opened) != 0 || opened.st_ino != now->st_ino || opened.st_dev != now->st_dev)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Removes the item at `path` as the copy read it; true when it is gone whole.
bool removeItemAsRead(const QString& path, const CopiedTree& read, bool withChangeTime)
{
    struct stat now {};
    const int fd = openTopAsRead(path, read, withChangeTime, &now);
    if (fd == -2)
        return ::unlink(QFile::encodeName(path).constData()) == 0;
    if (fd < 0)
        return false;
    const bool emptied = removeAsRead(fd, QByteArray(), read);
    ::close(fd);
    return emptied && ::rmdir(QFile::encodeName(path).constData()) == 0;
}
} // namespace

bool stillAsCopied(const QString& source, const CopiedTree& read)
{
    struct stat now {};
    const int fd = openTopAsRead(source, read, true, &now);
    bool same = fd == -2;
    if (fd >= 0) {
        same = folderAsRead(fd, QByteArray(), read);
        ::close(fd);
    }
    if (!same)
        errno = EBUSY;
    return same;
}

bool removeMovedSource(const QString& source, const CopiedTree& read)
{
    pausePointForTests("moved-copy-placed");
    const QString hidden = uploadTemporaryBeside(source);
    noteTemporary(hidden);
    if (renameEntry(source, hidden) != 0) {
        forgetTemporary(hidden);
        return removeItemAsRead(source, read, true);
    }
    crashPointForTests("moved-source-hidden");
    if (removeItemAsRead(hidden, read, false)) {
        forgetTemporary(hidden);
        return true;
    }
    // What stays holds what the copy never saw: it is never left to the start's sweep.
    if (renameEntry(hidden, source) != 0)
        logWarn(QStringLiteral("What %1 kept after its move stays as %2: the name was taken meanwhile").arg(source, hidden));
    forgetTemporary(hidden);
    return false;
}

void StagedCopy::placed()
{
    forgetTemporary(path);
    path.clear();
}

void dropStagedCopy(const QString& staged)
{
    if (staged.isEmpty())
        return;
    removeItem(staged);
    forgetTemporary(staged);
}

namespace {
bool fail(QString* error, const char* code)
{
    const int cause = errno;
    if (error)
        *error = QString::fromLatin1(code);
    errno = cause;
    return false;
}
} // namespace

bool copyIntoPlace(const QString& source, const QString& destination, const CopyOptions& options, QString* error,
                   CopiedTree* read)
{
    if (!entryExists(source))
        return fail(error, "not_found");
    if (entryExists(destination))
        return fail(error, "target_exists");
    if (!makeFolders(QFileInfo(destination).absolutePath()))
        return fail(error, "mkdir_failed");
    StagedCopy staged;
    if (!copyBesideDestination(source, destination, options, &staged.path, read)) {
        const int cause = errno;
        const bool there = itemIdentity(source).exists;
        errno = cause;
        if (cause == EBUSY && there)
            return fail(error, "source_changed");
        return fail(error, cause == ENOENT && !there ? "not_found" : "copy_failed");
    }
    // Written into while it was copied: what came since is in the source only, which stays.
    if (read && !stillAsCopied(source, *read))
        return fail(error, itemIdentity(source).exists ? "source_changed" : "not_found");
    const int failure = renameEntry(staged.path, destination);
    if (failure != 0) {
        errno = failure;
        return fail(error, failure == EEXIST ? "target_exists" : "copy_failed");
    }
    staged.placed();
    return true;
}
