#include "server/sharing/dav_path_mapping.h"

#include "common/storage_folders.h"
#include "common/storage_mark.h"
#include "server/accounts/user_names.h"
#include "server/sharing/dav_xml.h"
#include "server/storage/path_text.h"
#include "server/storage/resolved_path.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>

namespace {
const QLatin1String kDavRoot("/dav");
const QLatin1String kDavPrefix("/dav/");
const QLatin1String kHomes("homes");
const QLatin1String kTrashFolder("/.trash");

bool fail(QString* error, const char* code)
{
    if (error)
        *error = QLatin1String(code);
    return false;
}

void fillDavRoot(DavTarget* target)
{
    *target = DavTarget();
    target->isDavRoot = true;
    target->href = QStringLiteral("/dav/");
}

const ShareConfig* findShare(const ShareList& shares, const QString& name)
{
    for (const ShareConfig& share : shares) {
        if (share.name.compare(name, Qt::CaseInsensitive) == 0)
            return &share;
    }
    return nullptr;
}

// The trash, by its text or through a link that leads into it.
bool insideTrash(const QString& localPath, const QString& storageRoot)
{
    if (storageRoot.isEmpty())
        return false;
    const QString trash = cleanAbsolutePath(storageRoot + kTrashFolder);
    if (isSameOrUnder(localPath, trash))
        return true;
    const QString resolvedTrash = resolvedPathOf(trash);
    const QString resolvedLocal = resolvedPathOf(localPath);
    return !resolvedTrash.isEmpty() && !resolvedLocal.isEmpty() && entryExists(trash)
           && isSameOrUnder(resolvedLocal, resolvedTrash);
}
} // namespace

bool mapDavPath(const QString& path, const ShareList& shares, const DavIdentity& identity,
                const QString& storageRoot, DavTarget* target, QString* error)
{
    QString trimmed = path.isEmpty() ? QStringLiteral("/") : path;
    const bool endsInSlash = trimmed.endsWith(QLatin1Char('/'));
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    if (trimmed == kDavRoot) {
        fillDavRoot(target);
        return true;
    }
    if (!trimmed.startsWith(kDavPrefix))
        return fail(error, "not_found");
    const QStringList parts = trimmed.mid(kDavPrefix.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        fillDavRoot(target);
        return true;
    }
    const ShareConfig* share = findShare(shares, parts.first());
    if (!share)
        return fail(error, "not_found");

    QString base = QDir::cleanPath(share->path);
    // A share in a storage root whose disk is gone would write onto the disk beneath it.
    if (!storageRoot.isEmpty() && isSameOrUnder(base, cleanAbsolutePath(storageRoot)) && storageRootMissing())
        return fail(error, "storage_missing");
    if (share->name.compare(kHomes, Qt::CaseInsensitive) == 0) {
        // The member's one home, the folder every other road uses. One that is a link, or lies
        // behind one, is not served: it would lead into another member's home or out of the root.
        base = identity.guest ? QString() : userHomeDir(identity.username);
        if (!base.isEmpty() && !QFileInfo(base).isDir() && !makeStorageFolders(base) && errno == ENODEV)
            return fail(error, "storage_missing");
        if (!base.isEmpty() && !storageRoot.isEmpty() && !liesWhereNamedUnder(base, storageRoot))
            return fail(error, "path_escape");
    }
    if (base.isEmpty())
        return fail(error, "forbidden");

    const QString relative = parts.mid(1).join(QLatin1Char('/'));
    // The file API's rule: only a part that is "." or ".." is unsafe, never a name holding dots.
    if (!isSafeRelativePath(relative))
        return fail(error, "unsafe_path");
    if (!makesNoUnwritableName(base, relative))
        return fail(error, "unwritable_name");
    const QString localPath = relative.isEmpty() ? base : base + QLatin1Char('/') + relative;
    if (insideTrash(localPath, storageRoot))
        return fail(error, "forbidden");
    // Where the path really leads, from its nearest existing folder: a link out of the share
    // is refused whether or not its target exists yet.
    if (!staysInside(localPath, base))
        return fail(error, "path_escape");

    target->share = *share;
    target->localPath = QDir::cleanPath(localPath);
    target->isShareRoot = relative.isEmpty();
    target->isDavRoot = false;
    // Encoded as the children's hrefs are: a client joins them onto this one.
    target->href = QStringLiteral("/dav/") + davEncodedPath(share->name) + QLatin1Char('/');
    if (!target->isShareRoot) {
        target->href += davEncodedPath(relative);
        if (endsInSlash || QFileInfo(localPath).isDir())
            target->href += QLatin1Char('/');
    }
    return true;
}
