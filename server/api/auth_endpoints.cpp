#include "server/api/api_router.h"
#include "server/accounts/name_characters.h"
#include "server/accounts/user_names.h"

#include "server/app/application.h"
#include "common/caller_key.h"
#include "common/config.h"
#include "common/storage_mark.h"
#include "common/version.h"
#include "server/api/admin_handler.h"
#include "server/api/api_body.h"
#include "server/http/response_factories.h"

#include <QMutex>

namespace {
// The platform this build answers for; clients read it.
const char kPlatform[] = "windows-x64";

const char kDefaultTerminalName[] = "web-browser";
const char kDefaultPlatform[] = "web";
const char kDefaultAccessWay[] = "Web";

bool replyOk(const QJsonObject& reply) { return reply.value(QStringLiteral("ok")).toBool(); }

bool isThrottled(const QJsonObject& reply)
{
    return reply.value(QStringLiteral("error")).toString() == QLatin1String("too_many_requests");
}

// The status of a refused reply: 429 for a throttled client, `refused` otherwise.
int failureStatus(const QJsonObject& reply, int refused) { return isThrottled(reply) ? 429 : refused; }

// The client's address as the throttles count it: an IPv4 client is one address whether it
// came in over IPv4 or IPv6.
QString clientKey(const HttpRequest& request)
{
    bool isV4 = false;
    const quint32 v4 = request.clientAddress.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : request.clientAddress.toString();
}

// The caller as the sign-in throttle counts it: an IPv6 device by its /64.
QString throttleKey(const HttpRequest& request) { return callerKey(request.clientAddress); }

HttpResponse okResponse() { return jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true}}); }
} // namespace

namespace {
// What the health answer says. Monitors ask often and it rarely changes: the answer made for
// the last facts is sent again while they stay the same.
struct HealthFacts {
    QString name;
    int port = 0;
    bool tls = false;
    QString url;
    QString webUrl;
    bool listening = false;
    int lanPort = 0;
    bool storageMissing = false;
    bool operator==(const HealthFacts& other) const
    {
        return name == other.name && port == other.port && tls == other.tls && url == other.url
               && webUrl == other.webUrl && listening == other.listening && lanPort == other.lanPort
               && storageMissing == other.storageMissing;
    }
};

HttpResponse healthAnswer(const HealthFacts& facts)
{
    QJsonObject health{{QStringLiteral("ok"), true},
                       {QStringLiteral("name"), facts.name},
                       {QStringLiteral("version"), QLatin1String(buildinfo::kVersion)},
                       {QStringLiteral("gitHash"), QLatin1String(buildinfo::kGitHash)},
                       {QStringLiteral("platform"), QLatin1String(kPlatform)},
                       {QStringLiteral("port"), facts.port},
                       {QStringLiteral("tls"), facts.tls},
                       {QStringLiteral("url"), facts.url},
                       {QStringLiteral("webUrl"), facts.webUrl},
                       {QStringLiteral("listening"), facts.listening}};
    // Only then: the ordinary answer stays as callers know it.
    if (facts.storageMissing)
        health.insert(QStringLiteral("storage"), QStringLiteral("missing"));
    if (facts.lanPort != 0)
        health.insert(QStringLiteral("lanHttpPort"), facts.lanPort);
    return jsonResponse(200, health);
}
} // namespace

HttpResponse ApiRouter::handleHealth(Application* app, const HttpRequest&)
{
    HealthFacts facts;
    facts.name = Config::serverName(Config::root());
    facts.port = int(app->apiPort());
    facts.tls = app->isApiTls();
    facts.url = app->localBaseUrl();
    facts.webUrl = app->dashboardUrl();
    facts.listening = app->isApiListening();
    facts.lanPort = int(app->lanHttpPort());
    facts.storageMissing = storageRootMissing();
    static QMutex lastMutex;
    static HealthFacts lastFacts;
    static HttpResponse lastAnswer;
    QMutexLocker lock(&lastMutex);
    if (lastAnswer.body.isEmpty() || !(facts == lastFacts)) {
        lastAnswer = healthAnswer(facts);
        lastFacts = facts;
    }
    return lastAnswer;
}

HttpResponse ApiRouter::handleLogin(Application* app, const HttpRequest& request)
{
    QJsonObject body;
    if (!parseJsonObjectBody(request.body, &body))
        return jsonError(QStringLiteral("invalid_json"));
    // A device's name is a name, listed for the administrator: the name rule holds for it.
    if (hasUnwritableNameCharacter(jsonText(body, QStringLiteral("terminalName"))))
        return jsonError(QString::fromLatin1(kUnwritableNameCode));
    // Only a JSON false declines trust; anything else, the string "false" included, asks for it.
    const QJsonValue trust = body.value(QStringLiteral("trustTerminal"));
    qint64 retryAfter = 0;
    const QJsonObject reply = app->accounts().login(
        jsonText(body, QStringLiteral("username")), jsonText(body, QStringLiteral("password")),
        jsonText(body, QStringLiteral("terminalName"), QLatin1String(kDefaultTerminalName)),
        jsonText(body, QStringLiteral("platform"), QLatin1String(kDefaultPlatform)),
        jsonText(body, QStringLiteral("accessWay"), QLatin1String(kDefaultAccessWay)), trust.isBool() ? trust.toBool() : true,
        throttleKey(request), &retryAfter);
    if (isThrottled(reply))
        return throttledResponse(retryAfter);
    return jsonResponse(replyOk(reply) ? 200 : 401, reply);
}

HttpResponse ApiRouter::handleLogout(Application* app, const HttpRequest& request)
{
    const QString token = request.bearerToken();
    // No token names no session: nothing to remove, nothing to rewrite.
    QString error;
    if (!token.isEmpty() && !app->accounts().logout(token, &error))
        return jsonFailure(500, QStringLiteral("save_failed"), error);
    return okResponse();
}

HttpResponse ApiRouter::handleMe(Application* app, const HttpRequest& request)
{
    HttpResponse response;
    AuthSession session;
    if (!requireSession(app, request, &session, &response))
        return response;
    // The member's own backup folder by the rule the file API keeps, so that no page works it out.
    return jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true},
                                         {QStringLiteral("username"), session.username},
                                         {QStringLiteral("group"), app->accounts().findUser(session.accountName).group},
                                         {QStringLiteral("terminalId"), session.terminalId},
                                         {QStringLiteral("backupPath"), QStringLiteral("/backup/") + userFolderName(session.accountName)}});
}

HttpResponse ApiRouter::handleTvPairStart(Application* app, const HttpRequest& request)
{
    // No body asks for the default name; a body that is not an object is a broken request, and
    // hands out no code.
    QJsonObject body;
    if (!request.body.trimmed().isEmpty() && !parseJsonObjectBody(request.body, &body))
        return jsonError(QStringLiteral("invalid_json"));
    if (hasUnwritableNameCharacter(jsonText(body, QStringLiteral("terminalName"))))
        return jsonError(QString::fromLatin1(kUnwritableNameCode));
    // One device holding too many codes, or a full table, is 429.
    const QJsonObject reply
        = app->accounts().createPairingCode(jsonText(body, QStringLiteral("terminalName")), clientKey(request));
    return jsonResponse(replyOk(reply) ? 200 : failureStatus(reply, 503), reply);
}

HttpResponse ApiRouter::handleTvPairStatus(Application* app, const HttpRequest& request)
{
    const QString code = request.queryItems().value(QStringLiteral("code")).trimmed();
    const QJsonObject reply = app->accounts().pollPairing(code, clientKey(request));
    return jsonResponse(replyOk(reply) ? 200 : failureStatus(reply, 404), reply);
}

HttpResponse ApiRouter::handleTvPairComplete(Application* app, const HttpRequest& request)
{
    HttpResponse response;
    AuthSession session;
    if (!requireSession(app, request, &session, &response))
        return response;
    QJsonObject body;
    if (!parseJsonObjectBody(request.body, &body))
        return jsonError(QStringLiteral("invalid_json"));
    const QString code = jsonText(body, QStringLiteral("code")).trimmed();
    // The TV's session carries the name as the approver typed it; folders still follow the
    // stored name, which every session looks up.
    const QJsonObject reply = app->accounts().approvePairing(code, session.username);
    return jsonResponse(replyOk(reply) ? 200 : 400, reply);
}
