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
#include <utility>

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

// Fills an open temporary, flushes and closes it; false with errno set (the temporary is then gone).
bool fillTemporary(int fd, const QByteArray& temporary, const QByteArray& bytes, FileAccess access)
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

// A fresh temporary beside `path`, "<path>.tmp-<16 hex digits>", filled and flushed whole; its
// name, or empty with errno set when it could not be made.
QByteArray writeTemporary(const QString& path, const QByteArray& bytes, FileAccess access)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QByteArray temporary = QFile::encodeName(
            path + QStringLiteral(".tmp-%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
        const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, modeFor(access));
        if (fd >= 0)
            return fillTemporary(fd, temporary, bytes, access) ? temporary : QByteArray();
        if (errno != EEXIST)
            return QByteArray();
    }
    errno = EEXIST;
    return QByteArray();
}

// Renames a written temporary over `path`; false with errno set (the temporary is then gone).
bool renameInto(const QByteArray& temporary, const QString& path)
{
    if (::rename(temporary.constData(), QFile::encodeName(path).constData()) == 0)
        return true;
    const int failure = errno;
    ::unlink(temporary.constData());
    errno = failure;
    return false;
}

} // namespace

// Every step's result is checked: a short write, a failed flush (ENOSPC often shows only at
// fsync or close) or a failed rename leaves the old file exactly as it was.
bool writeFileAtomic(const QString& path, const QByteArray& bytes, QString* error, FileAccess access)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray temporary = writeTemporary(path, bytes, access);
    return finish(!temporary.isEmpty() && renameInto(temporary, path), path, error);
}

bool writeFileThrough(const QString& temporary, const QString& path, const QByteArray& bytes, QString* error,
                      FileAccess access)
{
    const QByteArray name = QFile::encodeName(temporary);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, modeFor(access));
    return finish(fd >= 0 && fillTemporary(fd, name, bytes, access) && renameInto(name, path), path, error);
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
    StateFileBatch batch;
    return batch.stage(path, bytes, error, access) && batch.commit(error);
}

StateFileBatch::~StateFileBatch()
{
    for (const Staged& staged : qAsConst(staged_)) {
        for (const QByteArray& temporary : {staged.temporary, staged.copyTemporary}) {
            if (!temporary.isEmpty())
                ::unlink(temporary.constData());
        }
    }
}

bool StateFileBatch::stage(const QString& path, const QByteArray& bytes, QString* error, FileAccess access)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    Staged staged{path, writeTemporary(path, bytes, access), QByteArray()};
    if (staged.temporary.isEmpty())
        return finishStaging(error);
    // Only bytes that parse make a copy to come back from; anything else leaves the copy alone.
    if (!isJson(bytes)) {
        logWarn(QStringLiteral("%1 was saved with no whole JSON; its previous copy %2 is left as it was")
                    .arg(path, previousCopyPath(path)));
    } else {
        staged.copyTemporary = writeTemporary(previousCopyPath(path), bytes, access);
        if (staged.copyTemporary.isEmpty()) {
            const int failure = errno;
            ::unlink(staged.temporary.constData());
            errno = failure;
            return finishStaging(error);
        }
    }
    staged_.append(staged);
    return true;
}

bool StateFileBatch::finishStaging(QString* error)
{
    if (error)
        *error = errnoText(errno);
    return false;
}

bool StateFileBatch::commit(QString* error)
{
    // The file goes first: a crash between the two renames leaves the newest state where start-up
    // reads it, and the next save brings the copy along.
    bool ok = true;
    QStringList folders;
    for (Staged& staged : staged_) {
        const QByteArray temporary = std::exchange(staged.temporary, QByteArray());
        const QByteArray copyTemporary = std::exchange(staged.copyTemporary, QByteArray());
        if (!ok || !renameInto(temporary, staged.path)) {
            if (ok && error)
                *error = errnoText(errno);
            ok = false;
            ::unlink(temporary.constData());
            if (!copyTemporary.isEmpty())
                ::unlink(copyTemporary.constData());
            continue;
        }
        // A copy that stayed behind the file it belongs to would roll a later restore back: it goes.
        if (!copyTemporary.isEmpty() && !renameInto(copyTemporary, previousCopyPath(staged.path))
            && ::unlink(QFile::encodeName(previousCopyPath(staged.path)).constData()) != 0 && errno != ENOENT)
            logError(QStringLiteral("Cannot replace or remove the previous copy of %1").arg(staged.path));
        const QString folder = QFileInfo(staged.path).absolutePath();
        if (!folders.contains(folder))
            folders.append(folder);
    }
    for (const QString& folder : qAsConst(folders))
        syncFolder(folder);
    staged_.clear();
    return ok;
}

QString saveFailureText(const QString& path, const QString& cause)
{
    return QStringLiteral("Cannot save %1: %2").arg(QFileInfo(path).fileName(), cause);
}

bool isSaveFailure(const QString& text) { return text.startsWith(QLatin1String("Cannot save ")); }

bool isNoRoomError(int error) { return error == ENOSPC || error == EDQUOT; }

bool isWriteTemporaryName(const QString& name)
{
    constexpr int kDigits = 16;
    const int marker = name.size() - kDigits - 5; // ".tmp-"
    if (marker < 1 || name.midRef(marker, 5) != QLatin1String(".tmp-"))
        return false;
    for (const QChar c : name.midRef(marker + 5)) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}
