#pragma once
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

class QTimer;
class ServiceClient;
#include "console/upgrade_dialog.h"

// The console's side of updates: polls the core's update status, runs check sequences,
// takes apply requests made in the web UI, and owns the upgrade window and the
// installation pipeline.
class UpdateApplier : public QObject {
    Q_OBJECT
public:
    explicit UpdateApplier(ServiceClient* client, QObject* parent = nullptr);

    void startPolling();
    void showWindow(bool autoApply);
    bool isUpgradeWindowVisible() const;
    QJsonObject lastStatus() const { return lastStatus_; }
    UpgradeDialog* window() const { return window_; }
    QTimer* pollTimer() const { return pollTimer_; }
    bool busy() const { return busy_; }
    int repollCount() const { return repollCount_; }

    // The steps of a status reply (public for the tests that drive them).
    void onCheckReply(bool ok, const QJsonObject& status, const QString& error);
    void applyStatus(bool ok, const QJsonObject& reply, const QString& error);

signals:
    void statusChanged(QJsonObject status);
    void checkFinished(QJsonObject status);
    void notifyAvailable(QString latest, QString notes);
    void webApplyRequested();

public slots:
    void onWindowCheckFinished(QJsonObject status);
    void onWindowDownloadClicked();

private:
    void pollTick();
    void takeWebApplyRequest();
    void onApplyAck(bool ok, const QJsonObject& status);
    void ensureWindow();
    bool downloadAndInstall(UpgradeDialog* window, QString* messageOut);
    void showOfferAgain();

    ServiceClient* client_;
    QPointer<UpgradeDialog> window_;
    QJsonObject lastStatus_;
    QString lastNotifiedLatest_;
    bool busy_ = false;
    bool webApplyHandled_ = false;
    bool awaitingCheck_ = false;
    bool autoApply_ = false;
    bool userCheckPending_ = false;
    int repollCount_ = -1;
    QTimer* pollTimer_ = nullptr;
};

QString updateErrorText(const QString& code);
