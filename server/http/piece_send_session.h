#pragma once
#include "server/http/http_response.h"

#include <QObject>
#include <QPointer>
#include <QTcpSocket>

#include <memory>

class BodyPieces;

// Sends an answer whose body is made as it goes out (`HttpResponse::pieces`), in HTTP chunks:
// the next piece is asked for only once what was handed to the socket has mostly reached the
// kernel, so a slow reader holds a few pieces however large the body. The connection closes
// after the last chunk. Lives as a child of the socket, so it dies with it.
class PieceSendSession : public QObject {
    Q_OBJECT
public:
    // Writes the head and starts the body; false when the socket is gone.
    static bool start(QTcpSocket* socket, const HttpResponse& response);
    // The socket's body is still being made or sent.
    static bool sending(const QTcpSocket* socket);

    ~PieceSendSession() override;

private:
    PieceSendSession(QTcpSocket* socket, std::shared_ptr<BodyPieces> pieces);
    void pump();
    void take(const QByteArray& piece);
    void finish();

    QPointer<QTcpSocket> socket_;
    std::shared_ptr<BodyPieces> pieces_;
    bool making_ = false;
    bool finished_ = false;
};
