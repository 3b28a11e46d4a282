/*
 * Hands each request and its context straight to `ApiRouter::route`, keeping no state between
 * requests.
 */
#include "server/http/api_router_handler.h"

#include "server/http/api_router.h"

HttpResponse ApiRouterHandler::handle(Application* context, const HttpRequest& request)
{
    return ApiRouter::route(context, request);
}

std::unique_ptr<ApiHandler> makeApiRouterHandler() { return std::make_unique<ApiRouterHandler>(); }
