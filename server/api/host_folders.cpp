/*
 * Backs a folder picker on the host: it checks a requested path or name, finds the parent, and
 * creates or renames folders. Paths go through QDir::cleanPath first, so the comparisons work on
 * one spelling of separators and dot segments. Renaming refuses a folder that is or holds the
 * storage root or data directory before it touches the disk. The checks return false and put a
 * user-facing text in the error, and existence is tested with lstat so that links count as entries
 * themselves.
 */
#include "server/api/host_folders.h"

#include "common/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace {
constexpr int kMaxNameLength = 255;
constexpr int kMaxNewFolderTries = 999;
const char kNewFolderName[] = "新建文件夹";
const char* const kDeviceNames[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                    "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Returning false lets a caller report and leave in one statement. The text is decoded as UTF-8,
// and a null error pointer is accepted.
bool fail(QString* error, const char* text)
{
    if (error)
        *error = QString::fromUtf8(text);
    return false;
}

// The root already ends in a slash, so none is added there. Cleaning also resolves dot segments: a
// name of ".." under "/srv/media" would give "/srv", so names must be validated before they come
// here.
QString childPath(const QString& folder, const QString& name)
{
    return nativeFolderPath(folder == QLatin1String("/") ? folder + name : folder + QLatin1Char('/') + name);
}

// Only the part before the first dot counts, in any letter case: "con.tar.gz" is refused as "CON",
// while "console" passes.
bool isDeviceName(const QString& name)
{
    const QString stem = name.section(QLatin1Char('.'), 0, 0).toUpper();
    for (const char* device : kDeviceNames) {
        if (stem == QLatin1String(device))
            return true;
    }
    return false;
}

// The path as given and as it resolves through links; the second is empty for a missing path.
QStringList spellings(const QString& path)
{
    QStringList forms{QDir::cleanPath(path)};
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (!canonical.isEmpty() && canonical != forms.first())
        forms << canonical;
    return forms;
}

// Device and inode together identify an entry, whatever its spelling. lstat does not follow links,
// so a symlink is not taken for the folder it points to.
bool sameEntry(const QString& a, const QString& b)
{
    struct stat first;
    struct stat second;
    return ::lstat(QFile::encodeName(a).constData(), &first) == 0
           && ::lstat(QFile::encodeName(b).constData(), &second) == 0 && first.st_dev == second.st_dev
           && first.st_ino == second.st_ino;
}

// A dangling symlink also counts as existing here, because its name is taken even though its
// target is gone.
bool entryExists(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}
} // namespace

QString nativeFolderPath(const QString& path)
{
    if (path.isEmpty())
        return QString();
    return QDir::cleanPath(path);
}

QString normalizeFolderPath(const QString& path)
{
    QString folder = nativeFolderPath(path);
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder;
}

bool isStorageRootFolder(const QString& path)
{
    const QString root = storageRoot();
    return !root.isEmpty() && !path.isEmpty() && normalizeFolderPath(root) == normalizeFolderPath(path);
}

bool holdsServiceFolders(const QString& path)
{
    for (const QString& folder : spellings(path)) {
        for (const QString& kept : {storageRoot(), dataDir()}) {
            if (kept.isEmpty())
                continue;
            for (const QString& keptForm : spellings(kept)) {
                // The added slash keeps the match on whole path components: "/srv" holds
                // "/srv/data" but not "/srv2". The root is its own prefix, since "//" would match
                // no cleaned path.
                const QString prefix = folder == QLatin1String("/") ? folder : folder + QLatin1Char('/');
                if (keptForm == folder || keptForm.startsWith(prefix))
                    return true;
            }
        }
    }
    return false;
}

bool validateHostFolder(const QString& input, QString* folder, QString* error)
{
    QString text = input.trimmed();
    if (text.isEmpty()) {
        folder->clear();
        return true;
    }
    // Backslashes must turn into slashes before the checks below, so that a UNC path typed with
    // backslashes is caught by the same "//" test.
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Device namespaces and UNC shares have no place on this host; a NUL would cut the path short.
    if (text.startsWith(QLatin1String("//")) || !text.startsWith(QLatin1Char('/')) || text.contains(QChar(0)))
        return fail(error, "路径无效");
    const QFileInfo info(nativeFolderPath(text));
    if (!info.exists() || !info.isDir())
        return fail(error, "目录不存在");
    *folder = nativeFolderPath(info.absoluteFilePath());
    return true;
}

// "/srv/media" gives "/srv", "/srv" gives "/", and "/" gives the empty path, which ends the walk
// upwards.
QString parentFolderPath(const QString& folder)
{
    const QString cleaned = nativeFolderPath(folder);
    if (cleaned.isEmpty() || cleaned == QLatin1String("/"))
        return QString();
    const QString parent = nativeFolderPath(QFileInfo(cleaned).absolutePath());
    return parent == cleaned ? QString() : parent;
}

bool validateFolderName(const QString& name, QString* error)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.endsWith(QLatin1Char(' ')) || name.endsWith(QLatin1Char('.')) || name.size() > kMaxNameLength)
        return fail(error, "名称无效");
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || QStringLiteral("\\/:*?\"<>|").contains(c))
            return fail(error, "名称无效");
    }
    if (isDeviceName(name))
        return fail(error, "名称无效");
    return true;
}

bool makeNewFolder(const QString& directory, QString* name, QString* error)
{
    for (int n = 1; n <= kMaxNewFolderTries; ++n) {
        // The first try carries no number and the second is already "(2)", so the loop counter is
        // also the number shown.
        const QString candidate = n == 1 ? QString::fromUtf8(kNewFolderName)
                                         : QStringLiteral("%1 (%2)").arg(QString::fromUtf8(kNewFolderName)).arg(n);
        const QString path = childPath(directory, candidate);
        if (entryExists(path))
            continue;
        // mkdir itself refuses a name taken meanwhile.
        if (::mkdir(QFile::encodeName(path).constData(), 0755) == 0) {
            *name = candidate;
            return true;
        }
    }
    return fail(error, "无法创建文件夹");
}

bool renameHostFolder(const QString& directory, const QString& from, const QString& to, QString* created,
                      QString* error)
{
    const QString source = childPath(directory, from);
    if (isStorageRootFolder(source) || holdsServiceFolders(source))
        return fail(error, "不能重命名当前存储根目录");
    if (!QFileInfo(source).isDir())
        return fail(error, "目录不存在");
    // Tested after the protection and existence checks, so an unchanged name still fails for a
    // protected or missing folder.
    if (from == to) {
        *created = source;
        return true;
    }
    const QString target = childPath(directory, to);
    // A target may only "exist" as the source itself, seen through a case-blind file system.
    const bool sameFolder = entryExists(target) && sameEntry(source, target);
    if (entryExists(target) && !sameFolder)
        return fail(error, "文件夹已存在");
    const QByteArray sourceName = QFile::encodeName(source);
    const QByteArray targetName = QFile::encodeName(target);
    // RENAME_NOREPLACE makes the kernel refuse an existing target in the same step as the rename,
    // so an entry that appears after the check above is not overwritten.
    int result = ::renameat2(AT_FDCWD, sourceName.constData(), AT_FDCWD, targetName.constData(), RENAME_NOREPLACE);
    // Changing "Music" to "music" on a case-blind file system finds the source itself as the
    // target. Only then is the plain, replacing rename used.
    if (result != 0 && errno == EEXIST && sameFolder)
        result = ::rename(sourceName.constData(), targetName.constData());
    if (result != 0)
        return fail(error, errno == EEXIST ? "文件夹已存在" : "无法重命名");
    *created = target;
    return true;
}
