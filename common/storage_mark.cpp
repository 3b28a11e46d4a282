#include "common/storage_mark.h"

#include "common/atomic_file.h"
#include "common/logger.h"
#include "common/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {
const char kMarkText[] = "This folder is a KOVA storage root. Keep this file: without it the service serves nothing here.\n";

thread_local std::function<void()> afterMarkSeen;

// The mark below the root, for looks through a descriptor of the root.
const char kMarkBelowRoot[] = ".trash/.kova-storage";

// Which folder a root's path named when its mark was last seen: a disk unmounted leaves its
// mount point there, another folder.
struct FolderIdentity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderIdentity& other) const
    {
        return known && other.known && device == other.device && inode == other.inode;
    }
};

FolderIdentity identityOf(const QString& folder)
{
    struct stat info;
    FolderIdentity identity;
    if (::stat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISDIR(info.st_mode)) {
        identity.known = true;
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
    }
    return identity;
}

struct MarkState {
    QMutex mutex;
    QString settledRoot; // as storageRoot() names it
    QByteArray settledMark; // its mark, encoded for the file system
    FolderIdentity markedFolder;
    bool reportedMissing = false;
};

MarkState& state()
{
    static MarkState instance;
    return instance;
}

// Entries that make a root hold something; a fresh file system's lost+found does not.
bool holdsAnything(const QString& root)
{
    const QStringList entries =
        QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : entries) {
        if (name != QLatin1String("lost+found"))
            return true;
    }
    return false;
}

bool isMarkFile(const QByteArray& mark)
{
    struct stat info;
    return ::lstat(mark.constData(), &info) == 0 && S_ISREG(info.st_mode);
}

// The mark removed by hand (or the trash emptied with it) from the folder that held it, which
// still holds the household's tree: taken as ours again, as at start. Another folder in its
// place (an unmounted disk's mount point, where a request may just have made a folder) and a
// root that holds nothing stay missing.
bool markedAgain(const QString& root, const QByteArray& mark, const FolderIdentity& markedFolder)
{
    static QMutex writing;
    QMutexLocker lock(&writing);
    if (isMarkFile(mark))
        return true; // another request marked it meanwhile
    if (!(identityOf(root) == markedFolder) || !holdsAnything(root))
        return false;
    static bool failureLogged = false; // once, not on every request
    if (!writeStorageMark(root)) {
        if (!failureLogged)
            logError(QStringLiteral("Storage root %1: cannot write its mark %2").arg(root, storageMarkPath(root)));
        failureLogged = true;
        return false;
    }
    failureLogged = false;
    logWarn(QStringLiteral("Storage root %1 lost its mark %2 while it holds the household's files; marked it again")
                .arg(root, storageMarkPath(root)));
    return true;
}

void noteSettled(const QString& root, bool missing)
{
    QMutexLocker lock(&state().mutex);
    state().settledRoot = root;
    state().settledMark = QFile::encodeName(storageMarkPath(root));
    state().reportedMissing = missing;
    state().markedFolder = missing ? FolderIdentity() : identityOf(QDir::cleanPath(root));
}

bool markSeenThrough(int rootFd)
{
    struct stat info;
    return ::fstatat(rootFd, kMarkBelowRoot, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

// Kept in the data directory: the disk that holds the mark may be the one away.
bool recordMarked(const QString& root)
{
    if (writeFileAtomic(storageMarkedRecordPath(), QFile::encodeName(QDir::cleanPath(root)) + '\n'))
        return true;
    logError(QStringLiteral("Cannot record in %1 that the storage root %2 is marked")
                 .arg(storageMarkedRecordPath(), QDir::cleanPath(root)));
    return false;
}
} // namespace

QString storageMarkedRecordPath() { return dataDir() + QStringLiteral("/storage-marked"); }

bool dataDirMarkedARoot()
{
    struct stat info;
    return ::lstat(QFile::encodeName(storageMarkedRecordPath()).constData(), &info) == 0;
}

QString storageMarkPath(const QString& root)
{
    return QDir::cleanPath(root) + QStringLiteral("/.trash/.kova-storage");
}

bool hasStorageMark(const QString& root) { return isMarkFile(QFile::encodeName(storageMarkPath(root))); }

bool writeStorageMark(const QString& root)
{
    const QString mark = storageMarkPath(root);
    return QDir().mkpath(QFileInfo(mark).absolutePath()) && writeFileAtomic(mark, QByteArray(kMarkText))
           && recordMarked(root);
}

bool settleStorageRoot()
{
    const QString named = storageRoot();
    const QString root = QDir::cleanPath(named);
    if (hasStorageMark(root)) {
        if (!dataDirMarkedARoot()) // marked by a version that kept no record
            recordMarked(root);
        noteSettled(named, false);
        return true;
    }
    const bool exists = QFileInfo(root).isDir();
    const bool holds = exists && holdsAnything(root);
    const bool dataInUse = QFileInfo::exists(sharesFilePath());
    // Once a root was marked, an unmarked one is its disk away: what it holds was made on the
    // folder beneath, and adopting it would hide the household's tree once the disk is back.
    if ((holds || !dataInUse) && !dataDirMarkedARoot()) {
        if ((QDir().mkpath(root) && writeStorageMark(root))) {
            if (holds)
                logInfo(QStringLiteral("Storage root %1 had no mark yet; marked it as this service's: %2")
                            .arg(root, storageMarkPath(root)));
            noteSettled(named, false);
            return true;
        }
        logError(QStringLiteral("Storage root %1: cannot write its mark %2").arg(root, storageMarkPath(root)));
    } else {
        const QString found = !exists ? QStringLiteral("not there")
                              : holds ? QStringLiteral("holding files")
                                      : QStringLiteral("empty");
        logError(QStringLiteral("Storage root %1 is missing (%2 without its mark %3; is its disk mounted?): "
                                "files there are refused until it is back")
                     .arg(root, found, storageMarkPath(root)));
    }
    noteSettled(named, true);
    return false;
}

bool storageRootMissing()
{
    const QString root = storageRoot();
    QByteArray mark;
    FolderIdentity markedFolder;
    bool reportedMissing = false;
    {
        QMutexLocker lock(&state().mutex);
        if (root != state().settledRoot)
            return false; // never set up by this process: nothing to compare with
        mark = state().settledMark;
        markedFolder = state().markedFolder;
        reportedMissing = state().reportedMissing;
    }
    const bool seen = isMarkFile(mark);
    if (seen && !reportedMissing) {
        if (afterMarkSeen)
            std::exchange(afterMarkSeen, nullptr)();
        return false; // the common case: one stat
    }
    const QString cleanRoot = QDir::cleanPath(root);
    const bool missing = !seen && !markedAgain(cleanRoot, mark, markedFolder);
    const FolderIdentity folder = missing ? FolderIdentity() : identityOf(cleanRoot);
    QMutexLocker lock(&state().mutex);
    if (root != state().settledRoot)
        return false; // settled anew meanwhile
    if (!missing)
        state().markedFolder = folder;
    if (missing != state().reportedMissing) {
        state().reportedMissing = missing;
        if (missing)
            logError(QStringLiteral("Storage root %1 lost its mark %2 (its disk unmounted?): files there are refused")
                         .arg(cleanRoot, storageMarkPath(cleanRoot)));
        else
            logInfo(QStringLiteral("Storage root %1 is back with its mark").arg(cleanRoot));
    }
    return missing;
}

int openMarkedStorageRoot()
{
    const QString root = storageRoot();
    const QString cleanRoot = QDir::cleanPath(root);
    const QByteArray folder = QFile::encodeName(cleanRoot);
    bool settled = false;
    {
        QMutexLocker lock(&state().mutex);
        settled = root == state().settledRoot;
    }
    if (!settled) {
        QDir().mkpath(cleanRoot);
        return ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    for (int look = 0; look < 2; ++look) {
        const int rootFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (rootFd >= 0 && markSeenThrough(rootFd))
            return rootFd;
        if (rootFd >= 0)
            ::close(rootFd);
        // A mark removed by hand is written again by the look every request makes; then once more.
        if (storageRootMissing())
            break;
    }
    errno = ENODEV;
    return -1;
}

void setAfterMarkSeenForTests(std::function<void()> hook) { afterMarkSeen = std::move(hook); }
