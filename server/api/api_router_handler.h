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
    StreamBegin beginStreamedBody(HttpServer& server, QTcpSocket* socket, ConnState& state, const HttpRequest& head,
                                  qint64 contentLength) override;
    void completeStreamedBody(HttpServer& server, QTcpSocket* socket, ConnState& state) override;
    // Thumbnail prefetching holds back while bodies arrive.
    void streamedBodyProgress(ConnState& state) override;

private:
    Application* application_;
};

std::unique_ptr<ApiHandler> makeApiRouterHandler(Application* application);
