/*
 * Declares an asynchronous client together with the free helpers it is built on. Results arrive in
 * two ways: through the callback passed to a call and, as stored state, in the getters, with
 * signals telling listeners when to read them again. Private handlers update that state before
 * they run the callback. Replies need a running event loop on the object's thread, without which
 * no callback comes.
 */
#pragma once
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

#include <functional>

class QNetworkReply;
class QNetworkRequest;

using JsonReplyCallback = std::function<void(bool ok, const QJsonObject& reply, const QString& error)>;

// The console's one REST client of the core service on this machine: finds it through
// runtime.json and its health answer, holds the administrator session and the last
// dashboard and update status.
class ServiceClient : public QObject {
    Q_OBJECT
public:
    explicit ServiceClient(QObject* parent = nullptr);

    void reloadRuntime(const QString& dataRootOverride);
    void setBaseUrl(const QString& url);
    void checkHealth(JsonReplyCallback cb);
    bool probeHealthBlocking(int timeoutMs);
    void refresh(JsonReplyCallback cb);
    void fetchDashboard(JsonReplyCallback cb);
    void login(const QString& user, const QString& password, JsonReplyCallback cb);
    void logout(JsonReplyCallback cb);
    void clearSession();
    void fetchUpdateStatus(JsonReplyCallback cb);
    void requestUpdateCheck(JsonReplyCallback cb);
    void setUpdateApplyRequested(bool requested, JsonReplyCallback cb);
    QString webDashboardUrl() const;

    // The getters return the last known values and send nothing.
    QString baseUrl() const { return baseUrl_; }
    QString dataRoot() const { return dataRoot_; }
    QString token() const { return token_; }
    QString username() const { return username_; }
    QString webUrl() const { return webUrl_; }
    quint16 port() const { return port_; }
    quint16 lanHttpPort() const { return lanHttpPort_; }
    bool connected() const { return connected_; }
    bool refreshing() const { return refreshing_; }
    QJsonObject dashboard() const { return dashboard_; }
    QJsonObject lastUpdateStatus() const { return lastUpdateStatus_; }
    QJsonArray services() const { return services_; }

signals:
    void sessionChanged();
    // A successful administrator login sends this even when already connected.
    void connectionChanged();
    void servicesChanged();

private:
    void applyHealth(const QJsonObject& reply);
    QNetworkRequest buildRequest(const QString& path, bool withAuth) const;
    void getJson(const QString& path, bool withAuth, JsonReplyCallback cb);
    void postJson(const QString& path, const QJsonObject& body, bool withAuth, JsonReplyCallback cb);
    // True means that baseUrl_ has changed and a retry makes sense.
    bool flipLoopbackScheme();
    void onDashboardReply(bool ok, const QJsonObject& reply, const QString& error, const JsonReplyCallback& cb);
    void onLoginReply(bool ok, const QJsonObject& reply, const QString& error, const JsonReplyCallback& cb);
    void finishHealth(bool ok, const QJsonObject& reply, const QString& error, const JsonReplyCallback& cb);
    JsonReplyCallback updateCallback(JsonReplyCallback cb);

    QNetworkAccessManager manager_;
    // Used until runtime.json, a health answer or setBaseUrl() supplies another address.
    QString baseUrl_ = QStringLiteral("http://127.0.0.1:7000");
    // The last nonempty override; while empty, only the default data directory is searched.
    QString dataRoot_;
    // Empty means no session.
    QString token_;
    QString username_;
    QString webUrl_;
    quint16 port_ = 7000;
    // 0 means that no LAN port is known.
    quint16 lanHttpPort_ = 0;
    bool connected_ = false;
    // True from the start of refresh() until its last reply, to hold back overlapping ones.
    bool refreshing_ = false;
    QJsonObject dashboard_;
    // Outlives a logout, unlike dashboard_ and services_.
    QJsonObject lastUpdateStatus_;
    QJsonArray services_;
};

// Helpers with rules of their own.
QString findRuntimeJson(const QString& dataRoot);
bool isAdminGroup(const QString& group);
bool isRetryableConnectError(const QJsonObject& reply, const QString& error);
// Schedules the reply's deletion, so the caller must not keep using it afterwards.
void parseJsonReply(QNetworkReply* reply, const JsonReplyCallback& cb);
bool isLoopbackHost(const QString& host);
