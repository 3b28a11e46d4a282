#include "common/data_dir_lock.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// A prober holds the lock shared for a moment only: a start that meets one tries again.
constexpr int kAcquireTries = 20;
constexpr auto kAcquirePause = std::chrono::milliseconds(25);

qint64 pidIn(int fd)
{
    char buffer[32] = {};
    const ssize_t length = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (length <= 0)
        return 0;
    bool ok = false;
    const qint64 pid = QByteArray(buffer, int(length)).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

// The runtime file names the API's address once the holder has started; an older file of a
// core that is gone names another process and says nothing about this one.
DataDirHolder describe(const QString& dataDir, qint64 pid)
{
    DataDirHolder holder;
    holder.pid = pid;
    QFile runtime(QDir(dataDir).filePath(QStringLiteral("runtime.json")));
    if (pid > 0 && runtime.open(QIODevice::ReadOnly)) {
        const QJsonObject object = QJsonDocument::fromJson(runtime.readAll()).object();
        if (object.value(QStringLiteral("pid")).toVariant().toLongLong() == pid)
            holder.address = object.value(QStringLiteral("url")).toString();
    }
    return holder;
}

} // namespace

QString dataDirLockPath(const QString& dataDir) { return QDir(dataDir).filePath(QStringLiteral("core.lock")); }

DataDirLock::Result DataDirLock::acquire(const QString& dataDir, DataDirHolder* holder)
{
    release();
    if (holder)
        *holder = DataDirHolder();
    // Not inherited: a child left running after a kill -9 must not keep the directory claimed.
    const QByteArray path = QFile::encodeName(dataDirLockPath(dataDir));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return Result::Unavailable;
    for (int attempt = 0; attempt < kAcquireTries; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
            if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) != pid.size()) {
                // Held all the same; only the name of the holder is missing for others.
            }
            fd_ = fd;
            return Result::Taken;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(fd);
            return Result::Unavailable;
        }
        std::this_thread::sleep_for(kAcquirePause);
    }
    if (holder)
        *holder = describe(dataDir, pidIn(fd));
    ::close(fd);
    return Result::HeldByAnother;
}

void DataDirLock::release()
{
    if (fd_ < 0)
        return;
    // The file stays: removing it would let a later start lock a fresh file beside a holder
    // that still has the old one open.
    ::close(fd_);
    fd_ = -1;
}

bool dataDirHeld(const QString& dataDir, DataDirHolder* holder)
{
    if (holder)
        *holder = DataDirHolder();
    const QByteArray path = QFile::encodeName(dataDirLockPath(dataDir));
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Shared and only for a moment, so that it never looks like a core to another prober.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (held && holder)
        *holder = describe(dataDir, pidIn(fd));
    ::close(fd);
    return held;
}

QString dataDirHolderText(const DataDirHolder& holder)
{
    const QString process =
        holder.pid > 0 ? QStringLiteral("process %1").arg(holder.pid) : QStringLiteral("process id not known");
    const QString address = holder.address.isEmpty() ? QStringLiteral("still starting") : holder.address;
    return QStringLiteral("%1, %2").arg(process, address);
}

QString coreAlreadyRunsText(const QString& dataDir, const DataDirHolder& holder)
{
    return QStringLiteral("Another KOVA core (%1) already runs on the data directory %2; this one does not start")
        .arg(dataDirHolderText(holder), QDir::toNativeSeparators(dataDir));
}
