/*
 * Declares the console's tray presence as one QObject, plus free functions that return the icons.
 * Work that belongs elsewhere, such as quitting, checking for updates or starting the Windows
 * service, leaves as request signals. The menu, tray icon and settings window can be reached
 * through accessors that return the stored pointers unchecked.
 */
#pragma once
#include <QIcon>
#include <QJsonObject>
#include <QObject>
#include <QString>

class QMenu;
class QSystemTrayIcon;
class ServiceClient;
class SystemSettingsWindow;
class UpdateApplier;

// The console in the tray: icon and tooltip, context menu, balloons and the update badge.
class TrayController : public QObject {
    Q_OBJECT
public:
    explicit TrayController(ServiceClient* client, QObject* parent = nullptr);
    ~TrayController() override;

    void setUpdateApplier(UpdateApplier* applier);
    void ensureVisible();
    void showBalloon(const QString& title, const QString& text, int milliseconds);
    void openWebUi();
    void openSettings();
    void confirmQuit();

    QSystemTrayIcon* trayIcon() const { return trayIcon_; }
    QMenu* menu() const { return menu_; }
    bool updateAvailable() const { return updateAvailable_; }
    SystemSettingsWindow* settingsWindow() const { return settingsWindow_; }

signals:
    void requestQuit();
    void requestCheckUpdates();
    void requestStartWindowsService();
    void balloonClicked();

public slots:
    void refreshMenu();

private:
    void rebuildMenu();
    void updateIcon();
    void onUpdateStatus(const QJsonObject& status);

    ServiceClient* client_;
    // Not a constructor argument, unlike client_, so it starts null, as do the three pointers
    // below. Code that uses them must allow for that.
    UpdateApplier* updateApplier_ = nullptr;
    SystemSettingsWindow* settingsWindow_ = nullptr;
    QSystemTrayIcon* trayIcon_ = nullptr;
    QMenu* menu_ = nullptr;
    bool menuRebuildPending_ = false;
    bool updateAvailable_ = false;
};

QIcon makeTrayIcon();
QIcon makeUpdateTrayIcon();
QIcon loadScaledIcon(const QString& resourcePath);
QIcon menuIcon(const QString& name);
