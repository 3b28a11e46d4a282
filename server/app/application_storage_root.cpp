#include "server/app/application.h"

#include "common/config.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/storage_mark.h"
#include "server/app/storage_root_move.h"
#include "server/app/tree_copy.h"
#include "server/storage/file_tree.h"
#include "server/storage/share_store.h"

#include <QDir>
#include <QFileInfo>

namespace {
const char kConfirmMessage[] = "确认后将把原目录数据同步到新目录，然后切换存储路径";
const char kServicesPauseWarning[] = "迁移期间 SMB 和 WebDAV 暂停服务，正在进行的 SMB 复制会被中断";

// Absolute and cleaned; empty means the default root, relative means below the data directory.
QString requestedRoot(const QString& requested)
{
    const QString text = requested.trimmed();
    if (text.isEmpty())
        return QDir::cleanPath(defaultStorageRoot());
    if (QDir::isRelativePath(text))
        return QDir::cleanPath(QDir(dataDir()).absoluteFilePath(text));
    return QDir::cleanPath(QDir(text).absolutePath());
}

// The folder the path names once links are followed: the deepest existing part resolved, the
// rest appended. A link to the old root is the old root, and copying a tree onto itself would
// delete each file before reading it.
QString resolvedFolder(const QString& path)
{
    QString existing = QDir::cleanPath(path);
    QStringList rest;
    while (!QFileInfo::exists(existing) && existing != QDir::rootPath()) {
        rest.prepend(QFileInfo(existing).fileName());
        existing = QFileInfo(existing).path();
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    if (canonical.isEmpty())
        return QDir::cleanPath(path);
    return QDir::cleanPath(rest.isEmpty() ? canonical : canonical + QLatin1Char('/') + rest.join(QLatin1Char('/')));
}

bool overlaps(const QString& a, const QString& b) { return isSameOrInside(a, b) || isSameOrInside(b, a); }

// A root holding the data directory would publish the account files, sessions and private keys
// through the file API, WebDAV and the shares.
bool holdsDataDirectory(const QString& root)
{
    return isSameOrInside(root, dataDir()) || isSameOrInside(resolvedFolder(root), resolvedFolder(dataDir()));
}

// Hidden entries alone are no data worth a confirmation.
bool holdsData(const QString& root)
{
    const QDir dir(root);
    return dir.exists() && !dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).isEmpty();
}

void putCount(QJsonObject& report, const char* key, qint64 count)
{
    if (count > 0)
        report.insert(QLatin1String(key), double(count));
}

// The key as it was, or no key when there was none.
void restoreKey(QJsonObject& object, const QString& key, const QJsonValue& previous)
{
    if (previous.isUndefined())
        object.remove(key);
    else
        object.insert(key, previous);
}
} // namespace

bool Application::changeStorageRoot(const QString& requested, bool confirm, QJsonObject* report, QString* error)
{
    const std::shared_ptr<StorageRootMove> move = prepareStorageRootChange(requested, confirm);
    if (move->needsCopy())
        move->copy([this] { return isStopping(); });
    return finishStorageRootChange(*move, report, error);
}

std::shared_ptr<StorageRootMove> Application::prepareStorageRootChange(const QString& requested, bool confirm)
{
    auto move = std::make_shared<StorageRootMove>();
    move->oldRoot = QDir::cleanPath(storageRoot());
    move->newRoot = requestedRoot(requested);
    move->report = QJsonObject{{QStringLiteral("oldRoot"), move->oldRoot}, {QStringLiteral("newRoot"), move->newRoot}};
    const auto decide = [&move](const char* status, bool ok, const QString& text) {
        move->report.insert(QStringLiteral("status"), QLatin1String(status));
        move->decided = true;
        move->ok = ok;
        move->error = text;
        return move;
    };
    const QString& oldRoot = move->oldRoot;
    const QString& newRoot = move->newRoot;
    // A root whose disk is gone holds nothing of ours: a move would copy nothing and serve an
    // empty home, and the same root saved again would still be refused.
    if (storageRootMissing())
        return decide("failed", false, QStringLiteral("storage_missing"));
    if (newRoot == oldRoot)
        return decide("unchanged", true, QString());
    if (rootChangeUnderWay_)
        return decide("failed", false, QStringLiteral("存储目录正在迁移，请稍后再试"));
    if (overlaps(oldRoot, newRoot) || overlaps(resolvedFolder(oldRoot), resolvedFolder(newRoot)))
        return decide("rejected", false, QStringLiteral("新路径不能位于旧存储目录内部，反之亦然"));
    if (holdsDataDirectory(newRoot))
        return decide("rejected", false, QStringLiteral("新路径不能包含服务数据目录"));
    if (const QString smbProblem = services_.smb().storageRootProblem(newRoot); !smbProblem.isEmpty())
        return decide("rejected", false, smbProblem);
    move->hasData = holdsData(oldRoot);
    if (move->hasData && !confirm) {
        move->report.insert(QStringLiteral("message"), QString::fromUtf8(kConfirmMessage));
        move->report.insert(QStringLiteral("hasData"), true);
        move->report.insert(QStringLiteral("warning"), QString::fromUtf8(kServicesPauseWarning));
        return decide("needs_confirm", false, QStringLiteral("needs_confirm"));
    }
    move->madeFolder = outermostMissingFolder(newRoot);
    if (!QDir().mkpath(newRoot) || !QFileInfo(newRoot).isDir()) {
        removeEmptyFoldersUpTo(newRoot, move->madeFolder);
        return decide("failed", false, QStringLiteral("无法创建新存储目录: %1").arg(newRoot));
    }
    rootChangeUnderWay_ = true;
    if (move->hasData) {
        move->writes = &storageWrites_;
        // WebDAV and SMB stop before the copy: SMB copies in flight are cut here.
        move->webDavWasRunning = services_.webDav().isRunning();
        move->smbWasRunning = services_.isRunning(QStringLiteral("smb"));
        services_.webDav().stop();
        services_.stopSmb();
    }
    return move;
}

bool Application::finishStorageRootChange(StorageRootMove& move, QJsonObject* report, QString* error)
{
    QJsonObject out = move.report;
    const auto finish = [&](const char* status, bool ok, const QString& text) {
        if (status)
            out.insert(QStringLiteral("status"), QLatin1String(status));
        if (report)
            *report = out;
        if (!ok && error)
            *error = text;
        return ok;
    };
    if (move.decided)
        return finish(nullptr, move.ok, move.error);

    if (move.hasData) {
        putCount(out, "filesCopied", move.filesCopied);
        if (!move.copied) {
            takeBackStorageRootChange(move);
            return finish("failed", false, move.copyError.isEmpty() ? QStringLiteral("同步存储数据失败") : move.copyError);
        }
        logInfo(QStringLiteral("Storage migrated %1 files: %2 -> %3").arg(move.filesCopied).arg(move.oldRoot, move.newRoot));
        if (!move.setAside.isEmpty())
            logInfo(QStringLiteral("What %1 held before the move is kept in %2").arg(move.newRoot, move.setAside));
    }

    // The new root is set up by this service from now on.
    if (!hasStorageMark(move.newRoot)) {
        const QString trash = QFileInfo(storageMarkPath(move.newRoot)).absolutePath();
        if (!QFileInfo::exists(trash))
            move.made << trash;
        move.made << storageMarkPath(move.newRoot);
        if (!writeStorageMark(move.newRoot)) {
            takeBackStorageRootChange(move);
            return finish("failed", false, QStringLiteral("无法创建新存储目录: %1").arg(move.newRoot));
        }
    }

    // The default root is stored as no root at all, so that it follows the system drive.
    const QString stored = move.newRoot == QDir::cleanPath(defaultStorageRoot()) ? QString() : move.newRoot;
    QJsonObject& config = Config::root();
    const QJsonValue previous = config.value(QStringLiteral("storageRoot"));
    config.insert(QStringLiteral("storageRoot"), stored);
    if (!Config::save(config)) {
        // The old root stays in use, so the configuration must keep naming it.
        restoreKey(config, QStringLiteral("storageRoot"), previous);
        takeBackStorageRootChange(move);
        return finish("failed", false, QStringLiteral("保存配置失败"));
    }
    forgetStorageRootMove();
    setStorageRoot(stored);
    ensureDataLayout();
    formerRoots_.removeAll(move.newRoot);
    formerRoots_.append(move.oldRoot);
    rootChangeUnderWay_ = false;
    putCount(out, "sharesRemapped", ShareStore::relocateRoot(shares_, move.oldRoot, move.newRoot));
    files_.relocateTrashRoot(move.oldRoot, move.newRoot);
    // Writes go on once every road resolves into the new root: WebDAV takes its shares here.
    restartStorageServices(move);
    storageWrites_.open();
    emit servicesChanged();
    if (move.hasData)
        out.insert(QStringLiteral("warning"), QString::fromUtf8(kServicesPauseWarning));
    out.insert(QStringLiteral("storage"), files_.storageUsage());
    return finish(move.hasData ? "migrated" : "switched", true, QString());
}

// A failed change leaves both roots as they were found: the partial copy goes, what the new
// root held comes back, and WebDAV and SMB serve again if they did before.
void Application::takeBackStorageRootChange(StorageRootMove& move)
{
    move.takeBackCopy();
    removeEmptyFoldersUpTo(move.newRoot, move.madeFolder);
    forgetStorageRootMove();
    rootChangeUnderWay_ = false;
    storageWrites_.open();
    if (!move.hasData)
        return;
    services_.reloadShares(ShareList(shares_));
    if (move.webDavWasRunning && !services_.webDav().start())
        logWarn(QStringLiteral("WebDAV start: %1").arg(services_.webDav().message()));
    if (move.smbWasRunning)
        services_.startSmb();
    emit servicesChanged();
}

bool Application::liesInStorageRootLeft(const QString& path) const
{
    if (formerRoots_.isEmpty() || isSameOrInside(QDir::cleanPath(storageRoot()), path))
        return false;
    for (const QString& former : formerRoots_) {
        if (isSameOrInside(former, path))
            return true;
    }
    return false;
}

// Both folders restored to another place, with the new root in the configuration: shares.json
// still names the old root. The shares move along as a root change through the settings moves
// them; folders outside the old root stay where they are.
void Application::sharesFollowStorageRoot()
{
    const QString root = QDir::cleanPath(storageRoot());
    const QString former = ShareStore::builtinSharesRoot(shares_);
    if (former.isEmpty() || former == root || overlaps(former, root))
        return;
    const int moved = ShareStore::relocateRoot(shares_, former, root);
    if (moved > 0)
        logInfo(QStringLiteral("Share paths moved from %1 to the storage root %2: %3 shares").arg(former, root).arg(moved));
    const int trashMoved = files_.relocateTrashRoot(former, root);
    if (trashMoved > 0)
        logInfo(QStringLiteral("Trash entries moved from %1 to the storage root %2: %3").arg(former, root).arg(trashMoved));
}

// What ran before the move runs after it, whether it starts by itself or was started by hand.
void Application::restartStorageServices(const StorageRootMove& move)
{
    services_.reloadShares(ShareList(shares_));
    httpSites_.reloadFromConfig();
    if (Config::autostartEnabled(Config::root(), QStringLiteral("webdav")))
        services_.reloadWebDavTransport();
    else if (move.webDavWasRunning && !services_.webDav().start())
        logWarn(QStringLiteral("WebDAV start: %1").arg(services_.webDav().message()));
    if (move.smbWasRunning || Config::autostartEnabled(Config::root(), QStringLiteral("smb")))
        services_.startSmb();
    // The media engine follows with its own root.
    files_.init(true);
    fileIndex_.start([this] { return userNames(); });
    photos_.startClassifier();
}
