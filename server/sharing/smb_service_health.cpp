#include "common/logger.h"
#include "server/sharing/smb_lanman.h"
#include "server/sharing/smb_service.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

void SmbService::onHealthTick()
{
    if (enabled_ && !running_ && retryStart_) {
        logInfo(QStringLiteral("SMB health: trying the start again"));
        start();
        return;
    }
    if (!enabled_ || !running_ || healthCheckInFlight_)
        return;
    healthCheckInFlight_ = true;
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
    healthCheckInFlight_ = false;
    if (!enabled_ || !running_)
        return;
    if (ok) {
        watchSmbd();
        if (smbdDown_ && smbdWatch_) {
            smbdDown_ = false;
            lastError_ = errorBeforeDown_;
            degraded_ = !lastError_.isEmpty();
            refreshStatusMessage();
        }
        checkShareDrift();
        return;
    }
    ++healthFailures_;
    degraded_ = true;
    lastError_ = error;
    refreshStatusMessage();
    logWarn(QStringLiteral("SMB health: LanmanServer issue (%1): %2").arg(healthFailures_).arg(error));
}

void SmbService::checkShareDrift()
{
    // Only what this process published is compared: a share that failed stays reported until
    // the next change or start instead of being retried on every tick.
    for (const ShareConfig& share : shares_) {
        if (!protocolsIncludeSmb(share) || !published_.contains(share.name))
            continue;
        if (!ownShareMatches(share.name, canonicalSharePath(share.path))) {
            logWarn(QStringLiteral("SMB health: share drift detected, republishing"));
            publishAll();
            return;
        }
    }
    healthFailures_ = 0;
    if (degraded_ && lastError_.isEmpty())
        degraded_ = false;
    refreshStatusMessage();
}
