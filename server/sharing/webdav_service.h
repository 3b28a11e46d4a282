#pragma once
#include "server/http/http_request.h"
#include "server/http/http_response.h"
#include "server/http/listener_slot.h"
#include "server/sharing/dav_identity.h"
#include "server/sharing/dav_listing_queue.h"
#include "server/sharing/dav_target.h"
#include "server/sharing/single_request_connections.h"
#include "server/storage/share_config.h"

#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QSslConfiguration>

#include <atomic>
#include <memory>

class AuthService;
class FileIndex;
class FileService;
class QTcpSocket;
class StorageWriteGate;

// The WebDAV class 1 server of the shares whose protocols include "webdav", under "/dav" on a
// port of its own, plain or TLS. One request per connection, up to 64 MiB, its head up to
// 64 KiB; Basic authentication against the account store, or the guest, decided with the access
// level from the head before any body byte is read. A PUT's body goes to disk as it arrives;
// other bodies, at most 256 KiB of XML each, are held in memory under one ceiling for all
// connections. One client address, and one account, hold at most half of the 32 places.
// Listener, sockets and settings live on the Qt thread; DELETE, COPY and MOVE run on the
// process-wide pool, a PROPFIND of a folder's entries on a listing pool of two threads, one at a
// time for each caller, every guest from outside the household's network counting as one
// (`DavListingQueue`); the listing goes out in chunks as it is made, as its reader takes them, so
// a folder of any size is listed within bounded memory. At the limit a stranger's place gives
// way before a household's.
class WebDavService : public QObject {
    Q_OBJECT
public:
    explicit WebDavService(QObject* parent = nullptr);
    ~WebDavService() override;

    // Stores the settings; a port of 0 or less becomes 7005, an empty address keeps the old one.
    void configure(bool enabled, int port, bool https, const QString& bindAddress, const QSslConfiguration& tls);
    void setUserStore(AuthService* accounts) { accounts_ = accounts; }
    // Deleted and overwritten items go to the user's trash; moves and deletions mark the index.
    void setFileContext(FileService* files, FileIndex* index);
    // Every write (PUT, MKCOL, DELETE, COPY, MOVE) holds a pass of `gate` from the head's check
    // to its answer: during a storage-root move it is answered 409 and writes nothing.
    void setWriteGate(StorageWriteGate* gate) { writeGate_ = gate; }
    void setShares(const ShareList& shares);

    // Starts the listener, or with enabled false stops it. A running listener at the same
    // address and port keeps running and gives new connections the new TLS settings; one
    // elsewhere stops accepting and its connections finish on it.
    bool start();
    // Stops accepting; connections already taken are not closed.
    void stop();
    QJsonObject statusJson() const;
    void updateListeningMessage();

    bool isRunning() const;
    quint16 port() const { return port_; }
    QString message() const { return message_; }
    int connectionCount() const { return connections_.connectionCount(); }
    // Silent connections are closed after `idleLimitMs` (60 s unless a test shortens it).
    void setIdleLimits(int sweepIntervalMs, qint64 idleLimitMs) { connections_.setIdleLimits(sweepIntervalMs, idleLimitMs); }

    // Authentication, path mapping, access check and dispatch. Safe on pool threads.
    HttpResponse handleRequest(const HttpRequest& request) const;
    // The same for a caller already authenticated. A listing stops early, its answer unused,
    // once `abandoned` turns true. A folder's listing comes as pieces (`HttpResponse::pieces`),
    // made where the caller sets (see DavFolderListing), at once when it sets nowhere.
    HttpResponse handleAs(const HttpRequest& request, const DavIdentity& identity,
                          const std::atomic<bool>* abandoned = nullptr) const;
    bool authenticate(const HttpRequest& request, DavIdentity* identity, HttpResponse* response) const;
    bool resolvePath(const QString& path, const DavIdentity& identity, DavTarget* target, QString* error) const;
    int accessLevel(const ShareConfig& share, const DavIdentity& identity) const;
    static HttpResponse handleOptions();

    HttpResponse handlePropfind(const HttpRequest& request, const DavTarget& target, const DavIdentity& identity,
                                const std::atomic<bool>* abandoned = nullptr) const;
    static HttpResponse handleGet(const HttpRequest& request, const DavTarget& target);
    HttpResponse handlePut(const HttpRequest& request, const DavTarget& target, int level) const;
    HttpResponse handleMkcol(const HttpRequest& request, const DavTarget& target, int level) const;
    HttpResponse handleDelete(const HttpRequest& request, const DavTarget& target, int level,
                              const DavIdentity& identity) const;
    HttpResponse handleCopyMove(const HttpRequest& request, const DavTarget& source, int level,
                                const DavIdentity& identity, bool move) const;
    // The document for the DAV root, or for one item alone (a folder's entries go in pieces).
    QByteArray multistatusBody(const DavIdentity& identity, const DavTarget& target, bool withChildren) const;

private:
    // Takes the connections `listener` has accepted.
    void onNewConnection(SslTcpServer* listener);
    struct JobTracker;
    ShareList sharesCopy() const;
    // Maps the request's path for `identity` and works out the level; false with the refusal.
    bool admit(const HttpRequest& request, const DavIdentity& identity, DavTarget* target, int* level,
               HttpResponse* refusal) const;
    // What the head alone decides, before the body is read (see SingleRequestConnections).
    bool checkHead(QTcpSocket* socket, const HttpRequest& head, qint64 contentLength, HttpResponse* refusal,
                   int* bodyFd, QString* bodyPath);
    // A PUT's own refusals, else a temporary file beside the target for its body.
    bool preparePut(const HttpRequest& head, const DavTarget& target, int level, HttpResponse* refusal, int* bodyFd,
                    QString* bodyPath) const;
    void onSocketReadyRead(QTcpSocket* socket);
    void sendAndClose(QTcpSocket* socket, const HttpResponse& response, bool headRequest = false);
    void startSlowMethod(QTcpSocket* socket, const HttpRequest& request, const DavIdentity& identity);
    void startListing(QTcpSocket* socket, const HttpRequest& request, const DavIdentity& identity);
    void finishSlowMethod(QTcpSocket* socket, const HttpResponse& response);
    // Moves an item into the user's trash (or removes it without a file service); when it
    // cannot, `refusal` is the answer to send.
    bool discard(const DavIdentity& identity, const QString& localPath, HttpResponse* refusal) const;
    HttpResponse dispatch(const QString& method, const HttpRequest& request, const DavTarget& target, int level,
                          const DavIdentity& identity, const std::atomic<bool>* abandoned) const;
    // Tells the search index that an entry was made, written, moved or removed there.
    void noteChanged(const QString& localPath) const;
    QString listeningMessage() const;

    AuthService* accounts_ = nullptr;
    FileService* files_ = nullptr;
    FileIndex* fileIndex_ = nullptr;
    StorageWriteGate* writeGate_ = nullptr;
    SingleRequestConnections connections_;
    QSet<QTcpSocket*> busy_;
    mutable QMutex shareMutex_;
    bool enabled_ = true;
    bool running_ = false;
    quint16 port_ = 7005;
    bool https_ = false;
    QSslConfiguration tls_;
    QString bindAddress_ = QStringLiteral("0.0.0.0");
    QString message_;
    ShareList shares_;
    std::shared_ptr<JobTracker> jobs_;
    DavListingQueue listings_; // PROPFIND of a folder's entries
    ListenerSlot listener_; // last: its sockets go first, while the rest is whole
};
