#include "server/app/application.h"

#include "common/config.h"
#include "common/logger.h"
#include "common/paths.h"
#include "server/app/tree_copy.h"
#include "server/storage/share_store.h"

#include <QDir>
#include <QFileInfo>

namespace {
const char kConfirmMessage[] = "确认后将把原目录数据同步到新目录，然后切换存储路径";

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
    const QString oldRoot = QDir::cleanPath(storageRoot());
    const QString newRoot = requestedRoot(requested);
    QJsonObject out{{QStringLiteral("oldRoot"), oldRoot}, {QStringLiteral("newRoot"), newRoot}};
    const auto finish = [&](const char* status, bool ok, const QString& text) {
        out.insert(QStringLiteral("status"), QLatin1String(status));
        if (report)
            *report = out;
        if (!ok && error)
            *error = text;
        return ok;
    };

    if (newRoot == oldRoot)
        return finish("unchanged", true, QString());
    if (overlaps(oldRoot, newRoot) || overlaps(resolvedFolder(oldRoot), resolvedFolder(newRoot)))
        return finish("rejected", false, QStringLiteral("新路径不能位于旧存储目录内部，反之亦然"));
    if (holdsDataDirectory(newRoot))
        return finish("rejected", false, QStringLiteral("新路径不能包含服务数据目录"));
    const bool hasData = holdsData(oldRoot);
    if (hasData && !confirm) {
        out.insert(QStringLiteral("message"), QString::fromUtf8(kConfirmMessage));
        out.insert(QStringLiteral("hasData"), true);
        return finish("needs_confirm", false, QStringLiteral("needs_confirm"));
    }
    if (!QDir().mkpath(newRoot) || !QFileInfo(newRoot).isDir())
        return finish("failed", false, QStringLiteral("无法创建新存储目录: %1").arg(newRoot));

    qint64 filesCopied = 0;
    if (hasData) {
        // WebDAV and SMB stop before the copy.
        services_.webDav().stop();
        services_.stopSmb();
        QString copyError;
        const bool copied = copyTree(oldRoot, newRoot, &filesCopied, &copyError);
        putCount(out, "filesCopied", filesCopied);
        if (!copied) {
            // Refreshes only what runs, so stopped servers stay stopped.
            services_.reloadShares(shares_);
            return finish("failed", false, copyError.isEmpty() ? QStringLiteral("同步存储数据失败") : copyError);
        }
        logInfo(QStringLiteral("Storage migrated %1 files: %2 -> %3").arg(filesCopied).arg(oldRoot, newRoot));
    }

    // The default root is stored as no root at all, so that it follows the system drive.
    const QString stored = newRoot == QDir::cleanPath(defaultStorageRoot()) ? QString() : newRoot;
    QJsonObject& config = Config::root();
    const QJsonValue previous = config.value(QStringLiteral("storageRoot"));
    config.insert(QStringLiteral("storageRoot"), stored);
    if (!Config::save(config)) {
        // The old root stays in use, so the configuration must keep naming it.
        restoreKey(config, QStringLiteral("storageRoot"), previous);
        return finish("failed", false, QStringLiteral("保存配置失败"));
    }
    setStorageRoot(stored);
    ensureDataLayout();
    putCount(out, "sharesRemapped", ShareStore::relocateRoot(shares_, oldRoot, newRoot));
    restartStorageServices();
    emit servicesChanged();
    out.insert(QStringLiteral("storage"), files_.storageUsage());
    return finish(hasData ? "migrated" : "switched", true, QString());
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
}

void Application::restartStorageServices()
{
    services_.reloadShares(ShareList(shares_));
    httpSites_.reloadFromConfig();
    if (Config::autostartEnabled(Config::root(), QStringLiteral("webdav")))
        services_.reloadWebDavTransport();
    if (Config::autostartEnabled(Config::root(), QStringLiteral("smb")))
        services_.startSmb();
    // The media engine follows with its own root.
    files_.init(true);
    fileIndex_.start([this] { return userNames(); });
    photos_.startClassifier();
}
