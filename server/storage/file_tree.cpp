#include "server/storage/file_tree.h"

#include "server/storage/path_text.h"
#include "server/storage/resolved_path.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QDir::Filters kEverything = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;

bool fail(QString* error, const char* code)
{
    if (error)
        *error = QString::fromLatin1(code);
    return false;
}

bool copyLink(const QString& source, const QString& destination)
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(QFile::encodeName(source).constData(), buffer, sizeof(buffer) - 1);
    if (length <= 0)
        return false;
    buffer[length] = '\0';
    return ::symlink(buffer, QFile::encodeName(destination).constData()) == 0;
}

bool copyFile(const QString& source, const QString& destination)
{
    QDir().mkpath(QFileInfo(destination).absolutePath());
    if (!QFile::copy(source, destination))
        return false;
    // A copy keeps the modification time, as a move between volumes must.
    QFile copied(destination);
    const QDateTime modified = QFileInfo(source).lastModified();
    if (modified.isValid() && copied.open(QIODevice::ReadWrite))
        copied.setFileTime(modified, QFileDevice::FileModificationTime);
    return true;
}
} // namespace

bool copyRecursive(const QString& source, const QString& destination, QString* error)
{
    if (!entryExists(source))
        return fail(error, "not_found");
    if (entryExists(destination))
        return fail(error, "target_exists");
    struct stat info;
    if (::lstat(QFile::encodeName(source).constData(), &info) != 0)
        return fail(error, "not_found");
    if (S_ISLNK(info.st_mode)) {
        QDir().mkpath(QFileInfo(destination).absolutePath());
        return copyLink(source, destination) || fail(error, "copy_failed");
    }
    if (S_ISREG(info.st_mode))
        return copyFile(source, destination) || fail(error, "copy_failed");
    if (!S_ISDIR(info.st_mode))
        return fail(error, "copy_failed"); // devices, pipes and sockets hold no data to copy
    if (!QDir().mkpath(destination))
        return fail(error, "mkdir_failed");
    const QStringList names = QDir(source).entryList(kEverything, QDir::Unsorted);
    for (const QString& name : names) {
        if (!copyRecursive(source + QLatin1Char('/') + name, destination + QLatin1Char('/') + name, error))
            return false;
    }
    return true;
}

bool isIntoSelf(const QString& source, const QString& destination)
{
    if (isSymLinkEntry(source) || !QFileInfo(source).isDir())
        return false;
    const QString canonicalSource = QFileInfo(source).canonicalFilePath();
    if (canonicalSource.isEmpty())
        return false;
    const QString cleaned = cleanAbsolutePath(destination);
    const QString resolved = resolvedPathOf(destination);
    return isSameOrUnder(cleaned, canonicalSource) || isSameOrUnder(cleaned, cleanAbsolutePath(source))
        || (!resolved.isEmpty() && isSameOrUnder(resolved, canonicalSource));
}

bool removeItem(const QString& path)
{
    if (!entryExists(path))
        return true;
    if (isSymLinkEntry(path) || !QFileInfo(path).isDir())
        return QFile::remove(path);
    QDir(path).removeRecursively();
    return !entryExists(path);
}

qint64 deepSize(const QString& folder)
{
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isFile())
            total += info.size();
    }
    return total;
}

QFileInfoList visibleEntries(const QString& folder, bool foldersOnly)
{
    const QDir::Filters filters = (foldersOnly ? QDir::Dirs : QDir::Dirs | QDir::Files) | QDir::NoDotAndDotDot;
    QFileInfoList entries = QDir(folder).entryInfoList(filters, QDir::Unsorted);
    std::sort(entries.begin(), entries.end(), [](const QFileInfo& a, const QFileInfo& b) {
        if (a.isDir() != b.isDir())
            return a.isDir();
        return a.fileName() < b.fileName();
    });
    return entries;
}

bool isEmptyFolder(const QString& folder)
{
    return QDir(folder).entryList(kEverything, QDir::Unsorted).isEmpty();
}
