#include "server/api/api_router_handler.h"

#include "server/api/api_router.h"
#include "server/photos/photo_service.h"

HttpResponse ApiRouterHandler::handle(const HttpRequest& request)
{
    return ApiRouter::route(application_, request);
}

std::unique_ptr<ApiHandler> makeApiRouterHandler(Application* application)
{
    return std::make_unique<ApiRouterHandler>(application);
}

void ApiRouterHandler::streamedBodyChunk(StreamedBody&) { PhotoService::markUploadActivity(); }
