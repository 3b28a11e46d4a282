#include "server/http/api_handler.h"

#include "server/http/response_factories.h"

HttpResponse UnknownRouteApiHandler::handle(Application*, const HttpRequest&) { return notFoundResponse(); }
