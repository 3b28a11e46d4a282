#pragma once
#include "server/accounts/auth_service.h"
#include "server/accounts/download_links.h"
#include "server/net/duckdns_service.h"
#include "server/net/update_checker.h"
#include "common/cache_prune.h"
#include "common/data_dir_lock.h"
#include "server/app/service_manager.h"
#include "server/photos/photo_service.h"
#include "server/media/media_service.h"
#include "server/sharing/custom_http_manager.h"
#include "server/storage/diff_sync_service.h"
#include "server/storage/file_index.h"
#include "server/storage/file_service.h"
#include "server/storage/share_config.h"
#include "server/storage/storage_write_gate.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <memory>

class HttpServer;
class QTimer;
struct StorageRootMove;

// The composition root of the core service. It owns the services, runs the one order in
// which they are initialised, started and stopped, keeps the caches within size and
// writes runtime.json, through which the console and the repair tool find the service.
// Each service joins it, in that order, when its code lands.
class Application : public QObject {
    Q_OBJECT
public:
    explicit Application(QObject* parent = nullptr);
    ~Application() override;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Fixes the paths, claims the data directory, opens the log, loads the configuration, lays
    // out the folders and prunes the caches. False when another core holds the data directory
    // (then nothing was touched: see refusedDataDirectory) or the account store cannot load its users.
    bool initialize(const QString& dataRoot, const QString& webRoot);
    // Initialisation stopped at once because another core runs on the same data directory; the
    // line saying so went to the standard error.
    bool refusedDataDirectory() const { return refusedDataDirectory_; }

    // False only when the main HTTP listener cannot start; writes runtime.json.
    bool start();
    // TLS is on and no certificate could be made, so the listener stays closed rather than serve
    // plain HTTP: a start that failed for this failed for no port.
    static bool refusesPlainHttp();

    // Stops the services in the fixed order and deletes runtime.json. Runs once, and only after
    // initialize claimed the data directory: a core that never got it has nothing to undo.
    void stop();

    // (Re)starts the HTTP server alone with the current settings and TLS state; rewrites or
    // deletes runtime.json. Connections already open are never cut (see HttpServer::start).
    bool restartApi();

    // After a new certificate or a settings change: the API listeners, WebDAV and the custom
    // sites take the current settings and TLS state. A listener whose address and port stay
    // keeps running and gives new connections the new certificate; one that moves lets its
    // open connections finish; one that nothing concerns is left alone. The result is the
    // API's (restartApi).
    bool reloadHttps();

    // Moves the storage root to `requested` (empty: the default root; relative: below the data
    // directory). An old root holding data needs `confirm`; its tree is copied, never deleted.
    // Runs on the Qt thread and blocks it for the copy (the settings API copies beside it). `report` gets oldRoot, newRoot, status
    // ("unchanged", "rejected", "needs_confirm", "failed", "migrated", "switched") and what
    // goes with it; `error` a user-facing text, or "needs_confirm".
    bool changeStorageRoot(const QString& requested, bool confirm, QJsonObject* report = nullptr,
                           QString* error = nullptr);
    // The same change in its steps, for a caller that copies off the Qt thread so that requests
    // are answered meanwhile. Prepare (Qt thread) checks the request and, when the old root holds
    // data, stops WebDAV and SMB; a move that needs it is then copied (StorageRootMove::copy,
    // any thread); finish (Qt thread) switches to the new root, or after a failure removes the
    // partial copy and starts WebDAV and SMB again where they ran. One change at a time.
    std::shared_ptr<StorageRootMove> prepareStorageRootChange(const QString& requested, bool confirm);
    bool finishStorageRootChange(StorageRootMove& move, QJsonObject* report = nullptr, QString* error = nullptr);
    // Whether `path` lies in a storage root this process has moved away from: a transfer into
    // it would land where nobody looks.
    bool liesInStorageRootLeft(const QString& path) const;

    // Regenerates a self-signed certificate that misses a current LAN address and reloads the
    // listeners; runs 5 s after start and every 30 s (tests shorten the period with
    // KOVA_LAN_CERT_CHECK_MS).
    void checkLanCertificate();

    quint16 lanHttpPort() const;
    bool isApiListening() const;
    quint16 apiPort() const;
    bool isApiTls() const;
    QString localBaseUrl() const;
    QString dashboardUrl() const;

    // True writes runtime.json, false deletes it.
    void writeRuntimeFile(bool write);

    // The thumbnail cache to 2 GiB and the sync signature cache to 512 MiB, in the background:
    // after the start has its listeners up, and every six hours.
    void pruneCaches();

    // Users, groups, sessions, terminals and TV pairing.
    AuthService& accounts() { return accounts_; }
    // The short-lived addresses the pages download single files through.
    DownloadLinks& downloadLinks() { return downloadLinks_; }

    // Logical paths and file operations, the file-name index, the share list and block-delta sync.
    FileService& files() { return files_; }
    // What file API writes pass; closed while a storage-root move copies and switches.
    StorageWriteGate& storageWrites() { return storageWrites_; }
    FileIndex& fileIndex() { return fileIndex_; }
    ShareList& shares() { return shares_; }
    DiffSyncService& sync() { return sync_; }

    // The switchable services and their states.
    ServiceManager& serviceManager() { return services_; }
    // The user-defined static sites.
    CustomHttpManager& httpSites() { return httpSites_; }

    // True from the first stop on: work waiting for the Qt thread must not wait any longer.
    bool isStopping() const { return stopped_.load(); }
    // The photo library: timelines of phone backups, capture times, collections, recognition.
    PhotoService& photos() { return photos_; }

    // The photo service's prefetch handler: the cached 320 px thumbnail of a backup path.
    void makePhotoThumbnail(const QString& logicalPath);
    // The transcoding engine's front.
    MediaService& media() { return media_; }
    // Whether the media service is switched on: what starts the engine and what the media API
    // asks before it queues work.
    bool isMediaRunning() const;

    // How long destruction waits for API jobs still running on the global pool (30 s).
    static void setPoolDrainMsForTests(int ms);

    // The DuckDNS name with its Let's Encrypt certificate, and the update manifest checks.
    DuckDnsService& duckDns() { return duckDns_; }
    UpdateChecker& updateChecker() { return updateChecker_; }

    // The REST API and web front end; empty until initialize.
    HttpServer* httpServer() const { return httpServer_.get(); }

signals:
    void servicesChanged();

private:
    void restartStorageServices(const StorageRootMove& move);
    void takeBackStorageRootChange(StorageRootMove& move);
    void sharesFollowStorageRoot();
    bool claimDataDirectory();
    void announceAddresses();
    QStringList userNames() const;

    // First, so that it goes last: the directory stays claimed until everything else is gone.
    DataDirLock dataDirLock_;
    bool refusedDataDirectory_ = false;
    bool firstStart_ = false;
    std::atomic_bool stopped_{false};
    QTimer lanCertificateTimer_;
    AuthService accounts_;
    DownloadLinks downloadLinks_;
    FileService files_;
    FileIndex fileIndex_;
    ShareList shares_;
    DiffSyncService sync_{files_};
    CustomHttpManager httpSites_;
    ServiceManager services_;
    PhotoService photos_;
    MediaService media_;
    DuckDnsService duckDns_;
    UpdateChecker updateChecker_;
    QTimer* pruneTimer_ = nullptr;
    BackgroundCachePrune cachePrune_;
    std::unique_ptr<HttpServer> httpServer_;
    StorageWriteGate storageWrites_;
    bool rootChangeUnderWay_ = false;
    QStringList formerRoots_;
};

// The address the listeners bind for the configured text: "localhost" is 127.0.0.1, and text
// that is no IP address is 127.0.0.1 too (`isAddress` false), never every interface.
QString listenAddress(const QString& bindAddress, bool* isAddress = nullptr);

// The host through which a program on this machine reaches a listener bound to
// `bindAddress`: 127.0.0.1 for the IPv4 any-address (or no usable address), [::1] for the
// IPv6 any-address, else the bound address itself (IPv6 in brackets).
QString reachableHost(const QString& bindAddress);
