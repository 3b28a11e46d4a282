#include "common/atomic_file.h"

#include "common/logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errnoText(int code) { return QString::fromLocal8Bit(strerror(code)); }

// Writes every byte, resuming after short writes and signals; false with errno set otherwise.
bool writeAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

mode_t modeFor(FileAccess access) { return access == FileAccess::Private ? (S_IRUSR | S_IWUSR) : 0666; }

// Fills an open temporary and puts it in the target's place; false with errno set otherwise.
bool fillAndRename(int fd, const QByteArray& temporary, const QString& path, const QByteArray& bytes, FileAccess access)
{
    // The temporary becomes the target, so a private one is its owner's alone before a byte goes in
    // (the umask may have narrowed the mode, never widened it).
    bool ok = access != FileAccess::Private || ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    ok = ok && writeAll(fd, bytes.constData(), bytes.size());
    ok = ok && ::fsync(fd) == 0;
    int failure = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (ok && ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        ok = false;
        failure = errno;
    }
    if (!ok) {
        ::unlink(temporary.constData());
        errno = failure;
    }
    return ok;
}

bool finish(bool ok, const QString& path, QString* error)
{
    if (!ok) {
        if (error)
            *error = errnoText(errno);
        return false;
    }
    // The rename is done; a folder that cannot be flushed only weakens durability after a power loss.
    syncFolder(QFileInfo(path).absolutePath());
    return true;
}

} // namespace

// Every step's result is checked: a short write, a failed flush (ENOSPC often shows only at
// fsync or close) or a failed rename leaves the old file exactly as it was.
bool writeFileAtomic(const QString& path, const QByteArray& bytes, QString* error, FileAccess access)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QByteArray temporary = QFile::encodeName(
            path + QStringLiteral(".tmp-%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
        const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, modeFor(access));
        if (fd >= 0)
            return finish(fillAndRename(fd, temporary, path, bytes, access), path, error);
        if (errno != EEXIST)
            return finish(false, path, error);
    }
    errno = EEXIST;
    return finish(false, path, error);
}

bool writeFileThrough(const QString& temporary, const QString& path, const QByteArray& bytes, QString* error,
                      FileAccess access)
{
    const QByteArray name = QFile::encodeName(temporary);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, modeFor(access));
    return finish(fd >= 0 && fillAndRename(fd, name, path, bytes, access), path, error);
}

bool makePrivateFolder(const QString& folder)
{
    return QDir().mkpath(folder) && ::chmod(QFile::encodeName(folder).constData(), S_IRWXU) == 0;
}

bool syncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

QString keepAsideBadFile(const QString& path, const QString& reason)
{
    if (!QFileInfo::exists(path))
        return QString();
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    const QString aside = path + QStringLiteral(".bad-") + stamp;
    if (!QFile::rename(path, aside)) {
        logError(QStringLiteral("Cannot read %1 (%2) and cannot keep it aside").arg(path, reason));
        return QString();
    }
    logError(QStringLiteral("Cannot read %1 (%2); kept aside as %3").arg(path, reason, aside));
    return aside;
}

QString previousCopyPath(const QString& path) { return path + QStringLiteral(".prev"); }

namespace {
bool isJson(const QByteArray& bytes)
{
    QJsonParseError error{};
    QJsonDocument::fromJson(bytes, &error);
    return error.error == QJsonParseError::NoError;
}
} // namespace

bool saveWithPreviousCopy(const QString& path, const QByteArray& bytes, QString* error, FileAccess access)
{
    if (!writeFileAtomic(path, bytes, error, access))
        return false;
    const QString previous = previousCopyPath(path);
    // The write was checked to its last step, so the bytes on disk are these; only bytes that
    // parse make a copy to come back from.
    if (!isJson(bytes)) {
        logWarn(QStringLiteral("%1 was saved with no whole JSON; its previous copy %2 is left as it was").arg(path, previous));
        return true;
    }
    QString copyError;
    if (!writeFileAtomic(previous, bytes, &copyError, access))
        logWarn(QStringLiteral("Cannot bring the previous copy %1 up to date: %2").arg(previous, copyError));
    return true;
}

QString saveFailureText(const QString& path, const QString& cause)
{
    return QStringLiteral("Cannot save %1: %2").arg(QFileInfo(path).fileName(), cause);
}

bool isSaveFailure(const QString& text) { return text.startsWith(QLatin1String("Cannot save ")); }

bool isNoRoomError(int error) { return error == ENOSPC || error == EDQUOT; }
