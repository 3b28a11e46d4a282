#pragma once
// Tiny file systems mounted for one test, to see what happens when a disk fills up mid-write:
// a tmpfs, or ext4 or XFS in a loop-mounted image. Needs root (as the test command runs);
// unmounted when the object goes.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// A small file system mounted on a folder for one test, filled to its last block when asked.
class SmallFileSystem {
public:
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const QString& folder() const { return folder_; }

    // Fills the file system to its last block with one file, "<folder>/.filler"; true once a
    // write found no room left.
    bool fill() const
    {
        const int fd = ::open(QFile::encodeName(fillerPath()).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const QByteArray chunk(65536, 'f');
        ssize_t written = 0;
        while ((written = ::write(fd, chunk.constData(), size_t(chunk.size()))) > 0 || (written < 0 && errno == EINTR)) {
        }
        const bool full = written < 0 && errno == ENOSPC;
        ::close(fd);
        return full;
    }
    // Frees what fill took.
    bool release() const { return QFile::remove(fillerPath()); }
    QString fillerPath() const { return folder_ + QStringLiteral("/.filler"); }

    virtual ~SmallFileSystem()
    {
        if (mounted_)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), folder_});
    }

protected:
    explicit SmallFileSystem(const QString& folder) : folder_(folder) { QDir().mkpath(folder_); }

    QString folder_;
    bool mounted_ = false;
};

class SmallTmpfs : public SmallFileSystem {
public:
    // Mounts a tmpfs of `size` (as mount(8) reads it, "1m") on `folder`, made when missing.
    SmallTmpfs(const QString& folder, const QString& size = QStringLiteral("1m")) : SmallFileSystem(folder)
    {
        mounted_ = QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                               QStringLiteral("-o"), QStringLiteral("size=") + size,
                                                               QStringLiteral("tmpfs"), folder_}) == 0;
    }
};

// A file system made by `mkfs.<type>` in an image file of `size` (as truncate(1) reads it) and
// loop-mounted on `folder`. Not mounted where loop devices or the mkfs tool are missing: the
// caller skips. The image lies beside the folder and goes with the object.
class SmallLoopFileSystem : public SmallFileSystem {
public:
    // `options` are added to mount(8)'s "loop".
    SmallLoopFileSystem(const QString& folder, const QString& type, const QString& size,
                        const QString& options = QString())
        : SmallFileSystem(folder)
    {
        image_ = folder_ + QStringLiteral(".img");
        const QString mountOptions = options.isEmpty() ? QStringLiteral("loop") : QStringLiteral("loop,") + options;
        mounted_ = QProcess::execute(QStringLiteral("truncate"), {QStringLiteral("-s"), size, image_}) == 0
                   && QProcess::execute(QStringLiteral("mkfs.") + type, {QStringLiteral("-q"), image_}) == 0
                   && QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), mountOptions, image_, folder_}) == 0;
    }
    const QString& image() const { return image_; }
    ~SmallLoopFileSystem() override
    {
        if (mounted_) // the loop device goes only with a real unmount
            QProcess::execute(QStringLiteral("umount"), {folder_});
        mounted_ = false;
        QFile::remove(image_);
    }

private:
    QString image_;
};

// What a power cut would leave of a loop-mounted file system: its image copied as the disk holds
// it now (what the file system still keeps in memory is not in it), mounted on `folder`, which
// replays its journal as the next start would. Unmounted and removed with the object.
class PowerCutCopy : public SmallFileSystem {
public:
    PowerCutCopy(const SmallLoopFileSystem& disk, const QString& folder) : SmallFileSystem(folder)
    {
        image_ = folder_ + QStringLiteral(".img");
        mounted_ = QFile::copy(disk.image(), image_)
                   && QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image_, folder_}) == 0;
    }
    ~PowerCutCopy() override
    {
        if (mounted_)
            QProcess::execute(QStringLiteral("umount"), {folder_});
        mounted_ = false;
        QFile::remove(image_);
    }

private:
    QString image_;
};
