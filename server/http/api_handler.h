#pragma once
#include "server/http/http_request.h"
#include "server/http/http_response.h"
#include "server/http/streamed_body.h"

// How the HTTP server reaches the REST API: every request whose path starts with "/api/" goes to
// one handler, and so do the heads of large bodies that are streamed to disk as they arrive.
class ApiHandler {
public:
    enum class StreamBegin { NotStreamed, Started, Refused };
    // Whom a request's head speaks for, as far as its body is concerned.
    enum class Caller {
        AccountHolder, // the body is read under the usual limits
        Anybody,       // a route open without a session: only a small body, kept to a head's pace
        Refused,       // the refusal goes out at once; the body is never read
    };

    virtual ~ApiHandler() = default;
    virtual HttpResponse handle(const HttpRequest& request) = 0;

    // Asked once the head of a request with a body is in, before a byte of the body is read;
    // on Refused, `refusal` holds the answer. On AccountHolder, `account` names the account the
    // head speaks for when it is known (its bodies are held to that account's share).
    virtual Caller judgeHead(const HttpRequest& head, HttpResponse* refusal, QString* account);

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
