#include "common/atomic_file.h"

#include "common/logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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
