#pragma once
#include "server/http/streamed_body.h"

class ConnState;
class HttpServer;
class QTcpSocket;

// The streamed body of one connection of an HttpServer, handed to the API handler for the length
// of one call.
class ConnectionBody final : public StreamedBody {
public:
    ConnectionBody(HttpServer& server, QTcpSocket* socket, ConnState& state)
        : server_(server), socket_(socket), state_(state) {}

    void begin(Kind kind, std::unique_ptr<QFile> file, const StreamedBodyInfo& info, qint64 length) override;
    Kind kind() const override;
    const StreamedBodyInfo& info() const override;
    qint64 length() const override;
    QFile& file() override;
    void end() override;
    void answer(HttpResponse response) override;
    void refuse(const HttpResponse& response) override;

private:
    HttpServer& server_;
    QTcpSocket* socket_;
    ConnState& state_;
};
