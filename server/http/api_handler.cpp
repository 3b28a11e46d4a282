#include "server/http/api_handler.h"

#include "server/http/response_factories.h"

ApiHandler::StreamBegin ApiHandler::beginStreamedBody(HttpServer&, QTcpSocket*, ConnState&, const HttpRequest&, qint64)
{
    return StreamBegin::NotStreamed;
}

void ApiHandler::completeStreamedBody(HttpServer&, QTcpSocket*, ConnState&) {}

void ApiHandler::streamedBodyProgress(ConnState&) {}

HttpResponse UnknownRouteApiHandler::handle(const HttpRequest&) { return notFoundResponse(); }
