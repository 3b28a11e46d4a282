#include "server/http/streamed_upload_file.h"

#include "server/app/atomic_file.h"

#include <QFileInfo>
#include <QUuid>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr qint64 kWritebackStep = 8 * 1048576;
// Keeps "." + name + "." + 32 hex digits + suffix within the usual 255-byte name limit.
constexpr int kMaxNameChars = 100;
const QLatin1String kUploadSuffix(".upload");
} // namespace

std::unique_ptr<QFile> openUploadFileBeside(const QString& target)
{
    const QFileInfo info(target);
    if (info.isDir())
        return nullptr;
    const QString name = QStringLiteral(".%1.%2%3")
                             .arg(info.fileName().left(kMaxNameChars), QUuid::createUuid().toString(QUuid::Id128),
                                  kUploadSuffix);
    auto file = std::make_unique<QFile>(info.absolutePath() + QLatin1Char('/') + name);
    if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        return nullptr;
    return file;
}

void startWriteback(QFile& file, qint64 writtenBefore, qint64 writtenAfter)
{
    if (writtenBefore / kWritebackStep == writtenAfter / kWritebackStep)
        return;
    ::sync_file_range(file.handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool finishUploadFile(QFile& file)
{
    const bool ok = file.flush() && ::fsync(file.handle()) == 0;
    file.close();
    return ok && file.error() == QFileDevice::NoError;
}

bool replaceWithUpload(const QString& uploadPath, const QString& target)
{
    const QByteArray from = QFile::encodeName(uploadPath);
    const QByteArray to = QFile::encodeName(target);
    struct stat old {};
    if (::stat(to.constData(), &old) == 0 && S_ISREG(old.st_mode))
        ::chmod(from.constData(), old.st_mode & 07777);
    if (std::rename(from.constData(), to.constData()) != 0)
        return false;
    syncFolder(QFileInfo(target).absolutePath());
    return true;
}
