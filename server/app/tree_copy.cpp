#include "server/app/tree_copy.h"

#include "common/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr size_t kKernelChunk = size_t(1) << 30; // per copy_file_range/sendfile call
constexpr size_t kBufferSize = size_t(1) << 20;  // the read-and-write fallback

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and says whether the last writes reached the file system.
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

QString shown(const QByteArray& path) { return QFileInfo(QFile::decodeName(path)).absoluteFilePath(); }

// The entry went away between the listing and its copy (a member deleted or moved it).
bool vanished(int error) { return error == ENOENT || error == ENOTDIR; }

// How copying one entry ended.
enum class Copied { Done, Vanished, Failed };

// Failed with errno's cause. A new root whose disk has no room is told by its code, which the
// page gives in its own language; anything else by the sentence naming the path.
bool fail(QString* error, const char* format, const QByteArray& path)
{
    if (error)
        *error = isNoRoomError(errno) ? QStringLiteral("new_root_full") : QString::fromUtf8(format).arg(shown(path));
    return false;
}

// Mode, times and (when we may) owner of the source on an open copy.
void keepAttributes(int fd, const struct stat& source)
{
    if (::geteuid() == 0 && ::fchown(fd, source.st_uid, source.st_gid) != 0) {
        // Ownership is a courtesy; the data are what counts.
    }
    ::fchmod(fd, source.st_mode & 07777);
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    ::futimens(fd, times);
}

// The kernel copies (copy_file_range, else sendfile). False on any failure; the caller then
// tries the plain route, which names what went wrong.
bool kernelCopy(const QByteArray& source, const QByteArray& destination, const struct stat& info)
{
    Fd in(::open(source.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in.valid())
        return false;
    Fd out(::open(destination.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out.valid())
        return false;
    bool rangeCopy = true;
    qint64 copied = 0;
    for (;;) {
        ssize_t n;
        if (rangeCopy) {
            n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, kKernelChunk, 0);
            if (n < 0 && copied == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                rangeCopy = false;
                continue;
            }
        } else {
            n = ::sendfile(out.get(), in.get(), nullptr, kKernelChunk);
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        copied += n;
    }
    keepAttributes(out.get(), info);
    return out.close();
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Reads the source and writes every byte it read; a destination that takes fewer bytes
// (a full disk) fails the copy rather than leave a shortened file behind as a success.
Copied plainCopy(const QByteArray& source, const QByteArray& destination, const struct stat& info, QString* error)
{
    Fd in(::open(source.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in.valid() && vanished(errno)) {
        ::unlink(destination.constData()); // the kernel's try may have made it; nothing else was there
        return Copied::Vanished;
    }
    if (!in.valid()) {
        fail(error, "读取失败: %1", source);
        return Copied::Failed;
    }
    Fd out(::open(destination.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out.valid()) {
        fail(error, "写入失败: %1", destination);
        return Copied::Failed;
    }
    std::vector<char> buffer(kBufferSize);
    bool written = true;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.close();
            ::unlink(destination.constData());
            fail(error, "读取失败: %1", source);
            return Copied::Failed;
        }
        if (n == 0)
            break;
        if (!writeAll(out.get(), buffer.data(), size_t(n))) {
            written = false;
            break;
        }
    }
    if (written)
        keepAttributes(out.get(), info);
    if (!out.close() || !written) {
        const int cause = errno;
        ::unlink(destination.constData());
        errno = cause;
        fail(error, "写入失败: %1", destination);
        return Copied::Failed;
    }
    return Copied::Done;
}

// Clears the way for a file or link at `destination`; a folder there is never removed.
bool clearDestination(const QByteArray& destination, QString* error)
{
    struct stat existing;
    if (::lstat(destination.constData(), &existing) != 0)
        return true;
    if (S_ISDIR(existing.st_mode) || ::unlink(destination.constData()) != 0)
        return fail(error, "写入失败: %1", destination);
    return true;
}

Copied copyLink(const QByteArray& source, const QByteArray& destination, QString* error)
{
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t n = ::readlink(source.constData(), target.data(), size_t(target.size()));
    if (n < 0 && vanished(errno))
        return Copied::Vanished;
    if (n < 0 || n >= target.size()) {
        fail(error, "读取失败: %1", source);
        return Copied::Failed;
    }
    target.truncate(int(n));
    if (!clearDestination(destination, error))
        return Copied::Failed;
    if (::symlink(target.constData(), destination.constData()) != 0) {
        fail(error, "写入失败: %1", destination);
        return Copied::Failed;
    }
    return Copied::Done;
}

Copied copyFile(const QByteArray& source, const QByteArray& destination, const struct stat& info, QString* error)
{
    if (!clearDestination(destination, error))
        return Copied::Failed;
    if (kernelCopy(source, destination, info))
        return Copied::Done;
    return plainCopy(source, destination, info, error);
}

bool makeFolder(const QByteArray& destination, QString* error, bool* created)
{
    *created = ::mkdir(destination.constData(), 0700) == 0;
    if (*created)
        return true;
    struct stat existing;
    if (errno == EEXIST && ::lstat(destination.constData(), &existing) == 0 && S_ISDIR(existing.st_mode))
        return true;
    return fail(error, "创建子目录失败: %1", destination);
}

void keepFolderAttributes(const QByteArray& destination, const struct stat& source)
{
    if (::geteuid() == 0 && ::lchown(destination.constData(), source.st_uid, source.st_gid) != 0) {
        // As for files: a courtesy.
    }
    ::chmod(destination.constData(), source.st_mode & 07777);
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    ::utimensat(AT_FDCWD, destination.constData(), times, AT_SYMLINK_NOFOLLOW);
}

struct CopyRun {
    const TreeCopyOptions& options;
    qint64* files;
    QString* error;

    void noteMade(const QByteArray& path) const
    {
        if (options.made)
            options.made->append(QFile::decodeName(path));
    }
    Copied copyFolderContents(const QByteArray& source, const QByteArray& target) const;
    Copied copyFolder(const QByteArray& from, const QByteArray& to, const struct stat& info) const;
    bool copyEntry(const QByteArray& from, const QByteArray& to) const;
};

Copied CopyRun::copyFolder(const QByteArray& from, const QByteArray& to, const struct stat& info) const
{
    bool created = false;
    if (!makeFolder(to, error, &created))
        return Copied::Failed;
    if (created)
        noteMade(to);
    const Copied contents = copyFolderContents(from, to);
    if (contents == Copied::Vanished && created) {
        ::rmdir(to.constData());
        if (options.made)
            options.made->removeLast();
    }
    if (contents == Copied::Done)
        keepFolderAttributes(to, info);
    return contents;
}

// An entry that vanished before its turn is simply not copied.
bool CopyRun::copyEntry(const QByteArray& from, const QByteArray& to) const
{
    struct stat info;
    if (::lstat(from.constData(), &info) != 0)
        return vanished(errno) || fail(error, "读取失败: %1", from);
    if (options.leaveOut && options.leaveOut(QFile::decodeName(from)))
        return true;
    Copied copied;
    if (S_ISDIR(info.st_mode))
        return copyFolder(from, to, info) != Copied::Failed;
    if (S_ISLNK(info.st_mode))
        copied = copyLink(from, to, error);
    else if (S_ISREG(info.st_mode))
        copied = copyFile(from, to, info, error);
    else
        return true; // pipes, sockets and devices hold no data of their own; reading a pipe would block
    if (copied == Copied::Done) {
        noteMade(to);
        ++*files;
    }
    return copied != Copied::Failed;
}

Copied CopyRun::copyFolderContents(const QByteArray& source, const QByteArray& target) const
{
    DIR* dir = ::opendir(source.constData());
    if (!dir && vanished(errno))
        return Copied::Vanished;
    if (!dir) {
        fail(error, "读取失败: %1", source);
        return Copied::Failed;
    }
    bool ok = true;
    while (dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (options.cancelled && options.cancelled()) {
            ok = false;
            if (error)
                *error = QStringLiteral("同步存储数据失败");
            break;
        }
        ok = copyEntry(source + '/' + name, target + '/' + name);
        if (!ok)
            break;
    }
    ::closedir(dir);
    return ok ? Copied::Done : Copied::Failed;
}
} // namespace

bool isSameOrInside(const QString& a, const QString& b)
{
    const QString outer = QDir::cleanPath(a);
    const QString inner = QDir::cleanPath(b);
    if (outer.isEmpty() || inner.isEmpty())
        return false;
    if (inner == outer)
        return true;
    return inner.startsWith(outer.endsWith(QLatin1Char('/')) ? outer : outer + QLatin1Char('/'));
}

bool copyTree(const QString& source, const QString& target, qint64* files, QString* error,
              const TreeCopyOptions& options)
{
    qint64 counted = 0;
    qint64* counter = files ? files : &counted;
    if (!QFileInfo(source).isDir())
        return true;
    if (!QDir().mkpath(target)) {
        if (error)
            *error = QStringLiteral("无法创建目标目录: %1").arg(target);
        return false;
    }
    const CopyRun run{options, counter, error};
    return run.copyFolderContents(QFile::encodeName(QDir::cleanPath(source)), QFile::encodeName(QDir::cleanPath(target)))
           != Copied::Failed;
}

void removeMade(const QStringList& made)
{
    for (auto it = made.crbegin(); it != made.crend(); ++it) {
        const QByteArray path = QFile::encodeName(*it);
        struct stat info;
        if (::lstat(path.constData(), &info) != 0)
            continue;
        // A folder that still holds something not of this copy keeps it.
        if (S_ISDIR(info.st_mode))
            ::rmdir(path.constData());
        else
            ::unlink(path.constData());
    }
}
