#include "server/http/streamed_upload_file.h"

#include "common/atomic_file.h"
#include "server/storage/crash_leftovers.h"
#include "server/storage/file_name_bytes.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr qint64 kWritebackStep = 8 * 1048576;
// Keeps "." + name + "." + 32 hex digits + suffix within the 255-byte name limit, counted in
// UTF-8 bytes: a long Chinese name reaches that limit long before 255 characters.
constexpr int kMaxStemBytes = 100;
const QLatin1String kUploadSuffix(".upload");
constexpr int kIdDigits = 32;

// What every upload file of the target starts with.
QString uploadPrefix(const QFileInfo& target)
{
    return QLatin1Char('.') + leadingWithinUtf8Bytes(target.fileName(), kMaxStemBytes) + QLatin1Char('.');
}

} // namespace

std::unique_ptr<QFile> openUploadFileBeside(const QString& target)
{
    const QFileInfo info(target);
    if (info.isDir())
        return nullptr;
    const QString name = uploadPrefix(info) + QUuid::createUuid().toString(QUuid::Id128) + kUploadSuffix;
    auto file = std::make_unique<QFile>(info.absolutePath() + QLatin1Char('/') + name);
    noteTemporary(file->fileName());
    if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        forgetTemporary(file->fileName());
        return nullptr;
    }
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
    forgetTemporary(uploadPath);
    syncFolder(QFileInfo(target).absolutePath());
    return true;
}

void discardUploadFile(const QString& uploadPath)
{
    QFile::remove(uploadPath);
    forgetTemporary(uploadPath);
}
