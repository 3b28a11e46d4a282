/*
 * Takes an upload through a temporary file beside its target: created and noted, pushed to disk in
 * steps, flushed and closed, then renamed over the target, or else removed along with its note.
 * The flush has to come before the rename, or a crash could leave the target's name on incomplete
 * data.
 */
#include "server/http/streamed_upload_file.h"

#include "common/atomic_file.h"
#include "server/http/http_request.h"
#include "server/storage/crash_leftovers.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr qint64 kWritebackStep = 8 * 1048576;
} // namespace

std::unique_ptr<QFile> openUploadFileBeside(const QString& target)
{
    const QFileInfo info(target);
    if (info.isDir())
        return nullptr;
    auto file = std::make_unique<QFile>(uploadTemporaryBeside(info.absoluteFilePath()));
    // Noted before it exists, so a crash right after the open cannot leave a file without a note.
    noteTemporary(file->fileName());
    if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        const int cause = errno;
        forgetTemporary(file->fileName());
        errno = cause;
        return nullptr;
    }
    return file;
}

void startWriteback(QFile& file, qint64 writtenBefore, qint64 writtenAfter)
{
    // Acts only when a write crosses a multiple of 8 MiB: going from 7 to 9 MiB does, going from 9
    // to 10 does not.
    if (writtenBefore / kWritebackStep == writtenAfter / kWritebackStep)
        return;
    ::sync_file_range(file.handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool flushUploadFile(QFile& file) { return file.flush() && ::fsync(file.handle()) == 0 && file.error() == QFileDevice::NoError; }

bool finishUploadFile(QFile& file)
{
    const bool ok = flushUploadFile(file);
    const int cause = errno;
    file.close();
    errno = cause;
    // `ok` keeps the flush result from before the close; error() adds a failure of the close
    // itself.
    return ok && file.error() == QFileDevice::NoError;
}

bool replaceWithUpload(const QString& uploadPath, const QString& target)
{
    const QByteArray from = QFile::encodeName(uploadPath);
    const QByteArray to = QFile::encodeName(target);
    struct stat old {};
    // The rename puts a new file under the target's name, so the old mode is copied beforehand and
    // the target never shows up with the temporary's permissions.
    if (::stat(to.constData(), &old) == 0 && S_ISREG(old.st_mode))
        ::chmod(from.constData(), old.st_mode & 07777);
    if (std::rename(from.constData(), to.constData()) != 0)
        return false;
    forgetTemporary(uploadPath);
    syncFolder(QFileInfo(target).absolutePath());
    return true;
}

void discardUploadFile(QFile& file, const QString& uploadPath)
{
    if (file.isOpen())
        discardOpenTemporary(file.handle(), uploadPath);
    file.close();
    discardUploadFile(uploadPath);
}

void discardUploadFile(const QString& uploadPath)
{
    QFile::remove(uploadPath);
    forgetTemporary(uploadPath);
}

std::shared_ptr<QFile> adoptUploadFile(int fd, const QString& uploadPath)
{
    auto file = std::make_shared<QFile>(uploadPath);
    // After a failed open the caller still gets an object, not null, so isOpen() is what tells
    // success.
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle))
        ::close(fd);
    return file;
}

void discardRequestBody(const HttpRequest& request)
{
    if (request.bodyHandle)
        discardUploadFile(*request.bodyHandle, request.bodyFile);
    else if (!request.bodyFile.isEmpty())
        discardUploadFile(request.bodyFile);
}
