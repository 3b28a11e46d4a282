/*
 * Lists the known terminals for a signed-in caller and lets an administrator approve or revoke
 * one. Both handlers pass a session guard first and send back the answer it filled in when it
 * refuses. The action handler then picks one call on the account service from the body's "action"
 * and turns its result and error text into a status.
 */
#include "server/api/api_router.h"

#include "server/accounts/account_json.h"
#include "server/app/application.h"
#include "common/config.h"
#include "server/api/admin_handler.h"
#include "server/api/api_body.h"
#include "server/http/response_factories.h"

#include <limits>

namespace {
constexpr int kDefaultTrustDays = 30;

// A missing setting, or one stored as text such as "7", is not a JSON number and gives 30.
int trustTerminalDays()
{
    const QJsonValue days = Config::securitySection(Config::root()).value(QStringLiteral("trustTerminalDays"));
    if (!days.isDouble())
        return kDefaultTrustDays;
    // Any number counts by its whole days; QJsonValue::toInt would turn 7.5, or a number
    // beyond int, into 0 and so into a single day.
    constexpr double kLowest = std::numeric_limits<int>::min();
    constexpr double kHighest = std::numeric_limits<int>::max();
    // Clamped before the cast, since converting a double outside int's range is undefined: 1e12
    // gives 2147483647, 7.5 gives 7.
    return int(qBound(kLowest, days.toDouble(), kHighest));
}
} // namespace

HttpResponse ApiRouter::handleTerminals(Application* app, const HttpRequest& request)
{
    HttpResponse response;
    AuthSession session;
    if (!requireSession(app, request, &session, &response))
        return response;
    AuthService& accounts = app->accounts();
    return jsonResponse(200, QJsonObject{{QStringLiteral("ok"), true},
                                         {QStringLiteral("items"), terminalsToJson(accounts.terminals())},
                                         {QStringLiteral("online"), accounts.activeTerminalCount()}});
}

HttpResponse ApiRouter::handleTerminalAction(Application* app, const HttpRequest& request, const QString& terminalId)
{
    HttpResponse response;
    AuthSession session;
    // The order matters: requireAdmin reads the session that requireSession fills in.
    if (!requireSession(app, request, &session, &response) || !requireAdmin(app, session, &response))
        return response;
    // A body that is not an object carries no action.
    const QJsonObject body = jsonObjectBody(request.body);
    const QString action = jsonText(body, QStringLiteral("action"));

    bool done = false;
    QString error;
    if (action == QLatin1String("approve"))
        done = app->accounts().setTerminalTrust(terminalId, TrustTrusted, trustTerminalDays(), &error);
    else if (action == QLatin1String("revoke") || action == QLatin1String("reject"))
        done = app->accounts().revokeTerminal(terminalId, &error);
    else
        return jsonError(QStringLiteral("unknown_action"));
    // The error text is looked at before `done`: with a text it is a 500, while false without one
    // becomes a 404.
    if (!error.isEmpty())
        return jsonFailure(500, QStringLiteral("save_failed"), error);
    return jsonResponse(done ? 200 : 404, QJsonObject{{QStringLiteral("ok"), done}});
}
