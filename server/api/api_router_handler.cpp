/*
 * Adapts ApiRouter to the server's handler interface: judgeHead settles from the head alone who is
 * calling, and handle routes the whole request.
 */
#include "server/api/api_router_handler.h"

#include "server/api/api_router.h"

HttpResponse ApiRouterHandler::handle(const HttpRequest& request)
{
    return ApiRouter::route(application_, request);
}

ApiHandler::Caller ApiRouterHandler::judgeHead(const HttpRequest& head, HttpResponse* refusal, QString* account)
{
    // Without an application every path is an unknown route.
    if (!application_ || !ApiRouter::needsSession(head))
        return Caller::Anybody;
    AuthSession session;
    // `account` is written only past this check; Anybody and Refused leave it as it came.
    if (!ApiRouter::requireSession(application_, head, &session, refusal))
        return Caller::Refused;
    *account = session.accountName.isEmpty() ? session.username : session.accountName;
    return Caller::AccountHolder;
}

std::unique_ptr<ApiHandler> makeApiRouterHandler(Application* application)
{
    return std::make_unique<ApiRouterHandler>(application);
}

