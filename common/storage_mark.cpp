#include "common/storage_mark.h"

#include "common/atomic_file.h"
#include "common/logger.h"
#include "common/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <chrono>
#include <sys/stat.h>

namespace {
const char kMarkText[] = "This folder is a KOVA storage root. Keep this file: without it the service serves nothing here.\n";

// A root found marked is taken as there for this long: every file request asks, and one stat
// per quarter second is all that costs, while a disk gone is seen almost at once.
constexpr std::chrono::milliseconds kMarkSeenFor(250);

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
    std::chrono::steady_clock::time_point markSeenUntil;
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
    state().markSeenUntil = {};
    state().markedFolder = missing ? FolderIdentity() : identityOf(QDir::cleanPath(root));
}
} // namespace

QString storageMarkPath(const QString& root)
{
    return QDir::cleanPath(root) + QStringLiteral("/.trash/.kova-storage");
}

bool hasStorageMark(const QString& root) { return isMarkFile(QFile::encodeName(storageMarkPath(root))); }

bool writeStorageMark(const QString& root)
{
    const QString mark = storageMarkPath(root);
    return QDir().mkpath(QFileInfo(mark).absolutePath()) && writeFileAtomic(mark, QByteArray(kMarkText));
}

bool settleStorageRoot()
{
    const QString named = storageRoot();
    const QString root = QDir::cleanPath(named);
    if (hasStorageMark(root)) {
        noteSettled(named, false);
        return true;
    }
    const bool exists = QFileInfo(root).isDir();
    const bool holds = exists && holdsAnything(root);
    const bool dataInUse = QFileInfo::exists(sharesFilePath());
    if (holds || !dataInUse) {
        if ((QDir().mkpath(root) && writeStorageMark(root))) {
            if (holds)
                logInfo(QStringLiteral("Storage root %1 had no mark yet; marked it as this service's: %2")
                            .arg(root, storageMarkPath(root)));
            noteSettled(named, false);
            return true;
        }
        logError(QStringLiteral("Storage root %1: cannot write its mark %2").arg(root, storageMarkPath(root)));
    } else {
        logError(QStringLiteral("Storage root %1 is missing (%2 without its mark %3; is its disk mounted?): "
                                "files there are refused until it is back")
                     .arg(root, exists ? QStringLiteral("empty") : QStringLiteral("not there"), storageMarkPath(root)));
    }
    noteSettled(named, true);
    return false;
}

bool storageRootMissing()
{
    const QString root = storageRoot();
    QByteArray mark;
    FolderIdentity markedFolder;
    {
        QMutexLocker lock(&state().mutex);
        if (root != state().settledRoot)
            return false; // never set up by this process: nothing to compare with
        if (!state().reportedMissing && std::chrono::steady_clock::now() < state().markSeenUntil)
            return false;
        mark = state().settledMark;
        markedFolder = state().markedFolder;
    }
    const QString cleanRoot = QDir::cleanPath(root);
    const bool missing = !isMarkFile(mark) && !markedAgain(cleanRoot, mark, markedFolder);
    const FolderIdentity seen = missing ? FolderIdentity() : identityOf(cleanRoot);
    QMutexLocker lock(&state().mutex);
    if (root != state().settledRoot)
        return false; // settled anew meanwhile
    if (!missing) {
        state().markSeenUntil = std::chrono::steady_clock::now() + kMarkSeenFor;
        state().markedFolder = seen;
    }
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
