#include "common/storage_mark.h"

#include "common/atomic_file.h"
#include "common/logger.h"
#include "common/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <sys/stat.h>

namespace {
const char kMarkText[] = "This folder is a KOVA storage root. Keep this file: without it the service serves nothing here.\n";

struct MarkState {
    QMutex mutex;
    QString settledRoot;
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

void noteSettled(const QString& root, bool missing)
{
    QMutexLocker lock(&state().mutex);
    state().settledRoot = root;
    state().reportedMissing = missing;
}
} // namespace

QString storageMarkPath(const QString& root)
{
    return QDir::cleanPath(root) + QStringLiteral("/.trash/.kova-storage");
}

bool hasStorageMark(const QString& root)
{
    struct stat info;
    return ::lstat(QFile::encodeName(storageMarkPath(root)).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

bool writeStorageMark(const QString& root)
{
    const QString mark = storageMarkPath(root);
    return QDir().mkpath(QFileInfo(mark).absolutePath()) && writeFileAtomic(mark, QByteArray(kMarkText));
}

bool settleStorageRoot()
{
    const QString root = QDir::cleanPath(storageRoot());
    if (hasStorageMark(root)) {
        noteSettled(root, false);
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
            noteSettled(root, false);
            return true;
        }
        logError(QStringLiteral("Storage root %1: cannot write its mark %2").arg(root, storageMarkPath(root)));
    } else {
        logError(QStringLiteral("Storage root %1 is missing (%2 without its mark %3; is its disk mounted?): "
                                "files there are refused until it is back")
                     .arg(root, exists ? QStringLiteral("empty") : QStringLiteral("not there"), storageMarkPath(root)));
    }
    noteSettled(root, true);
    return false;
}

bool storageRootMissing()
{
    const QString root = QDir::cleanPath(storageRoot());
    const bool missing = !hasStorageMark(root);
    QMutexLocker lock(&state().mutex);
    if (root != state().settledRoot)
        return false; // never set up by this process: nothing to compare with
    if (missing != state().reportedMissing) {
        state().reportedMissing = missing;
        if (missing)
            logError(QStringLiteral("Storage root %1 lost its mark %2 (its disk unmounted?): files there are refused")
                         .arg(root, storageMarkPath(root)));
        else
            logInfo(QStringLiteral("Storage root %1 is back with its mark").arg(root));
    }
    return missing;
}
