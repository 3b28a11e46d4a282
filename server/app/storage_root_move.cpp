#include "server/app/storage_root_move.h"

#include "common/atomic_file.h"
#include "common/crash_point.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/storage_mark.h"
#include "server/app/tree_copy.h"
#include "server/storage/crash_leftovers.h"
#include "server/storage/file_tree.h"
#include "server/storage/kept_aside_record.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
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
// set aside: from then on the new root's entries named in "entries" (the old root's) are the
// partial copy. An undo notes "copyRemoved" before it gives anything back, so an undo cut short
// and done again never takes a given-back entry for the copy.
QString moveRecordPath() { return dataDir() + QStringLiteral("/storage-move.json"); }

bool writeMoveRecord(const QJsonObject& record)
{
    return writeFileAtomic(moveRecordPath(), QJsonDocument(record).toJson(QJsonDocument::Compact));
}

bool writeMoveRecord(const StorageRootMove& move, bool copying, const QStringList& entries = {})
{
    QJsonObject record{{QStringLiteral("oldRoot"), move.oldRoot},
                       {QStringLiteral("newRoot"), move.newRoot},
                       {QStringLiteral("madeFolder"), move.madeFolder},
                       {QStringLiteral("setAside"), move.setAside},
                       {QStringLiteral("copying"), copying}};
    if (copying)
        record.insert(QStringLiteral("entries"), QJsonArray::fromStringList(entries));
    return writeMoveRecord(record);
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
    // Writes in flight finish into the old root first, so the copy takes them; later ones are
    // refused until the move ends.
    if (writes)
        writes->close();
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
    if (!writeMoveRecord(*this, true, treeEntries(oldRoot))) {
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

void forgetStorageRootMove() { QFile::remove(moveRecordPath()); }

namespace {
// A plain name of a root's top, as a record of ours lists it.
bool isTopEntryName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !liesBesideStorageTree(name);
}

// Why the record is none a move of this service could have written while `inUse` is the root
// in use; empty when it is. A record whose new root is in use is a finished move.
QString moveRecordFault(const QJsonObject& record, const QString& inUse)
{
    const QString oldRoot = record.value(QStringLiteral("oldRoot")).toString();
    const QString newRoot = record.value(QStringLiteral("newRoot")).toString();
    const QString setAside = record.value(QStringLiteral("setAside")).toString();
    const QString madeFolder = record.value(QStringLiteral("madeFolder")).toString();
    if (oldRoot != inUse)
        return QStringLiteral("it moves from %1, not from the storage root in use %2").arg(oldRoot, inUse);
    if (!QDir::isAbsolutePath(newRoot) || QDir::cleanPath(newRoot) != newRoot || newRoot == QDir::rootPath())
        return QStringLiteral("the new root %1 is no plain folder").arg(newRoot);
    if (isSameOrInside(oldRoot, newRoot) || isSameOrInside(newRoot, oldRoot))
        return QStringLiteral("the new root %1 overlaps the storage root").arg(newRoot);
    const QString data = QDir::cleanPath(dataDir());
    if (isSameOrInside(newRoot, data) || isSameOrInside(data, newRoot))
        return QStringLiteral("the new root %1 overlaps the data directory").arg(newRoot);
    if (!setAside.isEmpty()
        && (QFileInfo(setAside).path() != newRoot || !QFileInfo(setAside).fileName().startsWith(kSetAsidePrefix)
            || QDir::cleanPath(setAside) != setAside))
        return QStringLiteral("%1 is not what a move sets aside in %2").arg(setAside, newRoot);
    if (!madeFolder.isEmpty() && !isSameOrInside(madeFolder, newRoot))
        return QStringLiteral("%1 does not hold the new root %2").arg(madeFolder, newRoot);
    for (const QJsonValue& entry : record.value(QStringLiteral("entries")).toArray()) {
        if (!isTopEntryName(entry.toString()))
            return QStringLiteral("it lists %1 as an entry").arg(entry.toString());
    }
    return QString();
}

// The new root's entries that are the partial copy: those the record lists (an older record
// lists none) that the old root holds too. A name the old tree never held was never copied,
// whatever a record says.
QStringList partialCopyEntries(const QJsonObject& record, const QString& oldRoot, const QString& newRoot)
{
    const QStringList held = treeEntries(oldRoot);
    const QStringList copiedNames = record.contains(QStringLiteral("entries"))
                                        ? record.value(QStringLiteral("entries")).toVariant().toStringList()
                                        : held;
    QStringList found;
    for (const QString& name : treeEntries(newRoot)) {
        if (copiedNames.contains(name) && held.contains(name))
            found << name;
    }
    return found;
}
} // namespace

// What is in the new root's top and the record names as copied is the copy; names the old tree
// never held are left alone, whoever put them there.
void undoStorageRootMoveCutShort()
{
    QFile file(moveRecordPath());
    if (!file.open(QIODevice::ReadOnly))
        return;
    QJsonObject record = QJsonDocument::fromJson(file.read(65536)).object();
    file.close();
    const QString oldRoot = record.value(QStringLiteral("oldRoot")).toString();
    const QString newRoot = record.value(QStringLiteral("newRoot")).toString();
    const QString setAside = record.value(QStringLiteral("setAside")).toString();
    const QString inUse = QDir::cleanPath(storageRoot());
    if (!newRoot.isEmpty() && newRoot == inUse) {
        forgetStorageRootMove(); // finished: the new root is in use
        return;
    }
    const QString fault = moveRecordFault(record, inUse);
    if (!fault.isEmpty()) {
        keepRecordAside(moveRecordPath(), fault);
        return;
    }
    int removed = 0;
    if (record.value(QStringLiteral("copying")).toBool() && !record.value(QStringLiteral("copyRemoved")).toBool()) {
        for (const QString& name : partialCopyEntries(record, oldRoot, newRoot)) {
            const QString path = newRoot + QLatin1Char('/') + name;
            if (!removeItem(path)) {
                logWarn(QStringLiteral("Storage move from %1 to %2 was cut short; cannot remove its partial copy %3")
                            .arg(oldRoot, newRoot, path));
                return; // noted still, for the next start
            }
            ++removed;
        }
        record.insert(QStringLiteral("copyRemoved"), true);
        if (!writeMoveRecord(record)) {
            logWarn(QStringLiteral("Storage move from %1 to %2 was cut short; cannot note its partial copy removed")
                        .arg(oldRoot, newRoot));
            return;
        }
        crashPointForTests("storage-root-copy-removed");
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
            crashPointForTests("storage-root-given-back");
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
