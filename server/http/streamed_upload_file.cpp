#include "server/http/streamed_upload_file.h"

#include "common/atomic_file.h"
#include "server/storage/file_name_bytes.h"

#include <QDateTime>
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
constexpr qint64 kStaleUploadSecs = 3600;

// What every upload file of the target starts with.
QString uploadPrefix(const QFileInfo& target)
{
    return QLatin1Char('.') + leadingWithinUtf8Bytes(target.fileName(), kMaxStemBytes) + QLatin1Char('.');
}

// Upload files of this target that a run which ended mid-upload left behind. A live upload
// writes to its file all the time: the idle sweep ends one that stalls for a minute.
void removeStaleUploadFiles(const QFileInfo& target)
{
    const QString prefix = uploadPrefix(target);
    const QDateTime staleBefore = QDateTime::currentDateTimeUtc().addSecs(-kStaleUploadSecs);
    const QFileInfoList candidates = target.dir().entryInfoList({QLatin1Char('*') + kUploadSuffix},
                                                                QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& candidate : candidates) {
        if (isNameWithHexId(candidate.fileName(), prefix, kIdDigits, kUploadSuffix) && candidate.lastModified().toUTC() < staleBefore)
            QFile::remove(candidate.absoluteFilePath());
    }
}
} // namespace

std::unique_ptr<QFile> openUploadFileBeside(const QString& target)
{
    const QFileInfo info(target);
    if (info.isDir())
        return nullptr;
    removeStaleUploadFiles(info);
    const QString name = uploadPrefix(info) + QUuid::createUuid().toString(QUuid::Id128) + kUploadSuffix;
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
