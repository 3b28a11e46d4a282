#include "server/http/http_server.h"

#include "server/http/coarse_clock.h"
#include "server/http/connection_body.h"
#include "server/http/read_hold.h"
#include "server/http/response_factories.h"
#include "server/http/streamed_upload_file.h"

#include <QTcpSocket>

// Streamed request bodies: the API handler opens the file from the head; the bytes are written
// as they arrive, and the handler answers once the declared length is in.

namespace {
qint64 nowMs() { return coarseNowMs(); }
} // namespace

void HttpServer::writeStreamBody(QTcpSocket* socket, ConnState& state, const QByteArray& bytes)
{
    if (state.failed || !state.uploadFile)
        return;
    if (bytes.isEmpty() && state.remaining > 0) {
        heads_.bodyProgress(socket, state.expected - state.remaining);
        return;
    }
    const qint64 n = qMin<qint64>(state.remaining, bytes.size());
    if (n > 0) {
        if (state.uploadFile->write(bytes.constData(), n) != n) {
            state.remaining -= n; // read, if not written: the rest is still to come
            sendErrorAndReset(socket, jsonError(QStringLiteral("write_incomplete")));
            return;
        }
        const qint64 before = state.expected - state.remaining;
        state.remaining -= n;
        state.lastActivityMs = nowMs();
        if (state.mode == ConnState::StreamingUpload)
            startWriteback(*state.uploadFile, before, before + n);
        ConnectionBody body(*this, socket, state);
        apiHandler_->streamedBodyChunk(body);
        if (findState(socket) != &state)
            return; // the handler refused the body: the connection's state is gone
    }
    // A client must not send anything behind the declared body.
    if (bytes.size() > n) {
        sendErrorAndReset(socket, jsonError(QStringLiteral("body_overflow")));
        return;
    }
    if (state.remaining > 0) {
        heads_.bodyProgress(socket, state.expected - state.remaining); // a body keeps a pace too
        return;
    }

    heads_.settle(socket);
    ReadHold::hold(socket); // the answer may take a while; a half-closed client still gets it
    ConnectionBody body(*this, socket, state);
    apiHandler_->completeStreamedBody(body);
}
