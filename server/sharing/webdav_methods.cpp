// The handlers behind WebDAV's methods, once the request is authenticated, mapped and its
// access level known.
#include "server/sharing/webdav_service.h"

#include "common/atomic_file.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/storage_folders.h"
#include "common/storage_mark.h"
#include "server/http/file_response.h"
#include "server/http/partial_body.h"
#include "server/http/request_conditions.h"
#include "server/http/response_factories.h"
#include "server/http/stored_content.h"
#include "server/http/streamed_upload_file.h"
#include "server/sharing/dav_access.h"
#include "server/sharing/dav_conditions.h"
#include "server/sharing/dav_destination.h"
#include "server/sharing/dav_listing.h"
#include "server/sharing/dav_replies.h"
#include "server/sharing/dav_xml.h"
#include "server/storage/crash_leftovers.h"
#include "server/storage/file_index.h"
#include "server/storage/file_service.h"
#include "server/storage/file_tree.h"
#include "server/storage/file_write_turn.h"
#include "server/storage/opened_file.h"
#include "server/storage/path_text.h"
#include "server/storage/staged_copy.h"
#include "server/storage/resolved_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QLatin1String kHomes("homes");

HttpResponse plain(int status, const char* text) { return davPlain(status, text); }

QString parentOf(const QString& path) { return path.left(std::max(0, int(path.lastIndexOf(QLatin1Char('/'))))); }

bool isFolder(const QString& path) { return QFileInfo(path).isDir(); }

// Opens a new hidden file beside `target`, with the mode the target has, for its new content.
// Named as uploads are, so that the start-up sweep removes what a killed run left. Built by
// joining: a folder name may hold "%2" or the like, which arg() would replace.
int openTemporaryBeside(const QString& target, QString* temporary)
{
    *temporary = uploadTemporaryBeside(target);
    struct stat old {};
    const bool hadFile = ::stat(QFile::encodeName(target).constData(), &old) == 0 && S_ISREG(old.st_mode);
    noteTemporary(*temporary);
    const int fd = ::open(QFile::encodeName(*temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          hadFile ? (old.st_mode & 07777) : 0666);
    if (fd < 0) {
        const int cause = errno;
        forgetTemporary(*temporary);
        errno = cause;
    } else if (hadFile) {
        ::fchmod(fd, old.st_mode & 07777); // the umask must not narrow what the file had
    }
    return fd;
}

// Flushes the finished temporary file to disk and renames it over the target, so that a failed
// write never costs the old content. The temporary file is gone either way, found through
// `open` when given (a folder above it may have been renamed); on failure errno tells the cause.
// `mayReplace`, when given, is asked within the target's turn whether the request's conditions
// still hold; when not, nothing changes and errno is 0.
bool commitTemporary(const QString& temporary, const QString& target, QFile* open = nullptr,
                     const std::function<bool()>& mayReplace = {})
{
    const QByteArray temporaryName = QFile::encodeName(temporary);
    const int fd = open ? open->handle() : ::open(temporaryName.constData(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::fsync(fd) == 0;
    int cause = errno;
    if (!open && fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        cause = errno;
    }
    // Within the target's turn: a sync write that checked the version the file had puts its
    // result in place before or after this one, never over it.
    FileWriteTurn turn(target);
    if (ok && mayReplace && !mayReplace()) {
        ok = false;
        cause = 0;
    }
    if (ok && ::rename(temporaryName.constData(), QFile::encodeName(target).constData()) != 0) {
        ok = false;
        cause = errno;
    }
    turn.release();
    if (!ok) {
        if (open)
            discardUploadFile(*open, temporary);
        else
            discardUploadFile(temporary);
        errno = cause;
        return false;
    }
    if (open)
        open->close();
    forgetTemporary(temporary);
    syncFolder(parentOf(target));
    return true;
}

// The modification time a client keeps for the file it sends, as ownCloud's clients and rclone's
// owncloud and nextcloud modes send it: "X-OC-Mtime", whole seconds since 1970. Without it a
// client comparing times sees every upload as newer than its own copy, and compares sizes only.
bool clientModificationTime(const HttpRequest& request, qint64* seconds)
{
    const QString text = request.header(QStringLiteral("x-oc-mtime")).trimmed();
    bool ok = false;
    *seconds = text.toLongLong(&ok, 10);
    return ok && *seconds >= 0;
}

// Sets the modification time of the open file (the access time stays).
bool setModificationTime(int fd, qint64 seconds)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), 0}};
    return ::futimens(fd, times) == 0;
}

// Writes all of `bytes` to a new hidden file beside `target` and renames it over the target,
// with the modification time `mtime` when it is not negative.
bool replaceFileContent(const QString& target, const QByteArray& bytes, qint64 mtime,
                        const std::function<bool()>& mayReplace)
{
    QString temporary;
    const int fd = openTemporaryBeside(target, &temporary);
    if (fd < 0)
        return false;
    bool ok = true;
    int cause = 0;
    qint64 written = 0;
    while (ok && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        cause = n < 0 ? errno : ENOSPC;
        if (ok)
            written += n;
    }
    if (ok && mtime >= 0 && !setModificationTime(fd, mtime)) {
        ok = false;
        cause = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        cause = errno;
    }
    if (!ok) {
        discardUploadFile(temporary);
        errno = cause;
        return false;
    }
    return commitTemporary(temporary, target, nullptr, mayReplace);
}

// The nearest existing folder above `path` is not a folder but a file (or a broken link):
// nothing can be made below it.
bool parentIsNotFolder(const QString& path)
{
    for (QString above = parentOf(path); !above.isEmpty(); above = parentOf(above)) {
        if (entryExists(above))
            return !QFileInfo(above).isDir();
    }
    return false;
}

// The whole path is longer than the system lets any call name: nothing there can be made.
bool hasOverlongPath(const QString& localPath) { return QFile::encodeName(localPath).size() >= PATH_MAX; }

// Where a new item cannot be made because of the path the client chose: 400 for a path or a
// name too long, 409 below a file.
bool refusedPlace(const QString& localPath, HttpResponse* answer)
{
    if (hasOverlongPath(localPath))
        *answer = plain(400, "The path is longer than the file system allows.");
    else if (hasOverlongName(localPath))
        *answer = plain(400, "Name too long");
    else if (parentIsNotFolder(localPath))
        *answer = plain(409, "Conflict");
    else
        return false;
    return true;
}

// The destination lies at the source, inside it, or above it: the overwrite would bin the
// source, the copy would never end.
bool overlaps(const QString& source, const QString& destination)
{
    const QString from = resolvedPathOf(source);
    const QString to = resolvedPathOf(destination);
    if (from.isEmpty() || to.isEmpty())
        return true;
    return isSameOrUnder(to, from) || isSameOrUnder(from, to);
}

// Whether a rename can take the item into the folder: the devices of the item and of the folder
// as resolved, since a share's folder may be a link to another disk.
bool onOneFileSystem(const QString& item, const QString& folder)
{
    struct stat itemInfo {};
    struct stat folderInfo {};
    return ::lstat(QFile::encodeName(item).constData(), &itemInfo) == 0
           && ::stat(QFile::encodeName(folder).constData(), &folderInfo) == 0 && itemInfo.st_dev == folderInfo.st_dev;
}

// Another request changed what this one works on: a folder on the way was renamed or removed
// meanwhile (ENOENT, ENOTDIR), or a moved source was written into while it was copied (EBUSY).
bool changedMeanwhile(int cause) { return cause == ENOENT || cause == ENOTDIR || cause == EBUSY; }

// A write that did not happen: 409 when another request changed its place meanwhile (503 when
// its disk went), else what the cause says.
HttpResponse writeFailure(int cause, const char* text)
{
    if (changedMeanwhile(cause))
        return storageRootMissing() ? davWriteFailure(ENODEV, text) : plain(409, "Conflict"); // its disk went
    return davWriteFailure(cause, text);
}

// The answer to a COPY or MOVE that did not happen: 404 when the source went meanwhile (another
// request moved or deleted it), else what the cause says. Either way it is logged.
HttpResponse copyMoveFailure(const QString& source, int cause)
{
    if (cause == ENODEV || (!entryExists(source) && storageRootMissing()))
        return davWriteFailure(ENODEV, "Copy/Move failed"); // its disk went
    if (!entryExists(source)) {
        logInfo(QStringLiteral("WebDAV copy or move of %1: the source went meanwhile").arg(source));
        return plain(404, "Not Found");
    }
    const QString why = cause == EBUSY ? QStringLiteral("it was written into while it was copied; it stays")
                                       : QString::fromLocal8Bit(std::strerror(cause));
    if (changedMeanwhile(cause))
        logInfo(QStringLiteral("WebDAV copy or move of %1 did not happen: %2").arg(source, why));
    else
        logWarn(QStringLiteral("WebDAV copy or move of %1 failed: %2").arg(source, why));
    return writeFailure(cause, "Copy/Move failed");
}
} // namespace

QByteArray WebDavService::multistatusBody(const DavIdentity& identity, const DavTarget& target, bool withChildren) const
{
    QByteArray out = davMultistatusHead();
    if (target.isDavRoot) {
        out += davRootResponseXml();
        if (withChildren) {
            for (const ShareConfig& share : sharesCopy()) {
                if (identity.guest && share.name.compare(kHomes, Qt::CaseInsensitive) == 0)
                    continue;
                if (accessLevel(share, identity) > DavNoAccess)
                    out += shareResponseXml(share.name);
            }
        }
    } else {
        DavItemFacts facts;
        if (readDavItemFacts(target.localPath, &facts))
            appendItemResponse(out, target.href, facts);
    }
    out += davMultistatusTail();
    return out;
}

namespace {
// A folder's entries, listed as its reader takes them; null for anything but a folder that
// opens (which lists alone).
std::shared_ptr<DavFolderListing> folderListing(const DavTarget& target, const std::atomic<bool>* abandoned)
{
    DavItemFacts facts;
    if (!readDavItemFacts(target.localPath, &facts) || !facts.isFolder)
        return nullptr;
    QByteArray head = davMultistatusHead();
    appendItemResponse(head, target.href, facts);
    return DavFolderListing::open(target.localPath, head, davEscapedFolderHref(target.href), davMultistatusTail(),
                                  abandoned);
}
} // namespace

HttpResponse WebDavService::handlePropfind(const HttpRequest& request, const DavTarget& target,
                                           const DavIdentity& identity, const std::atomic<bool>* abandoned) const
{
    if (!target.isDavRoot && !QFileInfo::exists(target.localPath))
        return plain(404, "Not Found");
    HttpResponse refused;
    if (!davConditionsHold(request, target.isDavRoot ? QString() : target.localPath, &refused))
        return refused;
    const bool withChildren = request.header(QStringLiteral("depth"), QStringLiteral("1")).trimmed().toLower() != QLatin1String("0");
    const QString type = QStringLiteral("application/xml; charset=utf-8");
    const std::shared_ptr<DavFolderListing> listing =
        withChildren && !target.isDavRoot ? folderListing(target, abandoned) : nullptr;
    HttpResponse response = rawResponse(207, listing ? QByteArray() : multistatusBody(identity, target, withChildren), type);
    if (listing && request.version == QLatin1String("HTTP/1.0")) {
        // No chunks for HTTP/1.0: the document is made whole.
        for (QByteArray chunk = listing->nextChunk(); !chunk.isEmpty(); chunk = listing->nextChunk())
            response.body += chunk;
    } else if (listing) {
        response.chunks = listing;
    }
    response.headers.insert(QStringLiteral("DAV"), QStringLiteral("1"));
    return response;
}

HttpResponse WebDavService::handleGet(const HttpRequest& request, const DavTarget& target)
{
    if (target.isDavRoot)
        return plain(405, "Use PROPFIND");
    if (!QFileInfo::exists(target.localPath))
        return plain(404, "Not Found");
    if (isFolder(target.localPath))
        return plain(405, "Use PROPFIND on collections");
    // The "If" header, the answer's tag and its bytes are all of the one file opened here.
    HttpResponse refused;
    const std::shared_ptr<const OpenedFile> file = openForAnswer(target.localPath, &refused);
    if (!file)
        return refused;
    if (!davIfHolds(request, entityTagOf(file->version()), &refused))
        return refused;
    return storedContent(fileResponse(request, target.localPath, davContentType(target.localPath), false, file));
}

namespace {
// What refuses a PUT before its body is read: its place, and the caller's right to write there.
bool putRefusal(const HttpRequest& request, const DavTarget& target, int level, HttpResponse* refused)
{
    if (level < DavReadWrite)
        *refused = plain(403, "Forbidden");
    else if (carriesPartialBody(request))
        *refused = plain(400, "Content-Range on a PUT is not supported; send the whole file");
    else if (target.isDavRoot || (target.isShareRoot && request.path.endsWith(QLatin1Char('/'))))
        *refused = plain(405, "Cannot PUT collection");
    else if (isFolder(target.localPath))
        *refused = plain(405, "Is a collection");
    else
        return refusedPlace(target.localPath, refused) || !davConditionsHold(request, target.localPath, refused);
    return true;
}
} // namespace

bool WebDavService::preparePut(const HttpRequest& head, const DavTarget& target, int level, HttpResponse* refusal,
                               int* bodyFd, QString* bodyPath) const
{
    if (putRefusal(head, target, level, refusal))
        return false;
    *bodyFd = makeStorageFolders(parentOf(target.localPath)) ? openTemporaryBeside(target.localPath, bodyPath) : -1;
    if (*bodyFd >= 0)
        return true;
    *refusal = writeFailure(errno, "Write failed");
    bodyPath->clear();
    return false;
}

HttpResponse WebDavService::handlePut(const HttpRequest& request, const DavTarget& target, int level) const
{
    HttpResponse refused;
    if (putRefusal(request, target, level, &refused)) {
        discardRequestBody(request);
        return refused;
    }
    // Made beside where the target lay at the head: the storage root moved away since.
    if (!request.bodyFile.isEmpty() && parentOf(request.bodyFile) != parentOf(target.localPath)) {
        discardRequestBody(request);
        return davStorageRootChanged();
    }
    bool existed = entryExists(target.localPath);
    qint64 mtime = -1;
    const bool timed = clientModificationTime(request, &mtime);
    // The conditions are weighed again as the body takes the file's place: another writer may
    // have come in since the head was read.
    bool conditionsHold = true;
    const auto mayReplace = [&] {
        existed = entryExists(target.localPath);
        conditionsHold = davConditionsHold(request, target.localPath, &refused);
        return conditionsHold;
    };
    // A body that came to disk as it arrived is already in its temporary file, which takes the
    // client's time before it takes the file's place.
    bool written = false;
    if (request.bodyFile.isEmpty()) {
        written = makeStorageFolders(parentOf(target.localPath))
                  && replaceFileContent(target.localPath, request.body, mtime, mayReplace);
    } else if (timed && (!request.bodyHandle || !setModificationTime(request.bodyHandle->handle(), mtime))) {
        const int cause = errno;
        discardRequestBody(request);
        errno = cause;
    } else {
        written = commitTemporary(request.bodyFile, target.localPath, request.bodyHandle.get(), mayReplace);
    }
    if (!conditionsHold)
        return refused;
    if (!written) {
        const int cause = errno;
        logWarn(QStringLiteral("WebDAV PUT of %1 failed: %2").arg(target.localPath, QString::fromLocal8Bit(std::strerror(cause))));
        // Its folder was renamed or removed while the body came: there is no folder to put it in.
        return writeFailure(cause, "Write failed");
    }
    HttpResponse answer = existed ? plain(204, "") : plain(201, "Created");
    if (timed)
        answer.headers.insert(QStringLiteral("X-OC-MTime"), QStringLiteral("accepted"));
    return answer;
}

HttpResponse WebDavService::handleMkcol(const HttpRequest& request, const DavTarget& target, int level) const
{
    if (level < DavReadWrite || target.isDavRoot)
        return plain(403, "Forbidden");
    if (entryExists(target.localPath))
        return plain(405, "Already exists");
    HttpResponse refused;
    if (refusedPlace(target.localPath, &refused) || !davConditionsHold(request, target.localPath, &refused))
        return refused;
    return makeStorageFolders(target.localPath) ? plain(201, "Created") : davWriteFailure(errno, "MKCOL failed");
}

bool WebDavService::discard(const DavIdentity& identity, const QString& localPath, HttpResponse* refusal) const
{
    if (!files_) {
        if (removeItem(localPath))
            return true;
        *refusal = plain(500, "Delete failed");
        return false;
    }
    QString error;
    if (!files_->trashAbsolutePath(identity.username, localPath, nullptr, &error)) {
        const int cause = errno;
        // A user's own folder in homes or backup is kept by rule, not by a fault.
        if (error == QLatin1String("forbidden")) {
            *refusal = plain(403, "Forbidden");
        } else if (error == QLatin1String("storage_missing")) {
            // The disk went away since the request was admitted: nothing was touched.
            *refusal = plain(503, "Storage missing: its disk is not mounted");
        } else if (!entryExists(localPath)) {
            // Another request moved or deleted it meanwhile: nothing is there to delete.
            logInfo(QStringLiteral("WebDAV delete of %1: gone meanwhile (%2)").arg(localPath, error));
            *refusal = plain(404, "Not Found");
        } else if (cause == EBUSY) {
            // Written into while it was copied to the trash's disk: it stays whole where it is.
            logInfo(QStringLiteral("WebDAV delete of %1 did not happen: it was written into meanwhile").arg(localPath));
            *refusal = plain(409, "Conflict");
        } else {
            logWarn(QStringLiteral("WebDAV delete of %1 failed: %2").arg(localPath, error));
            *refusal = plain(500, "Delete failed");
        }
        return false;
    }
    return true;
}

void WebDavService::noteChanged(const QString& localPath) const
{
    if (fileIndex_)
        fileIndex_->markPathChanged(localPath);
}

HttpResponse WebDavService::handleDelete(const HttpRequest& request, const DavTarget& target, int level,
                                         const DavIdentity& identity) const
{
    if (level < DavReadWrite)
        return plain(403, "Forbidden");
    if (target.isDavRoot || target.isShareRoot)
        return plain(403, "Cannot delete share root");
    if (!entryExists(target.localPath))
        return plain(404, "Not Found");
    HttpResponse refused;
    if (!davConditionsHold(request, target.localPath, &refused))
        return refused;
    return discard(identity, target.localPath, &refused) ? plain(204, "") : refused;
}

HttpResponse WebDavService::handleCopyMove(const HttpRequest& request, const DavTarget& source, int level,
                                           const DavIdentity& identity, bool move) const
{
    if (level < DavReadWrite || source.isDavRoot || source.isShareRoot)
        return plain(403, "Forbidden");
    if (!entryExists(source.localPath))
        return plain(404, "Not Found");
    const QString header = request.header(QStringLiteral("destination"));
    if (header.isEmpty())
        return jsonError(QStringLiteral("destination_required"));

    DavTarget destination;
    QString error;
    if (!resolvePath(davDestinationPath(header), identity, &destination, &error) || destination.isDavRoot)
        return plain(409, "Conflict");
    if (accessLevel(destination.share, identity) < DavReadWrite)
        return davRefusal(identity.guest);
    // A share root is never replaced, and an item never lands on, in or above itself.
    if (destination.isShareRoot || overlaps(source.localPath, destination.localPath)) {
        // A source gone meanwhile resolves to nothing, which overlaps everything: it is 404.
        return entryExists(source.localPath) ? plain(403, "Forbidden") : plain(404, "Not Found");
    }

    const bool overwrite =
        request.header(QStringLiteral("overwrite"), QStringLiteral("T")).compare(QLatin1String("F"), Qt::CaseInsensitive) != 0;
    HttpResponse refused;
    if (!davConditionsHold(request, source.localPath, &refused))
        return refused;
    if (!entryExists(destination.localPath)) {
        if (refusedPlace(destination.localPath, &refused))
            return refused;
        if (!makeStorageFolders(parentOf(destination.localPath)))
            return writeFailure(errno, "Copy/Move failed");
    } else if (!overwrite) {
        return plain(412, "Precondition Failed");
    }

    // A copy (and a move between file systems) is made whole beside the destination before
    // anything there changes: a copy that fails, or whose source goes meanwhile, leaves the
    // destination as it was. A move within one file system is one rename. A MOVE must lose
    // nothing: its copy takes the service's temporaries too and keeps the times, and the source
    // goes only once the copy is in place.
    const bool byRename = move && onOneFileSystem(source.localPath, parentOf(destination.localPath));
    CopyOptions options;
    options.includeTemporaries = move;
    options.keepTimes = move;
    StagedCopy staged;
    // What a moving copy read: the source must still hold exactly that when the copy takes its
    // place (else it stays whole, 409), and only that goes afterwards.
    CopiedTree read;
    CopiedTree* const noted = move ? &read : nullptr;
    if (!byRename && !copyBesideDestination(source.localPath, destination.localPath, options, &staged.path, noted))
        return copyMoveFailure(source.localPath, errno);
    const auto sourceAsCopied = [&] { return !move || staged.path.isEmpty() || stillAsCopied(source.localPath, read); };
    if (!sourceAsCopied())
        return copyMoveFailure(source.localPath, errno);

    // The destination's turn, as every writer that replaces a file takes it: what another
    // writer put there goes into the trash before the item takes its place, never under it.
    FileWriteTurn turn(destination.localPath);
    const bool existed = entryExists(destination.localPath);
    if (existed) {
        if (!overwrite)
            return plain(412, "Precondition Failed");
        if (!discard(identity, destination.localPath, &refused))
            return refused;
    }
    // Never over an entry: one made there meanwhile by a road without turns stays.
    int placed = !sourceAsCopied() ? EBUSY : renameEntry(byRename ? source.localPath : staged.path, destination.localPath);
    bool copied = !byRename;
    if (placed == EXDEV && byRename) {
        // One volume mounted twice: the rename cannot cross, the copy can.
        copied = true;
        placed = copyBesideDestination(source.localPath, destination.localPath, options, &staged.path, noted)
                     ? (sourceAsCopied() ? renameEntry(staged.path, destination.localPath) : EBUSY)
                     : errno;
    }
    if (placed == EEXIST)
        return plain(412, "Precondition Failed");
    if (placed != 0)
        return copyMoveFailure(source.localPath, placed);
    staged.placed();
    if (move && copied && !removeMovedSource(source.localPath, read))
        logWarn(QStringLiteral("WebDAV move of %1 to %2 left part of the source behind").arg(source.localPath, destination.localPath));
    turn.release();
    // The new entry, and a moved item's absence from its old folder, are on disk before the answer.
    // A folder renamed away meanwhile took its entries along, synced by that rename: the move is done.
    const auto synced = [](const QString& folder) { return syncFolder(folder) || errno == ENOENT || errno == ENOTDIR; };
    if (!synced(parentOf(destination.localPath)) || (move && !synced(parentOf(source.localPath))))
        return davWriteFailure(errno, "Copy/Move failed");
    if (move && files_)
        files_->notePathMoved(identity.username, source.localPath, destination.localPath);
    noteChanged(destination.localPath); // the source is told with every write's target

    return existed ? plain(204, "") : plain(201, "Created");
}
