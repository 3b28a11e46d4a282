#include "server/api/sharing_endpoints.h"

#include "server/api/admin_handler.h"
#include "server/api/api_body.h"
#include "server/api/api_router.h"
#include "server/api/storage_endpoints.h"
#include "server/app/application.h"
#include "common/paths.h"
#include "server/http/response_factories.h"
#include "server/sharing/smb_service.h"
#include "server/storage/share_store.h"

#include <QDir>
#include <QFileInfo>

#include <functional>

namespace {
const ShareAclEntry kDefaultAclEntry{QStringLiteral("kova_administrators"), QStringLiteral("group"),
                                     QStringLiteral("rw")};

QString tr8(const char* text) { return QString::fromUtf8(text); }

HttpResponse failure(const QString& error) { return changeFailure(error); }

// A text names a host folder when it lies inside the storage root or the data directory;
// anything else is a path below the storage root.
bool isHostFolder(const QString& path)
{
    return !path.isEmpty() && QDir::isAbsolutePath(path) && (pathWithin(storageRoot(), path) || pathWithin(dataDir(), path));
}

// Runs one change of the share list. A list whose file could not be written goes back to what
// it was, so memory, shares.json and what is published never disagree.
HttpResponse changeShares(Application* app, const std::function<bool(ShareList&, QString*)>& change,
                          const std::function<HttpResponse()>& answer)
{
    const ShareList previous = app->shares();
    QString error;
    if (!change(app->shares(), &error)) {
        app->shares() = previous;
        return failure(error);
    }
    ApiRouter::applyShareChanges(app);
    return answer();
}

HttpResponse itemAnswer(Application* app, const QString& name)
{
    return jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true},
                                         {QStringLiteral("item"), ShareStore::shareJson(ShareStore::find(app->shares(), name))}});
}

QStringList memberNames(Application* app)
{
    QStringList names;
    for (const UserRecord& user : app->accounts().users())
        names.append(user.username);
    return names;
}

// A share that starts to go out over SMB must have a name smbd can serve and that names no
// account there (smbd would take it for that member's home): otherwise it would be answered
// ok and never reached, or stand in for another. One that went out over SMB already keeps its
// name.
QString smbNameProblemOfChange(Application* app, const ShareConfig& share)
{
    if (SmbService::protocolsIncludeSmb(ShareStore::find(app->shares(), share.name)))
        return QString();
    QString problem = SmbService::smbNameProblem(share);
    if (problem.isEmpty() && SmbService::protocolsIncludeSmb(share))
        problem = SmbService::accountNameClash(share.name, memberNames(app));
    return problem;
}

// The rules the share's folder must pass: an SMB share's path must be one smb.conf can hold,
// unless it went out over SMB on that folder already (stored shares keep what they had).
ShareStore::FolderUse folderUseOf(Application* app, const ShareConfig& share, const QString& folder)
{
    if (!SmbService::protocolsIncludeSmb(share))
        return ShareStore::FolderUse::Share;
    const ShareConfig stored = ShareStore::find(app->shares(), share.name);
    const bool servedThere = SmbService::protocolsIncludeSmb(stored) && QDir::cleanPath(stored.path) == folder;
    return servedThere ? ShareStore::FolderUse::Share : ShareStore::FolderUse::SmbShare;
}

// A storage path is read without blanks at its ends and with '\' as '/': where the text as
// given names a folder of its own, that reading would pick another folder, so it is refused.
bool namesAnotherFolder(const QString& candidate)
{
    QString literal = candidate;
    while (literal.startsWith(QLatin1Char('/')))
        literal.remove(0, 1);
    QString read = literal.trimmed();
    read.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return literal != read && !literal.contains(QLatin1String("..")) && QFileInfo(storageRoot() + QLatin1Char('/') + literal).isDir();
}

// The folder a share is given, by the rules every route applies: an absolute path inside the
// storage root or the data directory names that folder, anything else is a path below the
// storage root; then ShareStore::folderProblem decides. Empty with the answer in `error`.
QString chosenFolder(Application* app, const ShareConfig& share, const QString& storagePath, QString* error)
{
    QString folder;
    if (isHostFolder(share.path)) {
        folder = QDir::cleanPath(share.path);
    } else {
        QString candidate = storagePath;
        if (candidate.trimmed().isEmpty())
            candidate = share.path;
        if (candidate.trimmed().isEmpty()) {
            *error = QStringLiteral("path_required");
            return QString();
        }
        if (namesAnotherFolder(candidate)) {
            *error = tr8("存储路径两端不能有空白，也不能含反斜杠: %1").arg(candidate);
            return QString();
        }
        folder = app->files().resolveStoragePath(candidate, error);
        if (folder.isEmpty())
            return QString();
    }
    const ShareStore::FolderProblem problem = ShareStore::folderProblem(folder, folderUseOf(app, share, folder), share.name);
    if (problem != ShareStore::FolderProblem::None) {
        *error = ShareStore::folderProblemText(problem, folder);
        return QString();
    }
    return folder;
}

HttpResponse createShare(Application* app, const QJsonObject& body)
{
    ShareConfig share = ShareStore::fromJson(body);
    if (share.name.isEmpty())
        return failure(QStringLiteral("name_required"));
    if (const QString problem = ShareStore::nameProblem(share); !problem.isEmpty())
        return failure(problem);
    // Judged as sent: trimming would quietly take a trailing U+0085 or tab away.
    if (const QString problem = ShareStore::nameCharacterProblem(app->shares(), jsonText(body, QStringLiteral("name")));
        !problem.isEmpty())
        return failure(problem);
    if (share.protocols.trimmed().isEmpty())
        share.protocols = QStringLiteral("smb,webdav");
    QString error;
    const QString folder = chosenFolder(app, share, jsonText(body, QStringLiteral("storagePath")), &error);
    if (folder.isEmpty())
        return failure(error);
    if (!ShareStore::find(app->shares(), share.name).isEmpty())
        return failure(tr8("共享名已存在: %1").arg(share.name));
    if (ShareStore::isBuiltin(share.name))
        return failure(tr8("不能使用内置共享名: %1").arg(share.name));
    share.path = folder;
    if (const QString problem = smbNameProblemOfChange(app, share); !problem.isEmpty())
        return failure(problem);
    if (share.acl.isEmpty())
        share.acl.append(kDefaultAclEntry);
    return changeShares(
        app, [&](ShareList& list, QString* error) { return ShareStore::upsert(list, share, error); },
        [&] { return itemAnswer(app, share.name); });
}

HttpResponse replaceShares(Application* app, const QJsonObject& body)
{
    QJsonArray items;
    if (!bodyList(body, QStringLiteral("items"), &items))
        return jsonFailure(400, QStringLiteral("invalid_json"));
    ShareList shares;
    for (const QJsonValue& item : items)
        shares.append(ShareStore::fromJson(item.toObject()));
    // Names first, so a list with a nameless share says so whatever its folders.
    const ShareList stored = app->shares();
    for (int i = 0; i < shares.size(); ++i) {
        const ShareConfig& share = shares.at(i);
        QString problem = ShareStore::nameProblem(share);
        if (problem.isEmpty())
            problem = ShareStore::nameCharacterProblem(stored, jsonText(items.at(i).toObject(), QStringLiteral("name")));
        if (problem.isEmpty())
            problem = smbNameProblemOfChange(app, share);
        if (!problem.isEmpty())
            return failure(problem);
    }
    for (int i = 0; i < shares.size(); ++i) {
        QString error;
        const QString folder = chosenFolder(app, shares[i], jsonText(items[i].toObject(), QStringLiteral("storagePath")), &error);
        if (folder.isEmpty())
            return failure(error);
        shares[i].path = folder;
    }
    return changeShares(
        app, [&](ShareList& list, QString* error) { return ShareStore::replaceAll(list, shares, error); },
        [&] {
            return jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true},
                                                 {QStringLiteral("items"), ShareStore::toJson(app->shares())}});
        });
}

HttpResponse patchShare(Application* app, const QJsonObject& body)
{
    const QString name = jsonText(body, QStringLiteral("name"));
    if (name.isEmpty())
        return failure(QStringLiteral("name_required"));
    if (!listOrAbsent(body, QStringLiteral("acl")))
        return jsonFailure(400, QStringLiteral("invalid_json"));
    QJsonObject changes = body;
    const ShareConfig stored = ShareStore::find(app->shares(), name);
    if (body.contains(QStringLiteral("protocols"))) {
        ShareConfig changed = stored;
        changed.protocols = jsonText(body, QStringLiteral("protocols"));
        if (const QString problem = smbNameProblemOfChange(app, changed); !problem.isEmpty())
            return failure(problem);
    }
    if (body.contains(QStringLiteral("path")) || body.contains(QStringLiteral("storagePath"))) {
        if (stored.isEmpty())
            return failure(tr8("共享不存在: %1").arg(name));
        ShareConfig changed = stored;
        changed.path = jsonText(body, QStringLiteral("path"));
        if (body.contains(QStringLiteral("protocols")))
            changed.protocols = jsonText(body, QStringLiteral("protocols"));
        QString error;
        const QString folder = chosenFolder(app, changed, jsonText(body, QStringLiteral("storagePath")), &error);
        if (folder.isEmpty())
            return failure(error);
        changes.insert(QStringLiteral("path"), folder);
    } else if (body.contains(QStringLiteral("protocols")) && !stored.isEmpty()) {
        // A share that starts to go out over SMB on the folder it has.
        ShareConfig changed = stored;
        changed.protocols = jsonText(body, QStringLiteral("protocols"));
        const QString folder = QDir::cleanPath(stored.path);
        const ShareStore::FolderProblem problem = ShareStore::folderProblem(folder, folderUseOf(app, changed, folder), stored.name);
        if (problem == ShareStore::FolderProblem::NotForSmb)
            return failure(ShareStore::folderProblemText(problem, folder));
    }
    return changeShares(
        app, [&](ShareList& list, QString* error) { return ShareStore::update(list, name, changes, error); },
        [&] { return itemAnswer(app, name); });
}

HttpResponse deleteShare(Application* app, const HttpRequest& request, const QJsonObject& body)
{
    QString name = jsonText(body, QStringLiteral("name")).trimmed();
    if (name.isEmpty())
        name = request.queryItems().value(QStringLiteral("name")).trimmed();
    if (name.isEmpty())
        return failure(QStringLiteral("name_required"));
    return changeShares(
        app, [&](ShareList& list, QString* error) { return ShareStore::remove(list, name, error); },
        [] { return jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true}}); });
}
} // namespace

void ApiRouter::applyShareChanges(Application* app)
{
    app->serviceManager().reloadShares(ShareStore::list(app->shares()));
}

HttpResponse ApiRouter::handleShares(Application* app, const HttpRequest& request)
{
    HttpResponse response;
    QJsonObject body;
    if (!readListOrAdminBody(app, request, [app] { return ShareStore::toJson(app->shares()); }, &body, &response))
        return response;
    if (request.method == QLatin1String("POST"))
        return createShare(app, body);
    if (request.method == QLatin1String("PUT"))
        return replaceShares(app, body);
    if (request.method == QLatin1String("PATCH"))
        return patchShare(app, body);
    if (request.method == QLatin1String("DELETE"))
        return deleteShare(app, request, body);
    return methodNotAllowedResponse();
}

HttpResponse ApiRouter::handleSharesBrowse(Application* app, const HttpRequest& request)
{
    HttpResponse denied;
    if (!requireAdminSession(app, request, nullptr, &denied))
        return denied;
    if (request.method == QLatin1String("GET")) {
        const auto query = request.queryItems();
        const QString path = query.contains(QStringLiteral("path")) ? query.value(QStringLiteral("path"))
                                                                      : QStringLiteral("/");
        QString error;
        const QJsonArray items = app->files().listStorageDirectory(path, true, &error);
        if (!error.isEmpty())
            return failure(error);
        return jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true},
                                             {QStringLiteral("absPath"), app->files().resolveStoragePath(path)},
                                             {QStringLiteral("items"), items},
                                             {QStringLiteral("path"), path.isEmpty() ? QStringLiteral("/") : path},
                                             {QStringLiteral("storageRoot"), storageRoot()}});
    }
    if (request.method != QLatin1String("POST"))
        return methodNotAllowedResponse();
    QJsonObject body;
    if (!parseJsonObjectBody(request.body, &body))
        return failure(QStringLiteral("invalid_json"));
    const QString path = jsonText(body, QStringLiteral("path")).trimmed();
    if (path.isEmpty() || path == QLatin1String("/"))
        return failure(QStringLiteral("path_required"));
    const StorageWriteGate::Pass pass(app->storageWrites());
    if (!pass.open())
        return storageRootChanged();
    QString error;
    if (!app->files().makeStorageDirectory(path, &error))
        return failure(error.isEmpty() ? QStringLiteral("mkdir_failed") : error);
    return jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("path"), path}});
}
