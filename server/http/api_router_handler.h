#pragma once
#include "server/http/api_handler.h"

#include <memory>

// Installs the REST router as the server's API handler: HttpServer::setApiHandler(makeApiRouterHandler()).
class ApiRouterHandler : public ApiHandler {
public:
    HttpResponse handle(Application* context, const HttpRequest& request) override;
};

std::unique_ptr<ApiHandler> makeApiRouterHandler();
