#pragma once
// A tiny tmpfs mounted for one test, to see what happens when a disk fills up mid-write.
// Needs root (as the test command runs); unmounted lazily when the object goes.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

class SmallTmpfs {
public:
    // Mounts a tmpfs of `size` (as mount(8) reads it, "1m") on `folder`, made when missing.
    SmallTmpfs(const QString& folder, const QString& size = QStringLiteral("1m")) : folder_(folder)
    {
        QDir().mkpath(folder_);
        mounted_ = QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                               QStringLiteral("-o"), QStringLiteral("size=") + size,
                                                               QStringLiteral("tmpfs"), folder_}) == 0;
    }
    ~SmallTmpfs()
    {
        if (mounted_)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), folder_});
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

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

private:
    QString folder_;
    bool mounted_ = false;
};
