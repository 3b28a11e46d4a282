#include "server/storage/staged_copy.h"

#include "common/atomic_file.h"
#include "common/crash_point.h"
#include "common/storage_folders.h"
#include "server/storage/crash_leftovers.h"
#include "server/storage/file_tree.h"
#include "server/storage/resolved_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
bool copyLink(const QString& source, const QString& destination)
{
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

bool copyFile(const QString& source, const QString& destination, const CopyOptions& options)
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

bool copyEntry(const QString& source, const QString& destination, const CopyOptions& options)
{
    if (isLink(source))
        return copyLink(source, destination);
    return copyFile(source, destination, options);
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

bool copyDirectoryTree(const QString& source, const QString& destination, const CopyOptions& options)
{
    QStringList names;
    if (!entryNames(source, &names) || !makeFolders(destination))
        return false;
    for (const QString& name : names) {
        if (!options.includeTemporaries && isCrashLeftoverName(name))
            continue;
        const QString from = source + QLatin1Char('/') + name;
        const QString to = destination + QLatin1Char('/') + name;
        const bool ok = isFolder(from) ? copyDirectoryTree(from, to, options) : copyEntry(from, to, options);
        if (!ok)
            return false;
        crashPointForTests("staged-copy-entry");
    }
    if (options.keepTimes && !copyFolderTimes(source, destination))
        return false;
    return syncFolder(destination); // the entries copied into it
}

bool copyBesideDestination(const QString& source, const QString& destination, const CopyOptions& options,
                           QString* staged)
{
    const ItemIdentity before = itemIdentity(source);
    *staged = uploadTemporaryBeside(destination);
    noteTemporary(*staged);
    bool copied = before.exists
                  && (isFolder(source) ? copyDirectoryTree(source, *staged, options) : copyEntry(source, *staged, options));
    int cause = before.exists ? errno : ENOENT;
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

bool removeMovedSource(const QString& source)
{
    const QString hidden = uploadTemporaryBeside(source);
    noteTemporary(hidden);
    if (renameEntry(source, hidden) != 0) {
        forgetTemporary(hidden);
        return removeItem(source);
    }
    crashPointForTests("moved-source-hidden");
    if (removeItem(hidden)) {
        forgetTemporary(hidden);
        return true;
    }
    if (renameEntry(hidden, source) == 0)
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

bool copyIntoPlace(const QString& source, const QString& destination, const CopyOptions& options, QString* error)
{
    if (!entryExists(source))
        return fail(error, "not_found");
    if (entryExists(destination))
        return fail(error, "target_exists");
    if (!makeFolders(QFileInfo(destination).absolutePath()))
        return fail(error, "mkdir_failed");
    StagedCopy staged;
    if (!copyBesideDestination(source, destination, options, &staged.path))
        return fail(error, errno == ENOENT && itemIdentity(source).exists == false ? "not_found" : "copy_failed");
    const int failure = renameEntry(staged.path, destination);
    if (failure != 0) {
        errno = failure;
        return fail(error, failure == EEXIST ? "target_exists" : "copy_failed");
    }
    staged.placed();
    return true;
}
