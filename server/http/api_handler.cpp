/*
 * Defaults for a handler that streams nothing: heads pass as an account holder's with no account
 * named, and bodies are left to be read into memory.
 */
#include "server/http/api_handler.h"

#include "server/http/response_factories.h"

ApiHandler::Caller ApiHandler::judgeHead(const HttpRequest&, HttpResponse*, QString*) { return Caller::AccountHolder; }

ApiHandler::StreamBegin ApiHandler::beginStreamedBody(StreamedBody&, const HttpRequest&, qint64)
{
    return StreamBegin::NotStreamed;
}

void ApiHandler::streamedBodyChunk(StreamedBody&) {}

void ApiHandler::completeStreamedBody(StreamedBody&) {}

HttpResponse UnknownRouteApiHandler::handle(const HttpRequest&) { return notFoundResponse(); }
