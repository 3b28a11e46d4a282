#pragma once
#include "server/http/api_handler.h"

#include <memory>

class Application;

// The REST router as the server's API handler, with the streamed upload and delta endpoints:
// HttpServer::setApiHandler(makeApiRouterHandler(application)).
class ApiRouterHandler : public ApiHandler {
public:
    explicit ApiRouterHandler(Application* application) : application_(application) {}

    HttpResponse handle(const HttpRequest& request) override;
    // A route that needs a session is refused 401 from a head without a valid one.
    Caller judgeHead(const HttpRequest& head, HttpResponse* refusal, QString* account) override;
    StreamBegin beginStreamedBody(StreamedBody& body, const HttpRequest& head, qint64 contentLength) override;
    // Thumbnail prefetching holds back while bodies arrive.
    void streamedBodyChunk(StreamedBody& body) override;
    void completeStreamedBody(StreamedBody& body) override;

private:
    Application* application_;
};

std::unique_ptr<ApiHandler> makeApiRouterHandler(Application* application);
