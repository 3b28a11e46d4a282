#pragma once
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QTimer;

// Keeps KOVA running: restarts it when the manager reports it stopped with an error code,
// or when it runs but fails three health probes in a row. A clean stop is left alone, and so
// is a stop while another core (a console core) runs on the same data directory.
class WatchdogHost : public QObject {
    Q_OBJECT
public:
    explicit WatchdogHost(QObject* parent = nullptr);

    void onHealthResult(bool healthy);
    void restartCore(const QString& reason);
    int failureCount() const { return failureCount_; }

public slots:
    void tick();

private:
    QTimer* tickTimer_ = nullptr;
    QNetworkAccessManager* network_ = nullptr;
    int failureCount_ = 0;
    qint64 graceUntilMs_ = 0;
    bool probeInFlight_ = false;
    qint64 otherCorePid_ = -1; // the other core last named in the log
};

// The core's health address from runtime.json in the data root, or the default one.
QString healthUrl();
