#pragma once
#include "server/http/http_request.h"
#include "server/http/http_response.h"

class ConnState;
class HttpServer;
class QTcpSocket;

// How the HTTP server reaches the REST API: every request whose path starts with "/api/" goes to
// one handler, and so do the heads of large bodies that are streamed to disk as they arrive.
class ApiHandler {
public:
    enum class StreamBegin { NotStreamed, Started, Refused };

    virtual ~ApiHandler() = default;
    virtual HttpResponse handle(const HttpRequest& request) = 0;

    // A streamed body's head: Started once the connection writes its body into a file of the
    // handler's (ConnState::uploadFile), Refused once the refusal went out through the server,
    // NotStreamed to read the body into memory as any other request.
    virtual StreamBegin beginStreamedBody(HttpServer& server, QTcpSocket* socket, ConnState& state,
                                          const HttpRequest& head, qint64 contentLength);
    // The whole streamed body is in the file: the handler answers through the server.
    virtual void completeStreamedBody(HttpServer& server, QTcpSocket* socket, ConnState& state);
    // Body bytes of a streamed request were just written to its file.
    virtual void streamedBodyProgress(ConnState& state);
};

// Stand-in while no router is installed: every API path is an unknown route.
class UnknownRouteApiHandler : public ApiHandler {
public:
    HttpResponse handle(const HttpRequest& request) override;
};
