#include "server/app/storage_root_move.h"

#include "common/atomic_file.h"
#include "common/crash_point.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/storage_mark.h"
#include "server/app/tree_copy.h"
#include "server/storage/crash_leftovers.h"
#include "server/storage/file_tree.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <sys/stat.h>

namespace {
const QString kSetAsidePrefix = QStringLiteral(".kova-before-move-");

bool renameWithin(const QString& from, const QString& to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// A move under way, noted in the data directory before the new root is touched, so that a
// start after a kill knows what to undo. "copying" is true once everything the new root held is
// set aside: from then on its tree entries are the partial copy.
QString moveRecordPath() { return dataDir() + QStringLiteral("/storage-move.json"); }

bool writeMoveRecord(const StorageRootMove& move, bool copying)
{
    const QJsonObject record{{QStringLiteral("oldRoot"), move.oldRoot},
                             {QStringLiteral("newRoot"), move.newRoot},
                             {QStringLiteral("madeFolder"), move.madeFolder},
                             {QStringLiteral("setAside"), move.setAside},
                             {QStringLiteral("copying"), copying}};
    return writeFileAtomic(moveRecordPath(), QJsonDocument(record).toJson(QJsonDocument::Compact));
}

QStringList treeEntries(const QString& root)
{
    QStringList names;
    for (const QString& name :
         QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        if (!liesBesideStorageTree(name))
            names << name;
    }
    return names;
}
} // namespace

bool liesBesideStorageTree(const QString& name)
{
    return name == QLatin1String("lost+found") || name.startsWith(kSetAsidePrefix);
}

void StorageRootMove::copy(const std::function<bool()>& cancelled)
{
    filesCopied = 0;
    copyError.clear();
    copied = false;
    // Renames within one file system: no room needed, and all of it comes back on failure.
    const QStringList names = treeEntries(newRoot);
    if (!names.isEmpty())
        setAside = newRoot + QLatin1Char('/') + kSetAsidePrefix
                   + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    if (!writeMoveRecord(*this, false)) {
        copyError = QStringLiteral("写入失败: %1").arg(moveRecordPath());
        setAside.clear();
        return;
    }
    if (!names.isEmpty()) {
        if (::mkdir(QFile::encodeName(setAside).constData(), 0700) != 0) {
            copyError = QStringLiteral("写入失败: %1").arg(setAside);
            setAside.clear();
            return;
        }
        for (const QString& name : names) {
            if (!renameWithin(newRoot + QLatin1Char('/') + name, setAside + QLatin1Char('/') + name)) {
                copyError = QStringLiteral("写入失败: %1/%2").arg(newRoot, name);
                return;
            }
            setAsideNames << name;
        }
    }
    crashPointForTests("storage-root-set-aside");
    if (!writeMoveRecord(*this, true)) {
        copyError = QStringLiteral("写入失败: %1").arg(moveRecordPath());
        return;
    }
    TreeCopyOptions options;
    const QString sourceTop = QDir::cleanPath(oldRoot);
    const QString sourceMark = storageMarkPath(oldRoot);
    // An upload's or a PUT's temporary belongs to the old root's transfer; a copy of it in the
    // new root would be noted nowhere and never swept. The new root gets a mark of its own.
    options.leaveOut = [sourceTop, sourceMark](const QString& path) {
        const QFileInfo entry(path);
        return isNotedTemporary(path) || path == sourceMark
               || (entry.path() == sourceTop && liesBesideStorageTree(entry.fileName()));
    };
    options.cancelled = cancelled;
    options.made = &made;
    copied = copyTree(oldRoot, newRoot, &filesCopied, &copyError, options);
    if (copied)
        crashPointForTests("storage-root-copied");
}

void StorageRootMove::takeBackCopy()
{
    removeMade(made);
    made.clear();
    for (const QString& name : setAsideNames)
        renameWithin(setAside + QLatin1Char('/') + name, newRoot + QLatin1Char('/') + name);
    setAsideNames.clear();
    if (!setAside.isEmpty())
        QDir().rmdir(setAside);
    setAside.clear();
}

void removeEmptyFoldersUpTo(const QString& path, const QString& outermost)
{
    if (outermost.isEmpty() || !isSameOrInside(outermost, path))
        return;
    for (QString folder = QDir::cleanPath(path); isSameOrInside(outermost, folder); folder = QFileInfo(folder).path()) {
        if (!QDir().rmdir(folder))
            return;
    }
}

void forgetStorageRootMove() { QFile::remove(moveRecordPath()); }

// What is in the new root's top and was in the old one's is the copy; names the old tree never
// held are left alone, whoever put them there.
void undoStorageRootMoveCutShort()
{
    QFile file(moveRecordPath());
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonObject record = QJsonDocument::fromJson(file.read(65536)).object();
    file.close();
    const QString oldRoot = record.value(QStringLiteral("oldRoot")).toString();
    const QString newRoot = record.value(QStringLiteral("newRoot")).toString();
    const QString setAside = record.value(QStringLiteral("setAside")).toString();
    const QString inUse = QDir::cleanPath(storageRoot());
    if (oldRoot.isEmpty() || newRoot.isEmpty() || newRoot == inUse
        || (!setAside.isEmpty() && !isSameOrInside(newRoot, setAside))) {
        // Finished (the new root is in use), or no record of ours.
        forgetStorageRootMove();
        return;
    }
    int removed = 0;
    if (record.value(QStringLiteral("copying")).toBool()) {
        const QStringList copiedNames = treeEntries(oldRoot);
        for (const QString& name : treeEntries(newRoot)) {
            if (!copiedNames.contains(name))
                continue;
            const QString path = newRoot + QLatin1Char('/') + name;
            if (!removeItem(path)) {
                logWarn(QStringLiteral("Storage move from %1 to %2 was cut short; cannot remove its partial copy %3")
                            .arg(oldRoot, newRoot, path));
                return; // noted still, for the next start
            }
            ++removed;
        }
    }
    int givenBack = 0;
    if (!setAside.isEmpty()) {
        for (const QString& name : QDir(setAside).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            if (!renameWithin(setAside + QLatin1Char('/') + name, newRoot + QLatin1Char('/') + name)) {
                logWarn(QStringLiteral("Storage move from %1 to %2 was cut short; cannot give back %3/%4")
                            .arg(oldRoot, newRoot, setAside, name));
                return;
            }
            ++givenBack;
        }
        QDir().rmdir(setAside);
    }
    removeEmptyFoldersUpTo(newRoot, record.value(QStringLiteral("madeFolder")).toString());
    forgetStorageRootMove();
    logInfo(QStringLiteral("Storage move from %1 to %2 was cut short; undone: %3 entries of its partial copy removed, "
                           "%4 entries the new folder held given back")
                .arg(oldRoot, newRoot)
                .arg(removed)
                .arg(givenBack));
}
