#pragma once
#include "server/http/http_request.h"
#include "server/http/http_response.h"
#include "server/http/streamed_body.h"

// How the HTTP server reaches the REST API: every request whose path starts with "/api/" goes to
// one handler, and so do the heads of large bodies that are streamed to disk as they arrive.
class ApiHandler {
public:
    enum class StreamBegin { NotStreamed, Started, Refused };

    virtual ~ApiHandler() = default;
    virtual HttpResponse handle(const HttpRequest& request) = 0;

    // A streamed body's head: Started once `body` was begun with a file of the handler's, Refused
    // once the refusal went out, NotStreamed to read the body into memory as any other request.
    virtual StreamBegin beginStreamedBody(StreamedBody& body, const HttpRequest& head, qint64 contentLength);
    // Body bytes of a streamed request were just written to its file.
    virtual void streamedBodyChunk(StreamedBody& body);
    // The whole streamed body is in its file: the handler answers through `body`.
    virtual void completeStreamedBody(StreamedBody& body);
};

// Stand-in while no router is installed: every API path is an unknown route.
class UnknownRouteApiHandler : public ApiHandler {
public:
    HttpResponse handle(const HttpRequest& request) override;
};
