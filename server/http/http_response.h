#pragma once
#include <QByteArray>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>

class OpenedFile;
class ChunkedBody;

// The answer every handler returns. It may carry a deferred job instead of a finished answer,
// or name a file whose bytes form the body.
struct HttpResponse {
    qint32 status = 200;
    QString contentType = QStringLiteral("application/json; charset=utf-8");
    QMap<QString, QString> headers; // keys kept as written, looked up case-sensitively
    QByteArray body;
    QByteArray gzipBody;    // a ready gzip form of `body` that applyGzip sends instead of compressing
    QString filePath;       // absolute path of a file sent instead of `body`
    qint64 fileOffset = 0;  // first byte of the file to send
    qint64 fileLength = -1; // bytes to send, -1 to the end of the file
    // The file `filePath` names, opened when the answer was made: the bytes sent are those of
    // the version its head names, whatever has taken the path since. Whoever clears
    // `filePath` clears it too.
    std::shared_ptr<const OpenedFile> openedFile;
    // A body made as it goes out, sent in chunks instead of `body` (see ChunkSendSession).
    std::shared_ptr<ChunkedBody> chunks;
    bool deferred = false;  // `job` produces the real answer on a worker thread
    bool runOnServerPool = false; // run `job` on the server's own pool, not the process-wide one
    QString jobTurn; // whose jobs `job` takes turns among on the server's pool (the member); empty for none
    bool keepAlive = false; // set by the server only; selects the Connection line
    // The whole answer as toBytes() gives it with keep-alive, made once and kept with a small
    // file. Whoever changes any other field must clear it.
    QByteArray keepAliveWire;
    // Must be safe on another thread: captures copies, never the request or the connection.
    std::function<HttpResponse()> job;

    // Head and body as they go on the wire. Ignores `filePath`; with `chunks`, the head alone,
    // announcing chunks.
    QByteArray toBytes() const;
    // The head alone, as toBytes() begins, with room for `roomAfter` bytes more.
    QByteArray headBytes(int roomAfter = 0) const;
    // Compresses a JSON body in place when the client accepts gzip and it pays.
    void applyGzip(const QString& acceptEncoding);
};

QByteArray httpReasonPhrase(int status);
