/*
 * Talks JSON over HTTP to the core service and keeps what it learns. reloadRuntime() and health
 * answers set the address; getJson() and postJson() send requests, and parseJsonReply() reduces
 * each reply to success, object and error text for a callback. Health checks and logins try the
 * other of http and https once when a loopback connection fails. An administrator login fills the
 * token that authorized requests carry, and clearSession() drops it together with the dashboard.
 * Requests are asynchronous; only probeHealthBlocking() waits, by running a nested event loop.
 */
#include "console/service_client.h"

#include "common/logger.h"
#include "common/paths.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {

constexpr int kMinimumProbeMs = 200;
constexpr int kProbeTickMs = 30;
const char kJsonContentType[] = "application/json; charset=utf-8";

// Calling an empty std::function throws, so this test lets callers who want no answer pass
// JsonReplyCallback().
void call(const JsonReplyCallback& cb, bool ok, const QJsonObject& reply, const QString& error)
{
    if (cb)
        cb(ok, reply, error);
}

} // namespace

// Matches just these two names; other loopback forms such as ::1 count as remote.
bool isLoopbackHost(const QString& host)
{
    return host == QLatin1String("127.0.0.1") || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

QString findRuntimeJson(const QString& dataRoot)
{
    QStringList candidates;
    if (!dataRoot.isEmpty())
        candidates << QDir(dataRoot).filePath(QStringLiteral("runtime.json"));
    candidates << QDir(defaultDataDir()).filePath(QStringLiteral("runtime.json"));
    for (const QString& candidate : candidates) {
        if (QFileInfo::exists(candidate))
            return candidate;
    }
    return QString();
}

// Brings the name to one form before comparing: "Administrators" and "LUMO_administrators" both
// become kova_administrators and pass, while "users" becomes kova_users and fails.
bool isAdminGroup(const QString& group)
{
    QString g = group.trimmed().toLower();
    if (g.isEmpty())
        return false;
    if (g.startsWith(QLatin1String("lumo_")))
        g.replace(0, 5, QStringLiteral("kova_"));
    if (!g.startsWith(QLatin1String("kova_")))
        g.prepend(QStringLiteral("kova_"));
    return g == QLatin1String("kova_administrators");
}

// Decides whether trying the other scheme makes sense. A refusal of the credentials is final,
// since the server did answer. An empty object or unparsable body may mean the wrong protocol. A
// reply whose error is "unauthorized" reaches the last line and gives false, because the server
// named its own error.
bool isRetryableConnectError(const QJsonObject& reply, const QString& error)
{
    const QString replyError = reply.value(QStringLiteral("error")).toString();
    if (replyError == QLatin1String("invalid_credentials") || replyError == QLatin1String("not_administrator"))
        return false;
    if (error == QLatin1String("invalid_json") || reply.isEmpty())
        return true;
    for (const char* word : {"Connection", "refused", "SSL", "TLS", "timed out", "Network", "socket"}) {
        if (error.contains(QLatin1String(word), Qt::CaseInsensitive))
            return true;
    }
    return replyError.isEmpty() && !error.isEmpty();
}

void parseJsonReply(QNetworkReply* reply, const JsonReplyCallback& cb)
{
    // Deletion waits for the event loop, so the reply can still be read below.
    reply->deleteLater();
    const QByteArray body = reply->readAll();
    const bool networkOk = reply->error() == QNetworkReply::NoError;
    // An HTTP error may still carry a JSON body with the server's own error code. A successful
    // reply with no body ends as invalid_json.
    if (networkOk || !body.isEmpty()) {
        const QJsonDocument document = QJsonDocument::fromJson(body);
        if (!document.isObject()) {
            call(cb, false, QJsonObject(), QStringLiteral("invalid_json"));
            return;
        }
        const QJsonObject object = document.object();
        // Without a boolean ok field the network result decides; a present one wins even over an
        // HTTP error.
        const bool ok = object.value(QStringLiteral("ok")).toBool(networkOk);
        const QString error = object.value(QStringLiteral("error")).toString(reply->errorString());
        call(cb, ok, object, error);
        return;
    }
    call(cb, false, QJsonObject(), reply->errorString());
}

ServiceClient::ServiceClient(QObject* parent)
    : QObject(parent)
{
    // Certificate errors are overridden for loopback hosts only; for others Qt goes on to fail the
    // request.
    connect(&manager_, &QNetworkAccessManager::sslErrors, this, [](QNetworkReply* reply, const QList<QSslError>& errors) {
        if (isLoopbackHost(reply->url().host(QUrl::FullyDecoded)))
            reply->ignoreSslErrors(errors);
    });
}

// Keeps the former address and returns silently when the file is missing, unreadable or not a JSON
// object. An override stays in dataRoot_ for later calls with an empty argument.
void ServiceClient::reloadRuntime(const QString& dataRootOverride)
{
    if (!dataRootOverride.isEmpty())
        dataRoot_ = dataRootOverride;
    const QString path = findRuntimeJson(dataRoot_);
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return;
    const QJsonObject runtime = document.object();
    // A missing port keeps the present one, but a missing lanHttpPort becomes 0 and a missing
    // webUrl empty. With no url, port 7443 and tls true give an https loopback address on port
    // 7443.
    port_ = static_cast<quint16>(runtime.value(QStringLiteral("port")).toInt(port_));
    lanHttpPort_ = static_cast<quint16>(runtime.value(QStringLiteral("lanHttpPort")).toInt(0));
    webUrl_ = runtime.value(QStringLiteral("webUrl")).toString();
    QString url = runtime.value(QStringLiteral("url")).toString();
    if (url.isEmpty()) {
        const bool tls = runtime.value(QStringLiteral("tls")).toBool(false);
        url = QStringLiteral("%1://127.0.0.1:%2").arg(tls ? QStringLiteral("https") : QStringLiteral("http")).arg(port_);
    }
    setBaseUrl(url);
    Logger::log(Logger::Info, QStringLiteral("Control shell using %1 from %2").arg(baseUrl_, path));
}

// Request paths begin with a slash, so a base that ended in one would yield a doubled slash.
void ServiceClient::setBaseUrl(const QString& url)
{
    QString trimmed = url.trimmed();
    while (trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    baseUrl_ = trimmed;
}

QNetworkRequest ServiceClient::buildRequest(const QString& path, bool withAuth) const
{
    QNetworkRequest request(QUrl(baseUrl_ + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QLatin1String(kJsonContentType));
    if (withAuth && !token_.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token_.toUtf8());
    return request;
}

void ServiceClient::getJson(const QString& path, bool withAuth, JsonReplyCallback cb)
{
    QNetworkReply* reply = manager_.get(buildRequest(path, withAuth));
    // With this as the context, the callback is dropped if the client is destroyed first.
    connect(reply, &QNetworkReply::finished, this, [reply, cb] { parseJsonReply(reply, cb); });
}

void ServiceClient::postJson(const QString& path, const QJsonObject& body, bool withAuth, JsonReplyCallback cb)
{
    QNetworkReply* reply =
        manager_.post(buildRequest(path, withAuth), QJsonDocument(body).toJson(QJsonDocument::Compact));
    connect(reply, &QNetworkReply::finished, this, [reply, cb] { parseJsonReply(reply, cb); });
}

// Changes https to http or back for a loopback base and tells whether it did. The change stays in
// baseUrl_, even if the retry fails too, until a later reload or health answer sets another.
bool ServiceClient::flipLoopbackScheme()
{
    QUrl url(baseUrl_);
    if (!isLoopbackHost(url.host(QUrl::FullyDecoded)))
        return false;
    if (url.scheme() == QLatin1String("https"))
        url.setScheme(QStringLiteral("http"));
    else if (url.scheme() == QLatin1String("http"))
        url.setScheme(QStringLiteral("https"));
    else
        return false;
    const QString flipped = url.toString();
    if (flipped == baseUrl_)
        return false;
    Logger::log(Logger::Info, QStringLiteral("Loopback scheme retry: %1 → %2").arg(baseUrl_, flipped));
    setBaseUrl(flipped);
    return true;
}

// Merges a good health answer: an absent port or empty webUrl keeps the present value, whereas an
// absent lanHttpPort resets to 0 and so empties webDashboardUrl().
void ServiceClient::applyHealth(const QJsonObject& reply)
{
    if (reply.contains(QStringLiteral("port")))
        port_ = static_cast<quint16>(reply.value(QStringLiteral("port")).toInt(port_));
    lanHttpPort_ = static_cast<quint16>(reply.value(QStringLiteral("lanHttpPort")).toInt(0));
    const QString web = reply.value(QStringLiteral("webUrl")).toString();
    if (!web.isEmpty())
        webUrl_ = web;
    const QString url = reply.value(QStringLiteral("url")).toString();
    if (!url.isEmpty() && url != baseUrl_)
        setBaseUrl(url);
}

// State is updated before the signal and the callback, so both see the new address and connection.
// The signal goes out only when the connection state changes.
void ServiceClient::finishHealth(bool ok, const QJsonObject& reply, const QString& error, const JsonReplyCallback& cb)
{
    const bool was = connected_;
    connected_ = ok;
    if (ok)
        applyHealth(reply);
    if (connected_ != was)
        emit connectionChanged();
    call(cb, ok, reply, error);
}

void ServiceClient::checkHealth(JsonReplyCallback cb)
{
    const QString path = QStringLiteral("/api/health");
    getJson(path, false, [this, path, cb](bool ok, const QJsonObject& reply, const QString& error) {
        // The second request's callback goes straight to finishHealth(), so there is at most one
        // retry.
        if (!ok && isRetryableConnectError(reply, error) && flipLoopbackScheme()) {
            getJson(path, false, [this, cb](bool ok2, const QJsonObject& reply2, const QString& error2) {
                finishHealth(ok2, reply2, error2, cb);
            });
            return;
        }
        finishHealth(ok, reply, error, cb);
    });
}

// Other events and slots can run before this returns, because it waits in a nested event loop. The
// wait has a floor: a timeout of 50 still allows 200 ms. Running out of time gives false, though
// the health check itself goes on.
bool ServiceClient::probeHealthBlocking(int timeoutMs)
{
    reloadRuntime(QString());
    // Shared with the callback, which may run after the probe has returned.
    auto result = std::make_shared<std::pair<bool, bool>>(false, false);
    checkHealth([result](bool ok, const QJsonObject&, const QString&) {
        result->first = ok;
        result->second = true;
    });
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer tick;
    connect(&tick, &QTimer::timeout, &loop, [&loop, result] {
        if (result->second)
            loop.quit();
    });
    limit.start(qMax(kMinimumProbeMs, timeoutMs));
    tick.start(kProbeTickMs);
    loop.exec();
    return result->second && result->first;
}

void ServiceClient::refresh(JsonReplyCallback cb)
{
    // A call during a running refresh starts no request; it gets the stored dashboard and last
    // known connection state at once.
    if (refreshing_) {
        call(cb, connected_, dashboard_, QString());
        return;
    }
    refreshing_ = true;
    reloadRuntime(QString());
    checkHealth([this, cb](bool ok, const QJsonObject& reply, const QString& error) {
        // Without a token the caller gets the health answer in place of a dashboard.
        if (ok && !token_.isEmpty()) {
            fetchDashboard([this, cb](bool ok2, const QJsonObject& reply2, const QString& error2) {
                // Cleared before the callback so that it may start another refresh.
                refreshing_ = false;
                call(cb, ok2, reply2, error2);
            });
            return;
        }
        refreshing_ = false;
        call(cb, ok, reply, error);
    });
}

void ServiceClient::fetchDashboard(JsonReplyCallback cb)
{
    getJson(QStringLiteral("/api/dashboard"), true,
            [this, cb](bool ok, const QJsonObject& reply, const QString& error) { onDashboardReply(ok, reply, error, cb); });
}

void ServiceClient::onDashboardReply(bool ok, const QJsonObject& reply, const QString& error, const JsonReplyCallback& cb)
{
    if (ok) {
        dashboard_ = reply;
        services_ = reply.value(QStringLiteral("services")).toArray();
        emit servicesChanged();
    } else if (error.contains(QLatin1String("401")) ||
               reply.value(QStringLiteral("error")).toString() == QLatin1String("unauthorized")) {
        // Only a rejected session is dropped; after other failures the last dashboard and the
        // token stay.
        clearSession();
    }
    call(cb, ok, reply, error);
}

void ServiceClient::login(const QString& user, const QString& password, JsonReplyCallback cb)
{
    reloadRuntime(QString());
    const QJsonObject body{{QStringLiteral("accessWay"), QStringLiteral("Desktop")},
                           {QStringLiteral("password"), password},
                           {QStringLiteral("platform"), QStringLiteral("windows")},
                           {QStringLiteral("terminalName"), QStringLiteral("KOVA-Server-Desktop")},
                           {QStringLiteral("trustTerminal"), true},
                           {QStringLiteral("username"), user}};
    const QString path = QStringLiteral("/api/auth/login");
    postJson(path, body, false, [this, path, body, cb](bool ok, const QJsonObject& reply, const QString& error) {
        if (!ok && isRetryableConnectError(reply, error) && flipLoopbackScheme()) {
            postJson(path, body, false, [this, cb](bool ok2, const QJsonObject& reply2, const QString& error2) {
                onLoginReply(ok2, reply2, error2, cb);
            });
            return;
        }
        onLoginReply(ok, reply, error, cb);
    });
}

// Ends in one of three ways: a failed login passes on the error or falls back to login_failed, an
// administrator gets the session stored, and anybody else is refused with not_administrator.
void ServiceClient::onLoginReply(bool ok, const QJsonObject& reply, const QString& error, const JsonReplyCallback& cb)
{
    if (!ok) {
        call(cb, false, reply, error.isEmpty() ? QStringLiteral("login_failed") : error);
        return;
    }
    const QString group = reply.value(QStringLiteral("group")).toString();
    const QString newToken = reply.value(QStringLiteral("token")).toString();
    const QString newUser = reply.value(QStringLiteral("username")).toString();
    if (isAdminGroup(group)) {
        username_ = newUser;
        token_ = newToken;
        emit sessionChanged();
        connected_ = true;
        emit connectionChanged();
        call(cb, true, reply, QString());
        return;
    }
    if (!newToken.isEmpty()) {
        // End the session the server has just made for someone who may not use the console.
        const QString former = token_;
        token_ = newToken;
        logout(JsonReplyCallback());
        token_ = former;
    }
    call(cb, false, reply, QStringLiteral("not_administrator"));
}

// Succeeds whatever the server says: once the request finishes, well or badly, the session is
// cleared and cb gets true. Until then the token stays in place.
void ServiceClient::logout(JsonReplyCallback cb)
{
    if (token_.isEmpty()) {
        clearSession();
        call(cb, true, QJsonObject(), QString());
        return;
    }
    postJson(QStringLiteral("/api/auth/logout"), QJsonObject(), true,
             [this, cb](bool, const QJsonObject& reply, const QString& error) {
                 clearSession();
                 call(cb, true, reply, error);
             });
}

// Both signals go out even if there was no session. The connection state and the last update
// status are kept.
void ServiceClient::clearSession()
{
    username_.clear();
    token_.clear();
    dashboard_ = QJsonObject();
    services_ = QJsonArray();
    emit sessionChanged();
    emit servicesChanged();
}

// Wraps a callback so that a successful reply is stored first; a failed one leaves the former
// status in place.
JsonReplyCallback ServiceClient::updateCallback(JsonReplyCallback cb)
{
    return [this, cb](bool ok, const QJsonObject& reply, const QString& error) {
        if (ok)
            lastUpdateStatus_ = reply;
        call(cb, ok, reply, error);
    };
}

void ServiceClient::fetchUpdateStatus(JsonReplyCallback cb)
{
    getJson(QStringLiteral("/api/update"), false, updateCallback(std::move(cb)));
}

void ServiceClient::requestUpdateCheck(JsonReplyCallback cb)
{
    postJson(QStringLiteral("/api/update/check"), QJsonObject(), false, updateCallback(std::move(cb)));
}

void ServiceClient::setUpdateApplyRequested(bool requested, JsonReplyCallback cb)
{
    postJson(QStringLiteral("/api/update/apply"), QJsonObject{{QStringLiteral("requested"), requested}}, false,
             updateCallback(std::move(cb)));
}

// A LAN port of 0 gives an empty string; 8080 gives the dashboard page on local port 8080.
QString ServiceClient::webDashboardUrl() const
{
    if (lanHttpPort_ == 0)
        return QString();
    return QStringLiteral("http://127.0.0.1:%1/web/dashboard/").arg(lanHttpPort_);
}
