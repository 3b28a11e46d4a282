#include "server/app/storage_root_move.h"

#include "common/storage_mark.h"
#include "server/app/tree_copy.h"
#include "server/storage/crash_leftovers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <sys/stat.h>

namespace {
const QString kSetAsidePrefix = QStringLiteral(".kova-before-move-");

bool renameEntry(const QString& from, const QString& to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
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
    if (!names.isEmpty()) {
        setAside = newRoot + QLatin1Char('/') + kSetAsidePrefix
                   + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
        if (::mkdir(QFile::encodeName(setAside).constData(), 0700) != 0) {
            copyError = QStringLiteral("写入失败: %1").arg(setAside);
            setAside.clear();
            return;
        }
        for (const QString& name : names) {
            if (!renameEntry(newRoot + QLatin1Char('/') + name, setAside + QLatin1Char('/') + name)) {
                copyError = QStringLiteral("写入失败: %1/%2").arg(newRoot, name);
                return;
            }
            setAsideNames << name;
        }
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
}

void StorageRootMove::takeBackCopy()
{
    removeMade(made);
    made.clear();
    for (const QString& name : setAsideNames)
        renameEntry(setAside + QLatin1Char('/') + name, newRoot + QLatin1Char('/') + name);
    setAsideNames.clear();
    if (!setAside.isEmpty())
        QDir().rmdir(setAside);
    setAside.clear();
}
