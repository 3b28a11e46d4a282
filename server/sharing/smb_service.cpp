#include "server/sharing/smb_service.h"

#include "platform/net_shares.h"
#include "platform/samba_backend.h"
#include "platform/samba_config.h"
#include "platform/win_error.h"
#include "common/config.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/kept_bytes_text.h"
#include "common/storage_folders.h"
#include "common/storage_mark.h"
#include "server/sharing/smb_access.h"
#include "server/sharing/smb_lanman.h"
#include "server/sharing/windows_accounts.h"
#include "server/storage/resolved_path.h"
#include "server/storage/share_store.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <unistd.h>

#include <algorithm>

namespace {
const char kRemarkMarker[] = "LUMO:";
constexpr int kSmbPort = 445;
constexpr unsigned long kRetryDeleteMs = 300;

QString tr8(const char* text) { return QString::fromUtf8(text); }

bool setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

platform::SambaBackend& samba() { return platform::SambaBackend::instance(); }

// smbd listens where every other listener does: empty for every interface; a text that is no
// address keeps it on loopback, as it keeps the API there.
std::string smbListenAddress(const QString& bindAddress)
{
    const QHostAddress address(bindAddress.trimmed());
    if (address.isNull())
        return "127.0.0.1";
    if (address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress(QHostAddress::AnyIPv6))
        return std::string();
    return address.toString().toStdString();
}

bool hasMarker(const std::string& remark) { return QString::fromStdString(remark).startsWith(QLatin1String(kRemarkMarker)); }

// The path lies in the share's folder. A folder elsewhere that merely carries the share's
// name (a member's own "docs2") is no part of it.
bool openFileBelongsToShare(const QString& path, const QString& base)
{
    return !base.isEmpty() && path.startsWith(base) &&
           (path.size() == base.size() || path.at(base.size()) == QLatin1Char('/') || base.endsWith(QLatin1Char('/')));
}
} // namespace

SmbService::SmbService(QObject* parent) : QObject(parent), healthTimer_(new QTimer(this))
{
    healthTimer_->setInterval(smbHealthIntervalMs());
    connect(healthTimer_, &QTimer::timeout, this, &SmbService::onHealthTick);
    samba().setReporter([](platform::SambaBackend::Level level, const std::string& text) {
        const QString line = QStringLiteral("Samba: %1").arg(QString::fromStdString(text));
        if (level == platform::SambaBackend::Level::Error)
            logError(line);
        else if (level == platform::SambaBackend::Level::Warning)
            logWarn(line);
        else
            logInfo(line);
    });
    refreshStatusMessage();
}

// An object that never started leaves the machine's shares and guest settings alone: they may
// be another core's.
SmbService::~SmbService()
{
    if (startAttempted_)
        stop();
    samba().setReporter(nullptr);
}

QString SmbService::canonicalSharePath(const QString& path)
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

bool SmbService::protocolsIncludeSmb(const ShareConfig& share)
{
    if (share.name.isEmpty())
        return false;
    for (const QString& part : share.protocols.toLower().split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (part.trimmed() == QLatin1String("smb"))
            return true;
    }
    return false;
}

QString SmbService::smbNameProblem(const ShareConfig& share)
{
    if (!protocolsIncludeSmb(share))
        return QString();
    const std::string problem = platform::sambaShareNameProblem(share.name.toStdString());
    return problem.empty() ? QString() : tr8("共享名无法用于 SMB: %1（%2）").arg(share.name, QString::fromStdString(problem));
}

QString SmbService::accountNameClash(const QString& shareName, const QStringList& members)
{
    const std::string name = shareName.toStdString();
    for (const QString& member : members) {
        if (platform::sambaSameName(member.toStdString(), name))
            return tr8("共享名与成员同名，SMB 会把它当作该成员的主目录: %1").arg(member);
    }
    if (isKovaOwnedWindowsUser(shareName) || samba().systemAccountName(name))
        return tr8("共享名与系统账户同名: %1").arg(shareName);
    return QString();
}

QString SmbService::shareRemark(const ShareConfig& share)
{
    ShareConfig copy = share;
    ShareStore::permissionSummary(copy);
    return QLatin1String(kRemarkMarker) + copy.permissionSummary;
}

QString SmbService::storageRootProblem(const QString& root) const
{
    if (!enabled_)
        return QString();
    return rootProblemText(root);
}

QString SmbService::rootProblemText(const QString& root)
{
    if (!samba().active())
        return QString();
    const QString problem = ShareStore::smbPathProblem(root);
    return problem.isEmpty() ? QString() : tr8("存储目录无法用于 SMB: %1（%2）").arg(shownText(root), problem);
}

QString SmbService::servedRootProblem() const { return rootProblemText(canonicalSharePath(storageRoot())); }

QString SmbService::memberHomeProblem(const QString& name, const QString& group) const
{
    // The root first: it is why a start fails, and why it would fail again.
    if (const QString rootProblem = servedRootProblem(); !rootProblem.isEmpty())
        return rootProblem;
    if (!enabled_ || !running_)
        return tr8("SMB 未运行");
    if (smbdDown_)
        return lastError_;
    const ShareConfig homes = ShareStore::find(shares_, QStringLiteral("homes"));
    if (!protocolsIncludeSmb(homes) || !published_.contains(homes.name))
        return tr8("SMB 未提供主目录共享 homes");
    // smbd denies a member the home whose folder is a link or no folder (see the Samba writer);
    // a missing one it makes.
    const QString home = canonicalSharePath(homes.path) + QLatin1Char('/') + name;
    if (entryExists(home) && (isSymLinkEntry(home) || !QFileInfo(home).isDir()))
        return tr8("SMB 不提供 %1 的主目录：该文件夹是链接或不是文件夹").arg(name);
    // What smbd was given decides: whom the homes share's lists let in.
    const std::string refused = samba().active() ? samba().homeProblem(name.toStdString()) : std::string();
    if (refused.empty())
        return QString();
    const bool letIn = std::any_of(homes.acl.begin(), homes.acl.end(), [&](const ShareAclEntry& entry) {
        const QString& who = entry.type == QLatin1String("group") ? group : name;
        return entry.access != QLatin1String("deny") && entry.principal.compare(who, Qt::CaseInsensitive) == 0;
    });
    if (!group.isEmpty() && !letIn)
        return tr8("SMB 不提供 %1 的主目录：其群组 %2 没有主目录").arg(name, group);
    return tr8("SMB 不提供 %1 的主目录（%2）").arg(name, QString::fromStdString(refused));
}

QString SmbService::workgroupProblem(const QString& workgroup)
{
    if (workgroup.isEmpty())
        return QString();
    const std::string problem = platform::sambaWorkgroupProblem(keptBytesOf(workgroup).toStdString());
    return problem.empty() ? QString() : tr8("工作组无法用于 SMB（%1）").arg(QString::fromStdString(problem));
}

void SmbService::configure(bool enabled, int port, const QString& workgroup, bool allowAnonymous)
{
    enabled_ = enabled;
    configuredPort_ = port > 0 ? port : kSmbPort;
    // The status names the workgroup smbd uses: a stored one it would misread is not, and smbd
    // reads it in capitals.
    workgroup_ = workgroup.isEmpty() || !workgroupProblem(workgroup).isEmpty() ? QStringLiteral("WORKGROUP") : workgroup.toUpper();
    allowAnonymous_ = allowAnonymous;
    // The backend leaves a refused workgroup out itself, with a WARN that names the reason.
    samba().setEndpoint(configuredPort_, (workgroup.isEmpty() ? workgroup_ : workgroup).toStdString(),
                        smbListenAddress(Config::bindAddress(Config::root())));
    if (!enabled_ && !running_)
        lastError_.clear();
    refreshStatusMessage();
}

void SmbService::setShares(const ShareList& shares) { shares_ = shares; }

void SmbService::refreshStatusMessage()
{
    if (enabled_ && running_) {
        QString text = tr8("支持SMB2/3;访问控制");
        if (allowAnonymous_)
            text += guestEnvApplied_ ? tr8(" · Guest 仅 allowGuest 共享（系统 Guest 已调整）")
                                     : tr8(" · 匿名可用（当前无 allowGuest 共享）");
        if (configuredPort_ != kSmbPort && !samba().active())
            text += tr8(" · 端口由系统固定为 445（配置 %1 已忽略）").arg(configuredPort_);
        if (degraded_ && !lastError_.isEmpty())
            text += QStringLiteral(" · degraded: %1").arg(lastError_);
        message_ = text;
        return;
    }
    message_ = lastError_.isEmpty() ? tr8("已停止，局域网无法通过 SMB 访问共享") : lastError_;
}

QJsonObject SmbService::statusJson() const
{
    return QJsonObject{{QStringLiteral("name"), QStringLiteral("SMB")},
                       {QStringLiteral("enabled"), enabled_},
                       {QStringLiteral("running"), running_},
                       {QStringLiteral("degraded"), degraded_},
                       {QStringLiteral("allowAnonymous"), allowAnonymous_},
                       {QStringLiteral("guestEnvApplied"), guestEnvApplied_},
                       {QStringLiteral("guestSystemImpact"), guestSystemImpact_},
                       {QStringLiteral("backend"), samba().active() ? QStringLiteral("Samba") : QStringLiteral("LanmanServer")},
                       {QStringLiteral("port"), samba().active() ? configuredPort_ : kSmbPort},
                       {QStringLiteral("configuredPort"), configuredPort_},
                       {QStringLiteral("workgroup"), workgroup_},
                       {QStringLiteral("shareCount"), published_.size()},
                       {QStringLiteral("message"), message_}};
}

bool SmbService::start()
{
    if (!enabled_) {
        stop();
        running_ = false;
        degraded_ = false;
        lastError_.clear();
        refreshStatusMessage();
        return true;
    }
    if (!isProcessElevated()) {
        running_ = false;
        degraded_ = true;
        lastError_ = tr8("需要管理员权限才能发布 SMB 共享，请启动 KOVA 的系统服务。");
        refreshStatusMessage();
        logError(lastError_);
        healthTimer_->stop();
        return false;
    }
    const auto failStart = [this](const QString& error, bool retry = false) {
        running_ = false;
        degraded_ = true;
        lastError_ = error;
        refreshStatusMessage();
        logError(QStringLiteral("SMB start failed: %1").arg(error));
        // A port another program holds may be freed: the health tick tries again.
        retryStart_ = retry;
        if (retry)
            healthTimer_->start();
        else
            healthTimer_->stop();
        return false;
    };
    // A root smbd cannot serve (chosen while SMB was off, or written in lumo.json) would start
    // smbd with none of homes, media and public: the start fails with the reason instead, and
    // an smbd already running stops, since it serves that root no more.
    if (const QString rootProblem = servedRootProblem(); !rootProblem.isEmpty()) {
        if (startAttempted_)
            stop();
        return failStart(rootProblem);
    }
    startAttempted_ = true;
    retryStart_ = false;
    std::string sambaError;
    bool retry = false;
    if (samba().active() && !samba().start(&sambaError, &retry))
        return failStart(QString::fromStdString(sambaError), retry);
    QString error;
    if (!ensureLanmanServer(&error))
        return failStart(error);
    running_ = true;
    healthFailures_ = 0;
    const bool published = publishAll();
    if (!published && !running_) {
        logError(QStringLiteral("SMB start: no shares published — %1").arg(lastError_));
        return false;
    }
    healthTimer_->start();
    smbdDown_ = false;
    rootProblemShown_.clear();
    watchSmbd();
    enableSmbDiscovery();
    refreshStatusMessage();
    logInfo(QStringLiteral("SMB started: %1").arg(message_));
    return true;
}

void SmbService::stop()
{
    healthTimer_->stop();
    retryStart_ = false;
    smbdDown_ = false;
    rootProblemShown_.clear();
    dropSmbdWatch();
    unpublishOwnShares();
    if (guestEnvApplied_ || loadGuestSnapshot(&guestSnapshot_))
        restoreGuestEnvironment();
    samba().stop();
    running_ = false;
    startAttempted_ = false;
    degraded_ = false;
    healthFailures_ = 0;
    lastError_.clear();
    refreshStatusMessage();
    logInfo(QStringLiteral("SMB stopped (LUMO shares unpublished; clients disconnected)"));
}

bool SmbService::publishAll()
{
    if (!enabled_ || !running_)
        return false;
    QString error;
    if (!ensureLanmanServer(&error)) {
        lastError_ = error;
        degraded_ = true;
        refreshStatusMessage();
        logError(error);
        return false;
    }
    QStringList order;
    QHash<QString, ShareConfig> wanted;
    QStringList guestNames;
    for (const ShareConfig& share : shares_) {
        if (!protocolsIncludeSmb(share))
            continue;
        ShareConfig copy = share;
        copy.path = canonicalSharePath(share.path);
        if (!wanted.contains(copy.name))
            order.append(copy.name);
        wanted.insert(copy.name, copy);
        if (share.allowGuest && !guestNames.contains(share.name))
            guestNames.append(share.name);
    }
    applyGuestEnvironment(guestNames);

    for (const QString& name : published_.keys()) {
        if (!wanted.contains(name))
            removeShare(name);
    }
    int successes = 0;
    QStringList failures;
    for (const QString& name : order) {
        QString shareError;
        QString warning;
        if (publishShare(wanted.value(name), &shareError, &warning)) {
            ++successes;
        } else if (!shareError.isEmpty()) {
            failures.append(shareError);
            logWarn(shareError);
        }
        // A share published without its folder list or its descriptor is not what was asked.
        if (!warning.isEmpty())
            failures.append(warning);
    }
    degraded_ = !failures.isEmpty();
    lastError_ = failures.join(QStringLiteral("; "));
    if (successes == 0 && !wanted.isEmpty()) {
        running_ = false;
        healthTimer_->stop();
        refreshStatusMessage();
        return false;
    }
    refreshStatusMessage();
    return true;
}

bool SmbService::ownShareMatches(const QString& name, const QString& canonicalPath) const
{
    platform::NetShare existing;
    if (platform::getShare(name.toStdString(), &existing) != platform::kErrorSuccess)
        return false;
    return QString::fromStdString(existing.path) == canonicalPath && hasMarker(existing.remark);
}

bool SmbService::publishShare(const ShareConfig& share, QString* error, QString* warning)
{
    const QString path = canonicalSharePath(share.path);
    // Whatever the record says, nothing outside the storage root goes out, nor the trash or
    // the data directory, also where links lead; a missing folder is made only inside it.
    if (!QFileInfo::exists(path) && staysInside(path, storageRoot()) && !storageRootMissing())
        makeStorageFolders(path);
    // smb.conf has no escapes: what Samba would misread is refused before Windows holds it.
    const ShareStore::FolderProblem problem = ShareStore::folderProblem(
        path, samba().active() ? ShareStore::FolderUse::SmbShare : ShareStore::FolderUse::Share, share.name);
    if (problem == ShareStore::FolderProblem::NotForSmb) {
        // A folder whose link came to lead where smbd cannot serve: the share is taken out
        // rather than left standing as if served.
        if (published_.contains(share.name))
            removeShare(share.name);
        return setError(error, ShareStore::folderProblemText(problem, path));
    }
    if (problem != ShareStore::FolderProblem::None)
        return setError(error, tr8("共享路径无效: %1（%2）").arg(path, ShareStore::folderProblemText(problem)));
    if (samba().active()) {
        const QString nameProblem = smbNameProblem(share);
        if (!nameProblem.isEmpty())
            return setError(error, nameProblem);
    }
    for (const ShareAclEntry& entry : share.acl) {
        if (entry.type == QLatin1String("group") && !entry.principal.isEmpty())
            ensureLocalGroup(entry.principal);
    }
    ShareConfig canonical = share;
    canonical.path = path;
    // A principal skipped on the way leaves its text behind even when the list as a whole was
    // built; only a failed list counts.
    QString folderError;
    if (applyShareFolderAcl(canonical, path, &folderError))
        folderError.clear();
    else
        logWarn(folderError);
    std::vector<platform::AccessEntry> descriptor;
    QString descriptorError;
    const bool hasDescriptor = buildShareSecurityDescriptor(canonical, &descriptor, &descriptorError);
    if (hasDescriptor)
        descriptorError.clear();
    else
        logWarn(descriptorError);
    if (warning)
        *warning = folderError.isEmpty() ? descriptorError : folderError;

    const QString remark = shareRemark(share);
    platform::NetShare existing;
    const bool exists = platform::getShare(share.name.toStdString(), &existing) == platform::kErrorSuccess;
    const bool own = exists && hasMarker(existing.remark);
    // With neither list the folder would be open to anyone: no share, and no stale one either.
    if (!hasDescriptor && !folderError.isEmpty()) {
        if (warning)
            warning->clear();
        if (own)
            removeShare(share.name);
        return setError(error, folderError + QStringLiteral("; ") + descriptorError);
    }
    const unsigned level = hasDescriptor ? 502 : 2;
    if (own && QString::fromStdString(existing.path) == path) {
        // An unchanged share stays, and so do the clients connected to it.
        if (QString::fromStdString(existing.remark) == remark && existing.level == level &&
            (!hasDescriptor || existing.sd == descriptor)) {
            published_.insert(share.name, path);
            return true;
        }
        // A changed list goes in place: only the clients that lost rights by it are cut
        // (the Samba backend ends their connections), the others carry on.
        platform::NetShare updated = existing;
        updated.remark = remark.toStdString();
        updated.level = level;
        updated.sd = hasDescriptor ? descriptor : std::vector<platform::AccessEntry>();
        if (platform::setShareInfo(updated) == platform::kErrorSuccess) {
            published_.insert(share.name, path);
            return true;
        }
        removeShare(share.name);
    } else if (exists) {
        QString removeError;
        if (!removeShare(share.name, &removeError)) {
            platform::NetShare again;
            if (platform::getShare(share.name.toStdString(), &again) == platform::kErrorSuccess && hasMarker(again.remark))
                return setError(error, removeError);
            return setError(error, tr8("共享名已被占用（非 LUMO）: %1").arg(share.name));
        }
    }

    platform::NetShare added;
    added.name = share.name.toStdString();
    added.path = path.toStdString();
    added.remark = remark.toStdString();
    added.level = level;
    if (hasDescriptor)
        added.sd = descriptor;
    const unsigned code = platform::addShare(added);
    if (code == platform::kErrorAccessDenied || code == platform::kErrorPrivilegeNotHeld)
        return setError(error, tr8("发布共享失败（需要管理员权限）: %1").arg(share.name));
    if (code != platform::kErrorSuccess)
        return setError(error, tr8("NetShareAdd(%1) 失败: %2").arg(share.name, winErrorText(code)));
    published_.insert(share.name, path);
    return true;
}

bool SmbService::removeShare(const QString& name, QString* error)
{
    QString path = published_.value(name);
    platform::NetShare existing;
    const unsigned readCode = platform::getShare(name.toStdString(), &existing);
    if (readCode == platform::kNerrNetNameNotFound) {
        published_.remove(name);
        return true;
    }
    if (readCode == platform::kErrorSuccess) {
        if (path.isEmpty())
            path = QString::fromStdString(existing.path);
        if (!hasMarker(existing.remark) && !published_.contains(name))
            return setError(error, tr8("拒绝删除非 LUMO 共享: %1").arg(name));
    }
    closeShareFilesAndSessions(name, path);
    unsigned code = platform::deleteShare(name.toStdString());
    if (code != platform::kErrorSuccess && code != platform::kNerrNetNameNotFound) {
        closeShareFilesAndSessions(name, path);
        QThread::msleep(kRetryDeleteMs);
        code = platform::deleteShare(name.toStdString());
        if (code != platform::kErrorSuccess && code != platform::kNerrNetNameNotFound)
            return setError(error, tr8("NetShareDel(%1) 失败: %2").arg(name, winErrorText(code)));
    }
    published_.remove(name);
    logInfo(QStringLiteral("SMB share removed: %1").arg(name));
    return true;
}

void SmbService::closeShareFilesAndSessions(const QString& name, const QString& path)
{
    // Samba's connections to the share end with it: the backend ends exactly those that held
    // it. Closing files by their path would also cut members who reach the same folder, or
    // one of the same name, through another share.
    if (samba().active())
        return;
    Q_UNUSED(name);
    const QString base = path.isEmpty() ? QString() : QDir::cleanPath(path);
    std::vector<platform::OpenFile> files;
    if (platform::listOpenFiles(&files) == platform::kErrorSuccess) {
        for (const platform::OpenFile& file : files) {
            if (openFileBelongsToShare(QString::fromStdString(file.path), base))
                platform::closeOpenFile(file.id);
        }
    }
    std::vector<platform::ServerSession> sessions;
    if (platform::listSessions(&sessions) == platform::kErrorSuccess) {
        for (const platform::ServerSession& session : sessions)
            platform::deleteSession(session.client, session.user);
    }
}

void SmbService::unpublishOwnShares()
{
    QStringList names = published_.keys();
    std::vector<platform::NetShare> shares;
    if (platform::listShares(&shares) == platform::kErrorSuccess) {
        for (const platform::NetShare& share : shares) {
            const QString name = QString::fromStdString(share.name);
            if (hasMarker(share.remark) && !names.contains(name))
                names.append(name);
        }
    }
    for (const QString& name : names) {
        QString error;
        if (!removeShare(name, &error))
            logWarn(error);
    }
    published_.clear();
}

void SmbService::watchSmbd()
{
    int pid = 0;
    const int fd = samba().active() ? samba().openExitWatch(&pid) : -1;
    if (fd >= 0 && smbdWatch_ && pid == watchedPid_) {
        ::close(fd);
        return;
    }
    dropSmbdWatch();
    if (fd < 0)
        return;
    watchedPid_ = pid;
    smbdWatch_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(smbdWatch_, &QSocketNotifier::activated, this, &SmbService::onSmbdExited);
}

void SmbService::dropSmbdWatch()
{
    if (!smbdWatch_)
        return;
    const int fd = int(smbdWatch_->socket());
    smbdWatch_->setEnabled(false);
    delete smbdWatch_;
    smbdWatch_ = nullptr;
    ::close(fd);
    watchedPid_ = 0;
}

void SmbService::onSmbdExited()
{
    const int ended = watchedPid_;
    dropSmbdWatch();
    if (!enabled_ || !running_ || !samba().wanted())
        return;
    // A tick that already started another one: watch that instead.
    watchSmbd();
    if (smbdWatch_ && watchedPid_ != ended)
        return;
    if (!smbdDown_)
        errorBeforeDown_ = lastError_;
    smbdDown_ = true;
    degraded_ = true;
    lastError_ = tr8("smbd 已退出（进程 %1），健康检查将重新启动它").arg(ended);
    refreshStatusMessage();
    logWarn(QStringLiteral("SMB: smbd (pid %1) ended; the health tick starts it again").arg(ended));
}
