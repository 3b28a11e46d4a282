/*
 * Lets an administrator walk the host's folders and make or rename one on the way. GET lists the
 * drive or the subfolders of a folder, and POST changes something inside a folder. Either way the
 * path first goes through validateHostFolder, and the rest works only with the folder it hands
 * back, where an empty one stands for the level above the drive. Helpers that fail leave their
 * text in a shared error string, which goes out through browseError.
 */
#include "server/api/settings_endpoints.h"

#include "server/api/admin_handler.h"
#include "server/api/api_body.h"
#include "server/api/api_router.h"
#include "server/api/host_folders.h"
#include "common/paths.h"
#include "server/http/response_factories.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

namespace {
const char kDriveRoot[] = "/";

QJsonObject folderEntry(const QString& name, const QString& path)
{
    return QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("path"), path}};
}

// The host has one drive, "/"; a storage root that is the whole drive keeps it out of reach.
QJsonArray driveList()
{
    QJsonArray drives;
    if (normalizeFolderPath(storageRoot()) != QLatin1String(kDriveRoot))
        drives.append(folderEntry(QLatin1String(kDriveRoot), QLatin1String(kDriveRoot)));
    return drives;
}

QJsonArray subFolders(const QString& folder)
{
    QJsonArray items;
    // QDir leaves out hidden and system entries unless asked for them. IgnoreCase sorts "alpha",
    // "Beta", "gamma"; without it "Beta" would come first.
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                   QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        const QString path = nativeFolderPath(entry.absoluteFilePath());
        // The storage root is dropped from its parent's listing, as driveList does when the root
        // is the whole drive.
        if (name.isEmpty() || path.isEmpty() || isStorageRootFolder(path))
            continue;
        items.append(folderEntry(name, path));
    }
    return items;
}

HttpResponse listFolder(const HttpRequest& request)
{
    QString folder;
    QString error;
    if (!validateHostFolder(request.queryItems().value(QStringLiteral("path")), &folder, &error))
        return ApiRouter::browseError(error);
    QJsonArray items;
    if (folder.isEmpty()) {
        items = driveList();
    } else {
        // Listing a folder that does not exist gives an empty list, so without this check it would
        // look like an existing folder with nothing in it.
        if (!QFileInfo(folder).isDir())
            return ApiRouter::browseError(QStringLiteral("目录不存在"));
        items = subFolders(folder);
    }
    return jsonResponse(200, QJsonObject{{QStringLiteral("items"), items},
                                         {QStringLiteral("ok"), true},
                                         {QStringLiteral("parent"), parentFolderPath(folder)},
                                         {QStringLiteral("path"), folder}});
}

// "path" is the folder that was open, not the new one: making "a" in "/srv" gives "created" as
// "/srv/a" and "path" as "/srv".
HttpResponse folderMade(const QString& created, const QString& name, const QString& folder)
{
    return jsonResponse(200, QJsonObject{{QStringLiteral("created"), created},
                                         {QStringLiteral("name"), name},
                                         {QStringLiteral("ok"), true},
                                         {QStringLiteral("path"), folder}});
}

HttpResponse changeFolder(const HttpRequest& request)
{
    QJsonObject body;
    if (!parseJsonObjectBody(request.body, &body))
        return jsonError(QStringLiteral("invalid_json"));
    QString folder;
    QString error;
    if (!validateHostFolder(jsonText(body, QStringLiteral("path")), &folder, &error))
        return ApiRouter::browseError(error);
    // The drive level can be listed but not changed, so the empty path that GET accepts is refused
    // here.
    if (folder.isEmpty())
        return ApiRouter::browseError(QStringLiteral("请先进入一个文件夹"));
    const QString op = jsonText(body, QStringLiteral("op"));
    if (op == QLatin1String("mkdir")) {
        QString name;
        // The request gives no name for a new folder; makeNewFolder hands back the one it used,
        // and the reply passes it on.
        if (!makeNewFolder(folder, &name, &error))
            return ApiRouter::browseError(error);
        return folderMade(nativeFolderPath(folder + QLatin1Char('/') + name), name, folder);
    }
    if (op == QLatin1String("rename")) {
        // Both names are trimmed before the checks, so the text that is validated is the text used
        // for the rename.
        const QString from = jsonText(body, QStringLiteral("from")).trimmed();
        const QString name = jsonText(body, QStringLiteral("name")).trimmed();
        QString created;
        // The tests stop at the first failure: the rename is tried only once both names have
        // passed, and error holds the text of the step that failed.
        if (!validateFolderName(from, &error) || !validateFolderName(name, &error)
            || !renameHostFolder(folder, from, name, &created, &error))
            return ApiRouter::browseError(error);
        return folderMade(created, name, folder);
    }
    return jsonError(QStringLiteral("unknown_action"));
}
} // namespace

HttpResponse ApiRouter::browseError(const QString& message) { return jsonFailure(400, message); }

HttpResponse ApiRouter::handleSettingsBrowse(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    // Checked ahead of the method, so a caller without an admin session gets the denial whatever
    // the method is.
    if (!requireAdminSession(app, request, nullptr, &denied))
        return denied;
    if (request.method == QLatin1String("GET"))
        return listFolder(request);
    if (request.method == QLatin1String("POST"))
        return changeFolder(request);
    return methodNotAllowedResponse();
}
