#include "common/atomic_file.h"

#include "common/logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool writeFileAtomic(const QString& path, const QByteArray& bytes, QString* error, FileAccess access)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // The temporary file becomes the target, so it is made private before a byte goes in.
    if (access == FileAccess::Private && ::fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(strerror(errno));
        file.cancelWriting();
        return false;
    }
    if (file.write(bytes) != bytes.size()) {
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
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

void keepPreviousCopy(const QString& path, FileAccess access)
{
    const QByteArray current = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(current.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return;
    const QString previous = previousCopyPath(path);
    const QByteArray temporary =
        QFile::encodeName(previous + QStringLiteral(".%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
    if (::link(current.constData(), temporary.constData()) == 0) {
        if (access == FileAccess::Private)
            ::chmod(temporary.constData(), S_IRUSR | S_IWUSR);
        if (::rename(temporary.constData(), QFile::encodeName(previous).constData()) == 0)
            return;
        ::unlink(temporary.constData());
    }
    // A file system without links: a copy of the bytes.
    QFile input(path);
    QString error;
    if (!input.open(QIODevice::ReadOnly) || !writeFileAtomic(previous, input.readAll(), &error, access))
        logWarn(QStringLiteral("Cannot keep the previous copy of %1 as %2").arg(path, previous));
}
