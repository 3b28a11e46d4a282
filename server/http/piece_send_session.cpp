/*
 * Streams a response body as HTTP chunks, one piece at a time. `start` writes the head and calls
 * `pump`, which asks for a piece; `take` writes it and pumps again until enough bytes wait in the
 * socket, and the socket's progress then restarts `pump`. An empty piece ends the body.
 * `finished_` marks both a normal end and a failure, so that the destructor abandons only a body
 * cut off midway.
 */
#include "server/http/piece_send_session.h"

#include "server/http/answer_hold.h"
#include "server/http/body_pieces.h"
#include "server/http/socket_write.h"

namespace {
// The next piece is made once fewer bytes than this wait for the kernel: the socket never runs
// dry while its reader keeps up, and never holds much more when it does not.
constexpr qint64 kLowWaterBytes = 262144;
const char kLastChunk[] = "0\r\n\r\n";

QByteArray chunkOf(const QByteArray& piece)
{
    // The size is hexadecimal: 300 bytes are announced as "12c". The 4 spare bytes are the two
    // line ends. An empty piece must not come here, as a size of 0 would end the body.
    QByteArray chunk = QByteArray::number(piece.size(), 16);
    chunk.reserve(chunk.size() + piece.size() + 4);
    chunk += "\r\n";
    chunk += piece;
    chunk += "\r\n";
    return chunk;
}
} // namespace

PieceSendSession::PieceSendSession(QTcpSocket* socket, std::shared_ptr<BodyPieces> pieces)
    : QObject(socket), socket_(socket), pieces_(std::move(pieces))
{
    // `sending` finds the session among the socket's children by this name.
    setObjectName(QStringLiteral("piecesend"));
}

PieceSendSession::~PieceSendSession()
{
    if (!finished_)
        pieces_->abandon();
}

bool PieceSendSession::start(QTcpSocket* socket, const HttpResponse& response)
{
    if (!socket || !response.pieces || socket->state() != QAbstractSocket::ConnectedState)
        return false;
    auto* session = new PieceSendSession(socket, response.pieces);
    connectBytesLeft(socket, session, [session] { session->pump(); });
    if (!writeToSocket(socket, response.toBytes())) {
        // The session lives on until its socket is deleted; the flag keeps `pump` and the
        // destructor from touching the pieces again.
        session->finished_ = true;
        session->pieces_->abandon();
        socket->abort();
        return false;
    }
    session->pump();
    return true;
}

bool PieceSendSession::sending(const QTcpSocket* socket)
{
    const auto* session = socket->findChild<PieceSendSession*>(QStringLiteral("piecesend"), Qt::FindDirectChildrenOnly);
    return session && !session->finished_;
}

void PieceSendSession::pump()
{
    if (making_ || finished_ || !socket_ || queuedBytes(socket_) >= kLowWaterBytes)
        return;
    if (socket_->state() != QAbstractSocket::ConnectedState) {
        finished_ = true;
        pieces_->abandon();
        return;
    }
    // Set before the request because the piece may arrive within the call, and `take` clears it.
    making_ = true;
    // The piece may also arrive after the socket has taken the session with it.
    const QPointer<PieceSendSession> self(this);
    pieces_->makeNext([self](const QByteArray& piece) {
        if (self)
            self->take(piece);
    });
}

void PieceSendSession::take(const QByteArray& piece)
{
    making_ = false;
    if (finished_ || !socket_)
        return;
    if (piece.isEmpty()) {
        finish();
        return;
    }
    if (!writeToSocket(socket_, chunkOf(piece))) {
        finished_ = true;
        pieces_->abandon();
        return;
    }
    pump();
}

void PieceSendSession::finish()
{
    // Set before the writes, whose signals may lead back into `pump`.
    finished_ = true;
    // Leaves out the terminating null; the bytes are not copied, which holds because the array is
    // static.
    writeToSocket(socket_, QByteArray::fromRawData(kLastChunk, sizeof kLastChunk - 1));
    answerhold::settle(socket_);
    // Qt closes only after the bytes still queued are written, so the last chunk goes out.
    socket_->disconnectFromHost();
}
