#include "server/storage/file_service.h"

#include "common/logger.h"
#include "common/paths.h"
#include "common/storage_folders.h"
#include "common/storage_mark.h"
#include "server/accounts/user_names.h"
#include "server/storage/crash_leftovers.h"
#include "server/storage/path_text.h"
#include "server/storage/resolved_path.h"

#include <QDateTime>
#include <QDir>
#include <QtConcurrent>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>

namespace {
const QString kTrashFolder = QStringLiteral(".trash");

bool fail(QString* error, const char* code)
{
    if (error)
        *error = QString::fromLatin1(code);
    return false;
}

QString joined(const QString& base, const QString& relative)
{
    return relative.isEmpty() ? base : base + QLatin1Char('/') + relative;
}

// A root folder is made when missing, on the marked disk only. It nearly always exists: one
// stat settles that, where mkpath would try mkdir first and stat after it fails. False when the
// disk went since the request looked at its mark.
bool ensureFolder(const QString& path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode))
        return true;
    return makeStorageFolders(path) || errno != ENODEV;
}

// A link elsewhere in the storage root must not open the trash that ".trash" keeps closed.
bool leadsIntoTrash(const QString& target)
{
    const QString trash = resolvedPathOf(trashRootDir());
    const QString resolved = resolvedPathOf(target);
    return !trash.isEmpty() && !resolved.isEmpty() && isSameOrUnder(resolved, trash);
}
} // namespace

void FileService::init(bool serving)
{
    // Temporaries a killed run was writing would otherwise stay for ever. At start-up the caller
    // waits for the sweep before anything listens; while requests run (a new storage root) every
    // noted temporary is this run's own, and earlier runs' went at start-up.
    const QString root = storageRoot();
    if (!serving)
        leftoverSweep_ = QtConcurrent::run([] { removeCrashLeftovers(); });
    keepTrashRoom();
    logInfo(QStringLiteral("File service ready at %1").arg(root));
}

void FileService::waitForLeftoverSweep() { leftoverSweep_.waitForFinished(); }

void FileService::setMediaHooks(const MediaHooks& hooks) { media_ = hooks; }

void FileService::setAccountNames(std::function<QStringList()> names) { accountNames_ = std::move(names); }

QString FileService::resolvePath(const QString& user, const QString& logicalPath, QString* error, bool admin) const
{
    QString base;
    return resolveWithBase(user, logicalPath, admin, &base, error);
}

QString FileService::resolveFormerPath(const QString& user, const QString& logicalPath, QString* error, bool admin) const
{
    QString base;
    return resolveWithBase(user, logicalPath, admin, &base, error, NameRule::FormerNames);
}

QString FileService::resolveWithBase(const QString& user, const QString& logicalPath, bool admin, QString* base,
                                     QString* error, NameRule rule) const
{
    // Every logical root lies in the storage root: none is served from a disk that is not there.
    if (storageRootMissing()) {
        fail(error, "storage_missing");
        return QString();
    }
    // Blanks at the end belong to the last name; a path of nothing else names no file at all.
    QString text = withoutLeadingBlanks(logicalPath);
    if (text.trimmed().isEmpty() || text.trimmed() == QLatin1String("/"))
        text = admin ? QStringLiteral("/all") : QStringLiteral("/home");
    if (!text.startsWith(QLatin1Char('/')))
        text.prepend(QLatin1Char('/'));
    QStringList parts = text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        fail(error, "invalid_path");
        return QString();
    }
    const QString root = parts.takeFirst().toLower();
    // A backslash is part of a name on Linux: "a\\b.txt" is its own file, never "a/b.txt".
    const QString relative = parts.join(QLatin1Char('/'));
    QStringList relativeParts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);

    const bool adminRoot = root == QLatin1String("all") || root == QLatin1String("root") || root == QLatin1String("storage");
    bool memberArea = false;
    bool made = true; // the area's folder, where it is made on demand
    if (adminRoot) {
        if (!admin) {
            fail(error, "forbidden");
            return QString();
        }
        *base = cleanAbsolutePath(storageRoot());
        made = ensureFolder(*base);
    } else if (root == QLatin1String("home") || root == QLatin1String("homes")) {
        // "", "." or ".." would make homes itself, or the storage root, somebody's home.
        *base = userHomeDir(user);
        memberArea = true;
        if (base->isEmpty()) {
            fail(error, "forbidden");
            return QString();
        }
        made = ensureFolder(*base);
    } else if (root == QLatin1String("media")) {
        *base = cleanAbsolutePath(mediaDir());
    } else if (root == QLatin1String("public")) {
        *base = cleanAbsolutePath(publicDir());
        made = ensureFolder(*base);
    } else if (root == QLatin1String("backup")) {
        *base = cleanAbsolutePath(backupDir());
        const QString own = sanitizeName(user);
        const QString ownFolder = *base + QLatin1Char('/') + own;
        made = ensureFolder(ownFolder);
        if (!relativeParts.isEmpty()) {
            if (relativeParts.first().compare(own, Qt::CaseInsensitive) != 0) {
                fail(error, "forbidden");
                return QString();
            }
            relativeParts.removeFirst(); // the folder on disk has the stored spelling
            // Below "backup" the member's area is his own folder: a link in it reaches nobody else's.
            *base = ownFolder;
            memberArea = true;
        }
    } else {
        fail(error, "unknown_root");
        return QString();
    }
    if (!made) {
        fail(error, "storage_missing");
        return QString();
    }
    if (adminRoot && !relativeParts.isEmpty() && relativeParts.first().compare(kTrashFolder, Qt::CaseInsensitive) == 0) {
        fail(error, "forbidden");
        return QString();
    }
    if (!isSafeRelativePath(relative)) {
        fail(error, "unsafe_path");
        return QString();
    }
    if (hasOverlongName(relative)) {
        fail(error, "name_too_long");
        return QString();
    }
    if (rule == NameRule::NewNames && !makesNoUnwritableName(*base, relativeParts.join(QLatin1Char('/')))) {
        fail(error, "unsafe_path");
        return QString();
    }
    const QString target = joined(*base, relativeParts.join(QLatin1Char('/')));
    // A member's own folder may not be a link either: a home or backup folder that leads into
    // another member's, or out of the storage root, is refused as a link inside it is.
    if ((memberArea && !liesWhereNamedUnder(*base, storageRoot())) || !staysInside(target, *base)) {
        fail(error, "path_escape");
        return QString();
    }
    if (adminRoot && leadsIntoTrash(target)) {
        fail(error, "forbidden");
        return QString();
    }
    return cleanAbsolutePath(target);
}

QString FileService::resolveStoragePath(const QString& relativePath, QString* error) const
{
    if (storageRootMissing()) {
        fail(error, "storage_missing");
        return QString();
    }
    QString text = relativePath.trimmed();
    while (text.startsWith(QLatin1Char('/')) || text.startsWith(QLatin1Char('\\')))
        text.remove(0, 1);
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!isSafeRelativePath(text)) {
        fail(error, "unsafe_path");
        return QString();
    }
    const QStringList parts = text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!parts.isEmpty() && parts.first().compare(kTrashFolder, Qt::CaseInsensitive) == 0) {
        fail(error, "forbidden");
        return QString();
    }
    const QString base = cleanAbsolutePath(storageRoot());
    if (!ensureFolder(base)) {
        fail(error, "storage_missing");
        return QString();
    }
    if (!makesNoUnwritableName(base, parts.join(QLatin1Char('/')))) {
        fail(error, "unsafe_path");
        return QString();
    }
    const QString target = cleanAbsolutePath(joined(base, parts.join(QLatin1Char('/'))));
    if (!staysInside(target, base)) {
        fail(error, "path_escape");
        return QString();
    }
    if (leadsIntoTrash(target)) {
        fail(error, "forbidden");
        return QString();
    }
    return target;
}

QString FileService::toLogicalPath(const QString& user, const QString& absolutePath) const
{
    const QString path = cleanAbsolutePath(absolutePath);
    if (path.isEmpty())
        return QString();
    QString relative;
    const QString home = userHomeDir(user);
    if (!home.isEmpty() && relativePathUnder(home, path, &relative))
        return joined(QStringLiteral("/home"), relative);
    if (relativePathUnder(publicDir(), path, &relative))
        return joined(QStringLiteral("/public"), relative);
    if (relativePathUnder(mediaDir(), path, &relative))
        return joined(QStringLiteral("/media"), relative);
    if (relativePathUnder(backupDir(), path, &relative)) {
        if (relative.isEmpty())
            return QStringLiteral("/backup");
        if (relative.section(QLatin1Char('/'), 0, 0) == sanitizeName(user))
            return QStringLiteral("/backup/") + relative;
    }
    return QString();
}

QString trashRootDir() { return cleanAbsolutePath(storageRoot() + QLatin1Char('/') + kTrashFolder); }

QString userTrashDir(const QString& user) { return trashRootDir() + QLatin1Char('/') + sanitizeName(user); }

bool isTrashFolderName(const QString& name) { return name.compare(kTrashFolder, Qt::CaseInsensitive) == 0; }

namespace {
// A user's own folder is named after the account: as stored in homes, sanitised in backup.
// Either spelling counts in both, in any case.
bool isAccountFolderName(const QString& name, const QStringList& accounts)
{
    for (const QString& account : accounts) {
        if (name.compare(account, Qt::CaseInsensitive) == 0 || name.compare(sanitizeName(account), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}
} // namespace

bool isLogicalRootFolder(const QString& absolutePath, const QStringList* accountNames)
{
    const QString path = cleanAbsolutePath(absolutePath);
    if (path.isEmpty())
        return false;
    const QString roots[] = {storageRoot(), homesDir(), publicDir(), mediaDir(), backupDir()};
    const QString perUserParents[] = {homesDir(), backupDir()};
    // Files and other folders beside the users' own ones are ordinary items; a name not yet
    // taken counts by its name alone.
    const QFileInfo info(path);
    const bool folderOrFree = info.isDir() || !entryExists(path);
    const bool ownFolder = folderOrFree && (!accountNames || isAccountFolderName(info.fileName(), *accountNames));
    // `self` is a root, or `parent` a per-user parent, with every folder spelled by `spell`.
    const auto isRootFolder = [&](const QString& self, const QString& parent, QString (*spell)(const QString&)) {
        const auto matches = [](const QString& a, const QString& b) { return !a.isEmpty() && a == b; };
        for (const QString& root : roots) {
            if (matches(self, spell(root)))
                return true;
        }
        for (const QString& folder : perUserParents) {
            if (ownFolder && matches(parent, spell(folder)))
                return true;
        }
        return false;
    };
    const QString parent = info.path();
    if (isRootFolder(path, parent, cleanAbsolutePath))
        return true;
    // The same folders reached through another spelling of a linked storage root.
    if (isSymLinkEntry(path))
        return false;
    return isRootFolder(resolvedPathOf(path), resolvedPathOf(parent), resolvedPathOf);
}

bool FileService::isProtectedFolder(const QString& absolutePath) const
{
    if (!accountNames_)
        return isLogicalRootFolder(absolutePath);
    const QStringList names = accountNames_();
    return isLogicalRootFolder(absolutePath, &names);
}
