#pragma once
#include "server/http/http_response.h"

#include <QObject>
#include <QPointer>
#include <QTcpSocket>

#include <memory>

class ChunkedBody;

// Sends an answer whose body is made as it goes out (`HttpResponse::chunks`), in HTTP chunks:
// the next chunk is asked for only once what was handed to the socket has mostly reached the
// kernel, so a slow reader holds a few chunks however large the body. The connection closes
// after the last chunk. Lives as a child of the socket, so it dies with it.
class ChunkSendSession : public QObject {
    Q_OBJECT
public:
    // Writes the head and starts the body; false when the socket is gone.
    static bool start(QTcpSocket* socket, const HttpResponse& response);
    // The socket's body is still being made or sent.
    static bool sending(const QTcpSocket* socket);

    ~ChunkSendSession() override;

private:
    ChunkSendSession(QTcpSocket* socket, std::shared_ptr<ChunkedBody> chunks);
    void pump();
    void take(const QByteArray& chunk);
    void finish();

    QPointer<QTcpSocket> socket_;
    std::shared_ptr<ChunkedBody> chunks_;
    bool making_ = false;
    bool finished_ = false;
};
