/*
 * Keeps a journal of hidden temporaries on disk, so that a later run can remove what a killed one
 * left. A note is a small file whose name derives from the temporary's path and whose content is
 * that path; no state is held in memory. Callers note a path before creating the file and forget
 * it afterwards, or discard it through the descriptor still open. The start-up sweep reads the
 * notes back and deletes a path only when its name has a known form and it lies in the storage
 * tree. State-file temporaries have no notes and are recognised by name alone.
 */
#include "server/storage/crash_leftovers.h"

#include "common/atomic_file.h"
#include "common/logger.h"
#include "common/paths.h"
#include "server/storage/file_name_bytes.h"
#include "server/storage/file_tree.h"
#include "server/storage/kept_aside_record.h"
#include "server/storage/lmsd_reader.h"
#include "server/storage/path_text.h"
#include "server/storage/resolved_path.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int kPartialIdDigits = 16;
constexpr int kUploadIdDigits = 32;
const QLatin1String kUploadSuffix(".upload");
// Keeps "." + name + "." + 32 hex digits + ".upload" within the 255-byte name limit, counted in
// UTF-8 bytes: a long Chinese name reaches that limit long before 255 characters.
constexpr int kMaxStemBytes = 100;
// A path is a few hundred bytes; anything much longer is no note of ours.
constexpr qint64 kMaxNoteBytes = 65536;

// One note per temporary, named by its path: noting and forgetting need no shared state.
QString notePathOf(const QString& path)
{
    // The digest gives a file name of 40 characters however long the path is. It cannot be turned
    // back into the path, which is why the note's content holds it.
    const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(path), QCryptographicHash::Sha1).toHex();
    return temporariesJournalDir() + QLatin1Char('/') + QString::fromLatin1(digest);
}

bool writeNote(const QString& notePath, const QByteArray& bytes)
{
    const int fd = ::open(QFile::encodeName(notePath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A short write counts as failure, since a truncated path would name some other file. The
    // descriptor is closed in either case.
    const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    return ::close(fd) == 0 && written;
}

// "." + some name + "." + `digits` hex digits + `suffix`.
bool isHiddenWithHexId(const QString& name, int digits, const QString& suffix)
{
    // The shortest match has a one-character name: with 32 digits and ".upload" that is 3 + 32 + 7
    // = 42 characters. This also keeps the index below from going negative.
    if (!name.startsWith(QLatin1Char('.')) || name.size() < 1 + 1 + 1 + digits + suffix.size())
        return false;
    const int prefixLength = name.size() - suffix.size() - digits;
    return name.at(prefixLength - 1) == QLatin1Char('.') && isNameWithHexId(name, name.left(prefixLength), digits, suffix);
}
} // namespace

bool noteTemporary(const QString& path)
{
    const QString note = notePathOf(path);
    const QByteArray bytes = QFile::encodeName(path);
    // ENOENT means the journal folder is missing, so it is created and the note tried once more.
    // Other failures are not retried.
    if (writeNote(note, bytes) || (errno == ENOENT && QDir().mkpath(temporariesJournalDir()) && writeNote(note, bytes)))
        return true;
    logWarn(QStringLiteral("Cannot note the temporary %1 in %2").arg(path, temporariesJournalDir()));
    return false;
}

void forgetTemporary(const QString& path) { ::unlink(QFile::encodeName(notePathOf(path)).constData()); }

namespace {
// Where the open file lies now; empty when it has no name any more.
QString currentPathOfOpen(int fd)
{
    if (fd < 0)
        return QString();
    char buffer[4096];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return QString();
    // readlink adds no terminating zero, so the length comes from its result. Linux appends "
    // (deleted)" to the link of a file that has lost its name.
    const QByteArray path(buffer, int(n));
    return path.endsWith(" (deleted)") ? QString() : QFile::decodeName(path);
}

// Temporaries are made in the storage tree only: a note naming anything else (another place,
// a path through "..", a folder linked out of the tree) is none of ours.
bool liesInStorageTree(const QString& path)
{
    const QString root = QDir::cleanPath(storageRoot());
    const QString folder = path.left(path.lastIndexOf(QLatin1Char('/')));
    // The text checks come first; the folder is then checked apart from the last component, as the
    // temporary itself is never followed.
    return QDir::isAbsolutePath(path) && QDir::cleanPath(path) == path && isSameOrUnder(path, root) && path != root
           && staysInside(folder, root);
}

bool sameFile(int fd, const QString& path)
{
    struct stat open {};
    struct stat named {};
    // Device and inode together identify a file. With lstat, a link put at the path does not pass
    // for the file it points to.
    return ::fstat(fd, &open) == 0 && ::lstat(QFile::encodeName(path).constData(), &named) == 0
        && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}
} // namespace

void discardOpenTemporary(int fd, const QString& notedPath)
{
    const QString now = currentPathOfOpen(fd);
    // A file found under a new path is removed only if its name still has a temporary's form, so
    // one already renamed to its final name survives.
    if (!now.isEmpty() && now != notedPath && isCrashLeftoverName(now.mid(now.lastIndexOf(QLatin1Char('/')) + 1))
        && sameFile(fd, now))
        ::unlink(QFile::encodeName(now).constData());
    // Something else may occupy the noted path by now, hence the second identity check. The note
    // is dropped whether or not anything was unlinked.
    if (sameFile(fd, notedPath))
        ::unlink(QFile::encodeName(notedPath).constData());
    forgetTemporary(notedPath);
}

bool isNotedTemporary(const QString& path)
{
    return isCrashLeftoverName(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1))
        && QFileInfo::exists(notePathOf(path));
}

QString uploadTemporaryBeside(const QString& target)
{
    // Joined, not formatted: a folder name may hold "%2" or the like, which arg() would replace.
    const int slash = target.lastIndexOf(QLatin1Char('/'));
    // Without a slash, lastIndexOf gives -1: the folder part is empty and the whole target is the
    // name. A stem cut to 100 bytes makes 1 + 100 + 1 + 32 + 7 = 141 bytes.
    return target.left(slash + 1) + QLatin1Char('.') + leadingWithinUtf8Bytes(target.mid(slash + 1), kMaxStemBytes)
           + QLatin1Char('.') + QUuid::createUuid().toString(QUuid::Id128) + kUploadSuffix;
}

bool isCrashLeftoverName(const QString& name)
{
    return isHiddenWithHexId(name, kUploadIdDigits, kUploadSuffix)
        || isHiddenWithHexId(name, kPartialIdDigits, lmsdPartialSuffix()) || isMovingLeftover(name);
}

int removeCrashLeftovers()
{
    const QString journal = temporariesJournalDir();
    int removed = 0;
    for (const QString& name : QDir(journal).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        const QString notePath = journal + QLatin1Char('/') + name;
        QFile note(notePath);
        // An oversized or unreadable note yields an empty path, which counts as not present, so
        // only the note is removed.
        const QString path = note.size() <= kMaxNoteBytes && note.open(QIODevice::ReadOnly)
                                 ? QFile::decodeName(note.readAll())
                                 : QString();
        note.close();
        struct stat info {};
        const bool present = !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &info) == 0;
        // The name is tested before the place: a note naming an ordinary file loses its note while
        // the file stays.
        if (present && !isCrashLeftoverName(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1))) {
            logWarn(QStringLiteral("Not removing %1: the note in %2 names no temporary").arg(path, notePath));
        } else if (present && !liesInStorageTree(path)) {
            keepRecordAside(notePath, QStringLiteral("%1 lies outside the storage root %2").arg(path, storageRoot()));
            // Skips the removal below, which would otherwise delete the record at its old path.
            continue;
        } else if (present) {
            if (removeItem(path)) {
                ++removed;
                logInfo(QStringLiteral("Removed %1, left by an earlier run").arg(path));
            } else {
                logWarn(QStringLiteral("Cannot remove %1, left by an earlier run").arg(path));
                continue; // noted still, for the next start
            }
        }
        // Reached when the temporary was removed, was already gone, or was never validly named.
        QFile::remove(notePath);
    }
    return removed;
}

int removeStateWriteLeftovers()
{
    const QString folder = dataDir();
    int removed = 0;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!isWriteTemporaryName(name))
            continue;
        const QString path = folder + QLatin1Char('/') + name;
        // A failure is only logged and not counted; the next sweep finds the file again by its
        // name.
        if (QFile::remove(path)) {
            ++removed;
            logInfo(QStringLiteral("Removed %1, left by an earlier run").arg(path));
        } else {
            logWarn(QStringLiteral("Cannot remove %1, left by an earlier run").arg(path));
        }
    }
    return removed;
}
