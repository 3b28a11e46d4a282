#include "server/api/api_router_handler.h"

#include "server/api/api_router.h"

HttpResponse ApiRouterHandler::handle(const HttpRequest& request)
{
    return ApiRouter::route(application_, request);
}

ApiHandler::Caller ApiRouterHandler::judgeHead(const HttpRequest& head, HttpResponse* refusal)
{
    // Without an application every path is an unknown route.
    if (!application_ || !ApiRouter::needsSession(head))
        return Caller::Anybody;
    return ApiRouter::requireSession(application_, head, nullptr, refusal) ? Caller::AccountHolder : Caller::Refused;
}

std::unique_ptr<ApiHandler> makeApiRouterHandler(Application* application)
{
    return std::make_unique<ApiRouterHandler>(application);
}

