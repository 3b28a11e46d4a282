#include "server/http/http_server.h"

// Streamed request bodies: large uploads and sync deltas that are authenticated from the head and
// written to disk as they arrive. Until that road exists every request is buffered whole.

HttpServer::StreamBegin HttpServer::beginStreamedBody(QTcpSocket*, ConnState&, const HttpRequest&, qint64)
{
    return StreamBegin::NotStreamed;
}

void HttpServer::writeStreamBody(QTcpSocket*, ConnState&, const QByteArray&) {}
