/*
 * Gives the API handler a view of the connection's upload fields: begin fills them, the getters
 * read them back and end clears them, while answers and refusals go through the server. file needs
 * a begin without an end since, as it dereferences the stored pointer.
 */
#include "server/http/connection_body.h"

#include "server/http/conn_state.h"
#include "server/http/http_server.h"

void ConnectionBody::begin(Kind kind, std::unique_ptr<QFile> file, const StreamedBodyInfo& info, qint64 length)
{
    state_.reset(false);
    // The name is read before the move empties the pointer.
    state_.uploadPath = file->fileName();
    state_.uploadFile = std::move(file);
    state_.streamInfo = info;
    state_.remaining = length;
    state_.expected = length;
    state_.failed = false;
    state_.mode = kind == Kind::Upload ? ConnState::StreamingUpload : ConnState::StreamingDelta;
}

StreamedBody::Kind ConnectionBody::kind() const
{
    return state_.mode == ConnState::StreamingUpload ? Kind::Upload : Kind::Delta;
}

const StreamedBodyInfo& ConnectionBody::info() const { return state_.streamInfo; }

qint64 ConnectionBody::length() const { return state_.expected; }

QFile& ConnectionBody::file() { return *state_.uploadFile; }

void ConnectionBody::end()
{
    // Passing false keeps the file on disk, and the cleared path keeps the connection's destructor
    // from deleting it later.
    state_.reset(false);
    state_.failed = false;
}

void ConnectionBody::answer(HttpResponse response) { server_.sendResponse(socket_, std::move(response)); }

void ConnectionBody::refuse(const HttpResponse& response) { server_.sendErrorAndReset(socket_, response); }
