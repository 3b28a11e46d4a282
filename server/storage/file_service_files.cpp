#include "server/storage/file_service.h"

#include "common/atomic_file.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/storage_folders.h"
#include "common/storage_mark.h"
#include "server/storage/crash_leftovers.h"
#include "server/storage/file_tree.h"
#include "server/storage/file_write_turn.h"
#include "server/storage/kept_aside_record.h"
#include "server/storage/parallel_for.h"
#include "server/storage/path_text.h"
#include "server/storage/replacement_notes.h"
#include "server/storage/resolved_path.h"
#include "server/storage/staged_copy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace {
bool fail(QString* error, const char* code)
{
    if (error)
        *error = QString::fromLatin1(code);
    return false;
}

// A folder made on the marked disk; `otherwise` when it cannot be, storage_missing when the
// disk went since the request looked at its mark.
bool madeFolder(const QString& folder, QString* error, const char* otherwise)
{
    if (makeStorageFolders(folder) && QFileInfo(folder).isDir())
        return true;
    return fail(error, errno == ENODEV ? "storage_missing" : otherwise);
}

// A write into a folder that is not there: the disk may have gone under it.
bool writeFailed(QString* error, const char* code)
{
    return fail(error, storageRootMissing() ? "storage_missing" : code);
}

// `other` is the folder open as `folder` (whose stat is `opened`). Two paths whose targets are
// different files cannot share a canonical path: one stat settles the common case without
// resolving every component.
bool isSameFolder(const struct stat& opened, const QString& folder, const QString& other)
{
    struct stat info {};
    if (::stat(QFile::encodeName(other).constData(), &info) != 0)
        return false;
    if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino)
        return false;
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return !canonical.isEmpty() && canonical == QFileInfo(other).canonicalFilePath();
}

// Both ends of a copy or move, resolved and checked: the source exists, neither end is a logical
// root folder, and the destination is not inside the source (`intoSelfError` otherwise).
bool resolveTransfer(const FileService& files, const QString& user, const QString& from, const QString& to, bool admin,
                     const char* intoSelfError, QString* source, QString* destination, QString* error)
{
    *source = files.resolvePath(user, from, error, admin);
    if (source->isEmpty())
        return false;
    QString destinationError;
    *destination = files.resolvePath(user, to, &destinationError, admin);
    if (destination->isEmpty()) {
        if (error)
            *error = destinationError;
        return false;
    }
    if (!entryExists(*source))
        return fail(error, "not_found");
    if (files.isProtectedFolder(*source) || files.isProtectedFolder(*destination))
        return fail(error, "forbidden");
    if (isIntoSelf(*source, *destination))
        return fail(error, intoSelfError);
    return true;
}
} // namespace

namespace {
// From this many entries a page's facts are read on several threads: each read is a system call
// that waits on the file system, and one thread alone spends most of a large listing's time there.
constexpr int kFactsPerStretch = 4096;
constexpr int kFactsThreads = 4;

// Reads the facts of items [from, end) still without them; one gone meanwhile keeps factsRead false.
void readFactsOf(int folderFd, const FolderItems& folder, FolderItem* items, int from, int end)
{
    const int stretches = (end - from + kFactsPerStretch - 1) / kFactsPerStretch;
    forEachOnThreads(stretches, kFactsThreads, [folderFd, &folder, items, from, end](int stretch) {
        const int first = from + stretch * kFactsPerStretch;
        const int last = std::min(end, first + kFactsPerStretch);
        for (int index = first; index < last; ++index) {
            if (!items[index].factsRead)
                readItemFacts(folderFd, folder.nameOf(items[index]), &items[index]);
        }
    });
}

// The size and time of the `range` (first, count) of the items; one gone meanwhile leaves the
// list, and the range goes on past it.
void readShownFacts(int folderFd, std::pair<int, int> range, FolderItems* folder)
{
    QVector<FolderItem>* items = &folder->items;
    int from = std::max(0, range.first);
    int wanted = range.second;
    while (wanted > 0 && from < items->size()) {
        const int end = std::min(items->size(), from + wanted);
        FolderItem* data = items->data(); // detached here, before any thread writes
        readFactsOf(folderFd, *folder, data, from, end);
        int kept = from;
        for (int index = from; index < end; ++index) {
            if (!data[index].factsRead)
                continue;
            data[kept++] = data[index];
        }
        items->erase(items->begin() + kept, items->begin() + end);
        wanted -= kept - from;
        from = kept;
    }
}
} // namespace

QJsonArray FileService::listDirectory(const QString& user, const QString& path, QString* error, bool admin,
                                      bool withDeepSize) const
{
    QJsonArray items;
    const FolderItems folder = listDirectoryItems(user, path, error, admin, withDeepSize);
    for (const FolderItem& item : folder.items) {
        const QString name = folder.decodedName(item);
        QJsonObject object;
        object.insert(QStringLiteral("name"), name);
        object.insert(QStringLiteral("isDir"), item.isDir);
        object.insert(QStringLiteral("size"), double(item.size));
        object.insert(QStringLiteral("mtime"), isoSecondsUtc(item.mtime));
        object.insert(QStringLiteral("suffix"), lowerSuffix(name));
        items.append(object);
    }
    return items;
}

FolderItems FileService::listDirectoryItems(const QString& user, const QString& path, QString* error, bool admin,
                                            bool withDeepSize, const ShownRange& shown) const
{
    QString base;
    const QString folder = resolveWithBase(user, path, admin, &base, error);
    if (folder.isEmpty())
        return {};
    // The folder is opened once; its entries are read and stat'ed relative to it.
    const QByteArray encoded = QFile::encodeName(folder);
    const int folderFd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    if (folderFd < 0) {
        // A folder that cannot be read lists as empty; anything but a folder is missing, or its
        // disk went since the request looked.
        if (::stat(encoded.constData(), &opened) != 0 || !S_ISDIR(opened.st_mode))
            fail(error, storageRootMissing() ? "storage_missing" : "not_found");
        return {};
    }
    if (::fstat(folderFd, &opened) != 0) {
        ::close(folderFd);
        return {};
    }
    const bool isBackup = isSameFolder(opened, folder, backupDir());
    const bool isStorageRoot = isSameFolder(opened, folder, storageRoot());
    FolderItems listed = readFolderItems(folderFd, false, bool(shown));
    const QString own = isBackup ? sanitizeName(user) : QString();
    QString resolvedBase;
    bool baseResolved = false;
    // Those shown keep their place at the front, in the order read, without a second list.
    FolderItem* data = listed.items.data();
    int kept = 0;
    for (int index = 0; index < listed.items.size(); ++index) {
        FolderItem& entry = data[index];
        if (isBackup && !(entry.isDir && listed.decodedName(entry) == own))
            continue;
        if (isStorageRoot && isTrashFolderName(listed.decodedName(entry)))
            continue;
        // A link that leads out of this root is unusable here; its target is not shown.
        if (entry.isSymLink) {
            if (!baseResolved) {
                resolvedBase = resolvedPathOf(base);
                baseResolved = true;
            }
            if (!staysInsideResolved(folder + QLatin1Char('/') + listed.decodedName(entry), resolvedBase))
                continue;
        }
        if (entry.isDir && withDeepSize)
            entry.size = deepSize(folder + QLatin1Char('/') + listed.decodedName(entry));
        data[kept++] = entry;
    }
    listed.items.resize(kept);
    sortFolderItems(&listed);
    if (shown)
        readShownFacts(folderFd, shown(listed.items.size()), &listed);
    ::close(folderFd);
    return listed;
}

QJsonArray FileService::listStorageDirectory(const QString& relativePath, bool foldersOnly, QString* error) const
{
    const QString folder = resolveStoragePath(relativePath, error);
    if (folder.isEmpty())
        return QJsonArray();
    if (!QFileInfo(folder).isDir()) {
        fail(error, "not_found");
        return QJsonArray();
    }
    QString prefix = relativePath.trimmed();
    while (prefix.startsWith(QLatin1Char('/')) || prefix.startsWith(QLatin1Char('\\')))
        prefix.remove(0, 1);
    prefix.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    const QString root = cleanAbsolutePath(storageRoot());
    QJsonArray items;
    for (const FolderEntry& entry : visibleEntries(folder, foldersOnly)) {
        if (prefix.isEmpty() && isTrashFolderName(entry.name))
            continue;
        if (entry.isSymLink && !staysInside(entry.path, root))
            continue;
        const QString relative = prefix.isEmpty() ? entry.name : prefix + QLatin1Char('/') + entry.name;
        QJsonObject item;
        item.insert(QStringLiteral("name"), entry.name);
        item.insert(QStringLiteral("isDir"), entry.isDir);
        item.insert(QStringLiteral("size"), double(entry.size));
        item.insert(QStringLiteral("mtime"), entry.mtime);
        item.insert(QStringLiteral("path"), QLatin1Char('/') + relative);
        item.insert(QStringLiteral("absPath"), cleanAbsolutePath(entry.path));
        items.append(item);
    }
    return items;
}

bool FileService::makeDirectory(const QString& user, const QString& path, QString* error, bool admin) const
{
    const QString folder = resolvePath(user, path, error, admin);
    if (folder.isEmpty())
        return false;
    // "Folder created" for a folder that was already there would tell the household something
    // that did not happen.
    if (entryExists(folder))
        return fail(error, "target_exists");
    return madeFolder(folder, error, "mkdir_failed");
}

bool FileService::makeStorageDirectory(const QString& relativePath, QString* error) const
{
    const QString folder = resolveStoragePath(relativePath, error);
    if (folder.isEmpty())
        return false;
    return madeFolder(folder, error, "mkdir_failed");
}

QByteArray FileService::readFile(const QString& user, const QString& path, QString* error, bool admin) const
{
    const QString file = resolvePath(user, path, error, admin);
    if (file.isEmpty())
        return QByteArray();
    // Only regular files: a pipe or device would block or never end.
    QFile input(file);
    if (!QFileInfo(file).isFile() || !input.open(QIODevice::ReadOnly)) {
        fail(error, "read_failed");
        return QByteArray();
    }
    return input.readAll();
}

bool FileService::writeFile(const QString& user, const QString& path, const QByteArray& bytes, QString* error,
                            bool admin) const
{
    const QString file = resolvePath(user, path, error, admin);
    if (file.isEmpty())
        return false;
    if (QFileInfo(file).isDir())
        return fail(error, "write_failed");
    if (!makeStorageFolders(QFileInfo(file).absolutePath()) && errno == ENODEV)
        return fail(error, "storage_missing");
    // Written beside the target, flushed and renamed over it: a failed write, a full disk
    // included, keeps the old content. The temporary is noted so a crash leaves nothing behind.
    const QString temporary = uploadTemporaryBeside(file);
    noteTemporary(temporary);
    // Within the file's turn, as every writer that replaces it: a sync write that checked the
    // version the file had puts its result in place before or after this one, never over it.
    // The body is in memory, so the turn lasts its write and the rename.
    FileWriteTurn turn(file);
    const bool written = writeFileThrough(temporary, file, bytes);
    const int cause = errno;
    turn.release();
    forgetTemporary(temporary);
    if (written)
        return true;
    return writeFailed(error, isNoRoomError(cause) || cause == EFBIG ? "write_incomplete" : "write_failed");
}

qint64 FileService::fileSize(const QString& user, const QString& path, QString* error, bool admin) const
{
    const QString file = resolvePath(user, path, error, admin);
    if (file.isEmpty())
        return -1;
    const QFileInfo info(file);
    if (!info.isFile()) {
        fail(error, "read_failed");
        return -1;
    }
    return info.size();
}

bool FileService::copy(const QString& user, const QString& from, const QString& to, QString* error, bool admin) const
{
    QString source;
    QString destination;
    if (!resolveTransfer(*this, user, from, to, admin, "cannot_copy_into_self", &source, &destination, error))
        return false;
    // Made whole under a hidden name beside the destination, and listed only once complete.
    CopyOptions options;
    options.keepTimes = true;
    return copyIntoPlace(source, destination, options, error);
}

bool FileService::move(const QString& user, const QString& from, const QString& to, QString* error, bool admin)
{
    QString source;
    QString destination;
    if (!resolveTransfer(*this, user, from, to, admin, "cannot_move_into_self", &source, &destination, error))
        return false;
    if (entryExists(destination))
        return fail(error, "target_exists");
    if (!makeStorageFolders(QFileInfo(destination).absolutePath()) && errno == ENODEV)
        return fail(error, "storage_missing");
    // Only a real rename: a copy between volumes would hold the caller for as long as it takes.
    const int failure = renameEntry(source, destination);
    if (failure != 0)
        return failure == EEXIST ? fail(error, "target_exists") : writeFailed(error, "rename_failed");
    forgetReplacement(source); // a replacing upload swapped in by the page
    repointFavorites(user, from, to);
    return true;
}

QString FileService::replacedBy(const QString& user, const QString& replaces, const QString& uploadPath, QString* error,
                                bool admin) const
{
    const QString target = resolvePath(user, replaces, error, admin);
    if (target.isEmpty())
        return QString();
    if (QFileInfo(target).absolutePath() != QFileInfo(uploadPath).absolutePath() || target == uploadPath
        || (entryExists(target) && (isSymLinkEntry(target) || !QFileInfo(target).isFile()))) {
        fail(error, "invalid_path");
        return QString();
    }
    return target;
}

// A note names a hidden upload of the page's shape and the file it replaces, side by side in a
// folder the uploader reaches as his own (his home, public, media, his backup), as a known
// account, with no link on the way out of the root. Empty when it does.
QString FileService::replacementNoteFault(const NotedReplacement& noted) const
{
    const QString root = QDir::cleanPath(storageRoot());
    const QFileInfo path(noted.path);
    if (QDir::cleanPath(noted.path) != noted.path || QDir::cleanPath(noted.target) != noted.target)
        return QStringLiteral("a path that is not plain");
    if (!isSameOrUnder(noted.path, root) || noted.path == root)
        return QStringLiteral("a path outside the storage root %1").arg(root);
    if (path.path() != QFileInfo(noted.target).path() || noted.path == noted.target)
        return QStringLiteral("the upload and the file it replaces are not side by side");
    if (!path.fileName().startsWith(QLatin1String(".kova-replacing-")))
        return QStringLiteral("no replacing upload's name");
    if (!accountNames_ || !accountNames_().contains(noted.user))
        return QStringLiteral("no account %1").arg(noted.user);
    if (toLogicalPath(noted.user, noted.path).isEmpty())
        return QStringLiteral("not in a folder of %1").arg(noted.user);
    if (!staysInside(path.path(), root))
        return QStringLiteral("a link on the way out of the storage root");
    // An upload is a file: a link in its place would take the replaced file's name.
    if (entryExists(noted.path) && (isSymLinkEntry(noted.path) || !path.isFile()))
        return QStringLiteral("an upload that is no plain file");
    return QString();
}

void FileService::finishReplacementsCutShort()
{
    // Under a missing root nothing can be told: the notes wait for it.
    if (storageRootMissing())
        return;
    for (const NotedReplacement& noted : notedReplacements()) {
        const QString fault = replacementNoteFault(noted);
        if (!fault.isEmpty()) {
            keepRecordAside(noted.note, fault);
            continue;
        }
        if (!entryExists(noted.path)) {
            forgetReplacement(noted.path); // swapped or given up
            continue;
        }
        QString error;
        const bool targetThere = entryExists(noted.target);
        if (targetThere && (isSymLinkEntry(noted.target) || !QFileInfo(noted.target).isFile()
                            || !trashAbsolutePath(noted.user, noted.target, nullptr, &error))) {
            // The present file stays; the new one waits in the trash, where it can be restored.
            if (trashAbsolutePath(noted.user, noted.path, nullptr, &error)) {
                logInfo(QStringLiteral("The replacing upload %1, left by an earlier run, went into the trash of %2: "
                                       "%3 stays")
                            .arg(noted.path, noted.user, noted.target));
                forgetReplacement(noted.path);
            } else {
                logWarn(QStringLiteral("The replacing upload %1, left by an earlier run, stays: %2")
                            .arg(noted.path, error));
            }
            continue;
        }
        if (renameEntry(noted.path, noted.target) != 0) {
            logWarn(QStringLiteral("The replacing upload %1, left by an earlier run, cannot take the place of %2")
                        .arg(noted.path, noted.target));
            continue;
        }
        forgetReplacement(noted.path);
        logInfo(QStringLiteral("Finished replacing %1 with the upload %2 left by an earlier run%3")
                    .arg(noted.target, noted.path,
                         targetThere ? QStringLiteral("; the former file is in the trash of %1").arg(noted.user)
                                     : QString()));
    }
}

bool FileService::moveItem(const QString& source, const QString& destination, QString* error,
                           bool* sourceLeftBehind) const
{
    if (sourceLeftBehind)
        *sourceLeftBehind = false;
    if (entryExists(destination))
        return fail(error, "target_exists");
    if (!makeStorageFolders(QFileInfo(destination).absolutePath()) && errno == ENODEV)
        return fail(error, "storage_missing");
    const int failure = renameEntry(source, destination);
    if (failure == 0)
        return true;
    if (failure == EEXIST)
        return fail(error, "target_exists");
    if (failure != EXDEV)
        return writeFailed(error, "rename_failed");
    // Between volumes: the source stays whole until a complete copy holds the target's name,
    // and only what the copy read goes; a source written into meanwhile stays whole.
    QString copyError;
    CopyOptions options;
    options.includeTemporaries = true; // nothing the source holds may be lost with it
    options.keepTimes = true;
    CopiedTree read;
    if (!copyIntoPlace(source, destination, options, &copyError, &read)) {
        const bool changed = copyError == QLatin1String("source_changed");
        if (changed)
            logInfo(QStringLiteral("Move of %1 to %2 kept its source: it was written into while it was copied").arg(source, destination));
        if (error)
            *error = copyError;
        if (changed)
            errno = EBUSY;
        return false;
    }
    const bool isFolder = !isSymLinkEntry(source) && QFileInfo(source).isDir();
    if (removeMovedSource(source, read))
        return true;
    if (!isFolder) {
        removeItem(destination); // the source file is still whole
        return fail(error, "rename_failed");
    }
    // What the source still holds is what could not go, or came after the copy was checked:
    // the copy keeps the rest.
    logWarn(QStringLiteral("Move of %1 to %2 left part of the source behind").arg(source, destination));
    if (sourceLeftBehind)
        *sourceLeftBehind = true;
    return true;
}

void FileService::notePathMoved(const QString& user, const QString& sourceAbsolute, const QString& destinationAbsolute,
                                QString* sourceLogical, QString* destinationLogical)
{
    QString from = toLogicalPath(user, sourceAbsolute);
    if (from.isEmpty())
        from = cleanAbsolutePath(sourceAbsolute);
    QString to = toLogicalPath(user, destinationAbsolute);
    if (to.isEmpty())
        to = cleanAbsolutePath(destinationAbsolute);
    if (sourceLogical)
        *sourceLogical = from;
    if (destinationLogical)
        *destinationLogical = to;
    repointFavorites(user, from, to);
}

QJsonObject FileService::storageUsage() const
{
    const QString root = storageRoot();
    QStorageInfo volume(root);
    double total = -1;
    double free = -1;
    if (volume.isValid() && volume.isReady()) {
        total = double(volume.bytesTotal());
        free = double(volume.bytesAvailable());
    }
    QJsonObject usage;
    usage.insert(QStringLiteral("root"), root);
    usage.insert(QStringLiteral("bytesTotal"), total);
    usage.insert(QStringLiteral("bytesFree"), free);
    usage.insert(QStringLiteral("bytesUsed"), total < 0 || free < 0 ? 0.0 : total - free);
    // The sizes are then those of the disk beneath: say so rather than show them as the storage's.
    if (storageRootMissing())
        usage.insert(QStringLiteral("missing"), true);
    return usage;
}
