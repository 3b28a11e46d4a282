/*
 * Watches the core service from a timer and restarts it when it stopped with an error or no longer
 * answers HTTP. Each tick first asks the service manager for the state; only a running service is
 * probed, and the reply comes back later through onHealthResult. Three failed probes in a row lead
 * to restartCore, which also opens a new grace period. Everything runs on the event loop of the
 * host's thread, so the counters need no lock.
 */
#include "tools/repair/watchdog_host.h"

#include "common/data_dir_lock.h"
#include "common/logger.h"
#include "common/paths.h"
#include "tools/repair/repair_actions.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QTimer>
#include <QUrl>

namespace {

// Time the core gets to come up, after the watchdog's own start and after each restart, before it
// is probed.
constexpr qint64 kGraceMs = 45000;
constexpr int kTickMs = 15000;
constexpr int kFirstTickMs = 8000;
// Shorter than the 15-second tick, so a probe normally ends before the next is due. Three failures
// in a row then span about 30 seconds.
constexpr int kProbeTimeoutMs = 4000;
constexpr int kFailuresBeforeRestart = 3;
const char kDefaultHealthUrl[] = "http://127.0.0.1:7000/api/health";

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

bool isLoopbackHost(const QString& host)
{
    return host == QLatin1String("127.0.0.1") || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

} // namespace

// Read afresh for each probe, so an address that changes with a restart of the core is picked up.
// A missing file, invalid JSON or an empty url falls back to the default.
QString healthUrl()
{
    QFile file(QDir(defaultDataDir()).filePath(QStringLiteral("runtime.json")));
    if (file.open(QIODevice::ReadOnly)) {
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
        const QJsonValue url = document.object().value(QStringLiteral("url"));
        if (document.isObject() && url.isString() && !url.toString().isEmpty()) {
            const QString base = url.toString();
            return base + (base.endsWith(QLatin1Char('/')) ? QStringLiteral("api/health") : QStringLiteral("/api/health"));
        }
    }
    return QLatin1String(kDefaultHealthUrl);
}

WatchdogHost::WatchdogHost(QObject* parent)
    : QObject(parent)
{
    network_ = new QNetworkAccessManager(this);
    connect(network_, &QNetworkAccessManager::sslErrors, this, [](QNetworkReply* reply, const QList<QSslError>& errors) {
        // Certificate errors are passed over for the loopback names alone; for other hosts they
        // stand and fail the probe.
        if (isLoopbackHost(reply->url().host()))
            reply->ignoreSslErrors(errors);
    });
    graceUntilMs_ = nowMs() + kGraceMs;
    tickTimer_ = new QTimer(this);
    tickTimer_->setInterval(kTickMs);
    connect(tickTimer_, &QTimer::timeout, this, &WatchdogHost::tick);
    tickTimer_->start();
    // Falls within the grace period, so this early tick acts only on a core that stopped with an
    // error.
    QTimer::singleShot(kFirstTickMs, this, &WatchdogHost::tick);
}

void WatchdogHost::tick()
{
    if (!repair::isCoreServiceRunning()) {
        failureCount_ = 0;
        if (!repair::coreStoppedWithError())
            return;
        // The service stopped because another core already runs on its data directory: that
        // one serves, and a restart would only be refused again.
        DataDirHolder holder;
        if (dataDirHeld(defaultDataDir(), &holder)) {
            // Logged once for each new holder and not again on every tick.
            if (holder.pid != otherCorePid_)
                logInfo(coreAlreadyRunsText(defaultDataDir(), holder));
            otherCorePid_ = holder.pid;
            return;
        }
        otherCorePid_ = -1;
        restartCore(QStringLiteral("LUMO stopped with a non-zero exit code"));
        return;
    }
    if (nowMs() < graceUntilMs_ || probeInFlight_)
        return;
    const QUrl url(healthUrl());
    if (!url.isValid())
        return;
    QNetworkRequest request(url);
    // Without a timeout a core that accepts the connection but never replies would leave
    // probeInFlight_ set and end all probing.
    request.setTransferTimeout(kProbeTimeoutMs);
    QNetworkReply* reply = network_->get(request);
    probeInFlight_ = true;
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        const bool healthy = reply->error() == QNetworkReply::NoError &&
                             reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
        // The reply is still emitting its signal here, so it may not be deleted directly.
        reply->deleteLater();
        probeInFlight_ = false;
        onHealthResult(healthy);
    });
}

// Only failures in a row count: two failures, a success and another failure leave the count at 1.
void WatchdogHost::onHealthResult(bool healthy)
{
    if (healthy) {
        failureCount_ = 0;
        return;
    }
    ++failureCount_;
    logWarn(QStringLiteral("LUMO health check failed (%1)").arg(failureCount_));
    if (failureCount_ >= kFailuresBeforeRestart)
        restartCore(QStringLiteral("HTTP health failed 3 times while SCM reports running"));
}

void WatchdogHost::restartCore(const QString& reason)
{
    logWarn(QStringLiteral("Watchdog restarting LUMO: %1").arg(reason));
    std::string error;
    if (repair::restartCoreService(&error))
        logInfo(QStringLiteral("LUMO restart issued"));
    else
        logError(error.empty() ? QStringLiteral("Watchdog restart failed") : QString::fromStdString(error));
    // Reset whether or not the restart worked, and timed from its end, since the call blocks while
    // it polls. The grace period holds back only probes: a core that stopped with an error is
    // tried again at the next tick.
    failureCount_ = 0;
    graceUntilMs_ = nowMs() + kGraceMs;
}
