#pragma once
#include "server/http/http_request.h"
#include "server/http/http_response.h"

class Application;

// How the HTTP server reaches the REST API: it hands every request whose path starts with
// "/api/" to one handler, together with the router context (the Application pointer).
class ApiHandler {
public:
    virtual ~ApiHandler() = default;
    virtual HttpResponse handle(Application* context, const HttpRequest& request) = 0;
};

// Stand-in while no router is installed: every API path is an unknown route.
class UnknownRouteApiHandler : public ApiHandler {
public:
    HttpResponse handle(Application* context, const HttpRequest& request) override;
};
