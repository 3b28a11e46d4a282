/*
 * Runs as a loop between the body and the socket: pump asks for one chunk while little is queued,
 * take frames and writes what comes back and pumps again, and the bytes-left hook restarts the
 * loop once the socket has drained. making_ keeps a second request from starting while one is
 * under way. finished_ is never cleared, and it stops both halves of the loop.
 */
#include "server/http/chunk_send_session.h"

#include "server/http/answer_hold.h"
#include "server/http/chunked_body.h"
#include "server/http/socket_write.h"

namespace {
// The next chunk is made once fewer bytes than this wait for the kernel: the socket never runs
// dry while its reader keeps up, and never holds much more when it does not.
constexpr qint64 kLowWaterBytes = 262144;
const char kLastChunk[] = "0\r\n\r\n";

QByteArray chunkOf(const QByteArray& bytes)
{
    // The size goes out in hex, so 26 bytes become "1a", CRLF, the bytes, CRLF. An empty input
    // would come out as the last-chunk marker, which is why take handles an empty chunk before it
    // gets here.
    QByteArray chunk = QByteArray::number(bytes.size(), 16);
    chunk.reserve(chunk.size() + bytes.size() + 4);
    chunk += "\r\n";
    chunk += bytes;
    chunk += "\r\n";
    return chunk;
}
} // namespace

ChunkSendSession::ChunkSendSession(QTcpSocket* socket, std::shared_ptr<ChunkedBody> chunks)
    : QObject(socket), socket_(socket), chunks_(std::move(chunks))
{
    setObjectName(QStringLiteral("chunksend"));
}

ChunkSendSession::~ChunkSendSession()
{
    if (!finished_)
        chunks_->abandon();
}

bool ChunkSendSession::start(QTcpSocket* socket, const HttpResponse& response)
{
    if (!socket || !response.chunks || socket->state() != QAbstractSocket::ConnectedState)
        return false;
    auto* session = new ChunkSendSession(socket, response.chunks);
    connectBytesLeft(socket, session, [session] { session->pump(); });
    if (!writeToSocket(socket, response.toBytes())) {
        // Set by hand so that the destructor does not abandon the body a second time.
        session->finished_ = true;
        session->chunks_->abandon();
        socket->abort();
        return false;
    }
    session->pump();
    return true;
}

bool ChunkSendSession::sending(const QTcpSocket* socket)
{
    const auto* session = socket->findChild<ChunkSendSession*>(QStringLiteral("chunksend"), Qt::FindDirectChildrenOnly);
    return session && !session->finished_;
}

void ChunkSendSession::pump()
{
    if (making_ || finished_ || !socket_ || queuedBytes(socket_) >= kLowWaterBytes)
        return;
    if (socket_->state() != QAbstractSocket::ConnectedState) {
        finished_ = true;
        chunks_->abandon();
        return;
    }
    // Set before the call, because the body may answer from inside makeNext; set afterwards, it
    // would undo the clearing in take and stall the answer.
    making_ = true;
    const QPointer<ChunkSendSession> self(this);
    chunks_->makeNext([self](const QByteArray& chunk) {
        if (self)
            self->take(chunk);
    });
}

void ChunkSendSession::take(const QByteArray& chunk)
{
    making_ = false;
    if (finished_ || !socket_)
        return;
    if (chunk.isEmpty()) {
        finish();
        return;
    }
    if (!writeToSocket(socket_, chunkOf(chunk))) {
        finished_ = true;
        chunks_->abandon();
        return;
    }
    pump();
}

void ChunkSendSession::finish()
{
    finished_ = true;
    // The minus 1 leaves out the terminating NUL, which is not part of the protocol.
    writeToSocket(socket_, QByteArray::fromRawData(kLastChunk, sizeof kLastChunk - 1));
    answerhold::settle(socket_);
    socket_->disconnectFromHost();
}
