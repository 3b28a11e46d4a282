#pragma once
#include <QJsonObject>
#include <QObject>

class ServiceClient;
class SingleInstance;
class TrayController;
class UpdateApplier;
class QWidget;

// The primary console's controller: the tray, the update applier, the start-up check of
// the core service, update balloons, a second start, and quitting.
class ServerShell : public QObject {
    Q_OBJECT
public:
    ServerShell(ServiceClient* client, SingleInstance* instance, QObject* parent = nullptr);

    bool start();
    TrayController* tray() const { return tray_; }
    UpdateApplier* updater() const { return updater_; }
    bool updateBalloonPending() const { return updateBalloonPending_; }

public slots:
    bool showLogin();
    void openWeb();
    void onActivateRequest(QString message);
    void quitConsole();
    void ensureNasService();
    void startWindowsService();
    void checkUpdates();
    void checkUpdatesFromTray();
    void onCheckFinished(QJsonObject status);

private:
    void runServiceRepair(const QString& argument);

    ServiceClient* client_;
    SingleInstance* instance_;
    TrayController* tray_ = nullptr;
    UpdateApplier* updater_ = nullptr;
    bool loginDialogOpen_ = false;
    bool updateBalloonPending_ = false;
};

void raiseToForeground(QWidget* widget);
