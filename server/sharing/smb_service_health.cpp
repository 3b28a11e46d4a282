/*
 * Keeps the SMB service in order between changes. A tick either retries a failed start or sends
 * the LanmanServer check to a pool thread, whose result is queued back to the application object's
 * thread. A good result leads on to the storage root and then to the shares, republishing where
 * they no longer match; a bad one marks the service degraded.
 */
#include "common/logger.h"
#include "platform/samba_backend.h"
#include "server/sharing/smb_lanman.h"
#include "server/sharing/smb_service.h"
#include "server/storage/share_store.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

namespace {
platform::SambaBackend& samba() { return platform::SambaBackend::instance(); }
} // namespace

void SmbService::onHealthTick()
{
    if (enabled_ && !running_ && retryStart_) {
        logInfo(QStringLiteral("SMB health: trying the start again"));
        start();
        return;
    }
    if (!enabled_ || !running_ || healthCheckInFlight_)
        return;
    // Holds back further ticks until onHealthResult clears it, so slow checks do not pile up.
    healthCheckInFlight_ = true;
    // The service may be destroyed while the check runs; the worker only carries the pointer, and
    // the posted call tests it before use.
    QPointer<SmbService> self(this);
    QThreadPool::globalInstance()->start([self] {
        QString error;
        const bool ok = ensureLanmanServer(&error);
        // Posted to the application object, which outlives the service.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, ok, error] {
                if (self)
                    self->onHealthResult(ok, error);
            },
            Qt::QueuedConnection);
    });
}

void SmbService::onHealthResult(bool ok, const QString& error)
{
    // Cleared before the early return: a stop during the check would otherwise block later checks
    // for good.
    healthCheckInFlight_ = false;
    if (!enabled_ || !running_)
        return;
    if (ok) {
        watchSmbd();
        // An error that stood before smbd went down comes back with its recovery, so degraded_
        // clears only if there was none.
        if (smbdDown_ && smbdWatch_) {
            smbdDown_ = false;
            lastError_ = errorBeforeDown_;
            degraded_ = !lastError_.isEmpty();
            refreshStatusMessage();
        }
        if (followServedRoot())
            checkShareDrift();
        return;
    }
    ++healthFailures_;
    degraded_ = true;
    lastError_ = error;
    refreshStatusMessage();
    logWarn(QStringLiteral("SMB health: LanmanServer issue (%1): %2").arg(healthFailures_).arg(error));
}

// True means the shares may be compared now; with a root problem, drift is not looked for.
bool SmbService::followServedRoot()
{
    const QString problem = servedRootProblem();
    if (problem.isEmpty()) {
        if (rootProblemShown_.isEmpty())
            return true;
        rootProblemShown_.clear();
        logInfo(QStringLiteral("SMB health: the storage root can be served again; republishing"));
        return publishAll();
    }
    // The same problem is logged once, not on each tick; a different text is logged again.
    if (problem != rootProblemShown_)
        logWarn(QStringLiteral("SMB health: %1").arg(problem));
    rootProblemShown_ = problem;
    degraded_ = true;
    lastError_ = problem;
    refreshStatusMessage();
    return false;
}

void SmbService::checkShareDrift()
{
    // Only what this process published is compared: a share that failed stays reported until
    // the next change or start instead of being retried on every tick. A folder whose link
    // came to lead where smbd cannot serve counts as drift: republishing takes it out.
    for (const ShareConfig& share : shares_) {
        if (!protocolsIncludeSmb(share) || !published_.contains(share.name))
            continue;
        const QString path = canonicalSharePath(share.path);
        const bool unservable = samba().active()
                                && ShareStore::folderProblem(path, ShareStore::FolderUse::SmbShare, share.name)
                                       == ShareStore::FolderProblem::NotForSmb;
        if (unservable || !ownShareMatches(share.name, path)) {
            logWarn(QStringLiteral("SMB health: share drift detected, republishing"));
            // One publishAll covers all shares, so the first drift ends the loop, and
            // healthFailures_ is reset only by a pass without drift.
            publishAll();
            return;
        }
    }
    healthFailures_ = 0;
    if (degraded_ && lastError_.isEmpty())
        degraded_ = false;
    refreshStatusMessage();
}
