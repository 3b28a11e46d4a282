#pragma once
#include "server/sharing/smb_service.h"
#include "server/sharing/webdav_service.h"
#include "server/storage/share_config.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <atomic>

class AuthService;
class CustomHttpManager;
class FileIndex;
class FileService;

// The services the household sees: seven fixed ids, each listed with its state and all but
// the API switchable. It owns the WebDAV server and SMB (publishing through the simulated file
// server) and switches the custom sites through their manager; sync, media and photos are
// plain flags here. Every call runs on the Qt thread.
class ServiceManager {
public:
    ServiceManager() = default;
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // Takes the share list and the account store, sets the flags from the autostart settings
    // and marks the API running. Always true.
    bool init(const ShareList& shares, AuthService* accounts);
    void setWebDavContext(FileService* files, FileIndex* index);
    // Set before init; the "httpsites" entry is a stopped service without one.
    void setCustomHttpManager(CustomHttpManager* sites) { sites_ = sites; }

    WebDavService& webDav() { return webDav_; }
    // WebDAV with the current settings and TLS state: started when its autostart is on,
    // stopped otherwise (after a new certificate or a storage-root change). False when a
    // start failed.
    bool reloadWebDavTransport();

    // "start", "stop" or "pause" (a stop) for one id; the reply carries the status list.
    QJsonObject control(const QString& id, const QString& action);
    bool isRunning(const QString& id) const;
    QJsonArray statusList() const;
    // Stores the flag in the configuration and saves it; "api" only accepts true.
    // A switch that cannot be saved stays as it was, with saveFailureText (atomic_file.h) in `error`.
    bool setAutostart(const QString& id, bool enabled, QString* error = nullptr);
    bool startAll();
    // Every service but the API.
    bool stopAll();

    // After a change of the share list or of the storage root.
    void reloadShares(const ShareList& shares);
    void reloadSmb(const ShareList& shares);
    void reloadWebDav(const ShareList& shares);

    // The SMB publisher; touched on the Qt thread only.
    SmbService& smb() { return smb_; }
    // SMB with the current settings, switched on and started.
    bool startSmb();
    // After a settings save: SMB takes the saved values and keeps its switch as the services
    // endpoint left it, so a running SMB goes on following share changes.
    void smbSettingsChanged();
    // Stops SMB only once this process has started it: a stop removes every share that carries
    // the KOVA marker and puts the guest settings back, which a core that never published must
    // not do to what another one did.
    void stopSmb();

    // The port of the running LAN listener, 0 without one.
    void setLanHttpPort(quint16 port) { lanHttpPort_ = port; }
    quint16 lanHttpPort() const { return lanHttpPort_; }

    static QStringList serviceIds();
    static QJsonObject serviceEntry(const QString& id, const QString& name, bool enabled, bool running,
                                    const QJsonValue& port, const QString& message);

private:
    QString apiMessage() const;
    // `configure` from the `smb` section with the given switch.
    void configureSmb(bool enabled);
    void configureWebDav(bool enabled);

    WebDavService webDav_;
    CustomHttpManager* sites_ = nullptr;
    ShareList shares_;
    SmbService smb_;
    bool smbStarted_ = false;
    AuthService* accounts_ = nullptr;
    FileService* files_ = nullptr;
    FileIndex* fileIndex_ = nullptr;
    // Plain flags that API jobs on pool threads may read while the Qt thread switches them.
    std::atomic_bool apiRunning_{false};
    quint16 lanHttpPort_ = 0;
    std::atomic_bool syncRunning_{true};
    std::atomic_bool mediaRunning_{true};
    std::atomic_bool photosRunning_{true};
};

// Whether WebDAV must use HTTPS under the `webdav` section: TLS is on and the certificate is
// ready, or `forceHttps` (default true) holds. `certificateReady` always receives the
// certificate's state.
bool webDavForceHttps(const QJsonObject& webdavSection, bool* certificateReady = nullptr);
