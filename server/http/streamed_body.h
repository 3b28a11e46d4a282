#pragma once
#include "server/http/http_request.h"
#include "server/http/http_response.h"

#include <QFile>
#include <QString>

#include <memory>

// An upload or a sync delta whose body goes to a file as it arrives, never into memory; both need
// a session, judged from the head.
bool isStreamedBodyRequest(const HttpRequest& head);

// Who a streamed body is for and where it ends up; the HTTP layer only keeps it.
struct StreamedBodyInfo {
    QString targetPath; // an upload replaces this file once its whole body is in
    QString user;
    QString logicalPath;
    qint64 taken = 0;
    QString baseVersion; // a delta: the file version it was built against, when the client named one
    QString replacedPath; // an upload under a hidden name: the file it is to replace, when the client named one
    QString token; // the head's session, asked again once the body is in
};

// One connection's streamed request body, as the API handler reaches it: the handler begins it
// from the head with the file the bytes go into, hears of each chunk written, and answers once
// the declared length is in. The connection itself stays the HTTP layer's.
class StreamedBody {
public:
    enum class Kind { Upload, Delta };

    virtual ~StreamedBody() = default;

    // From now on the body's `length` bytes are written into `file` as they arrive.
    virtual void begin(Kind kind, std::unique_ptr<QFile> file, const StreamedBodyInfo& info, qint64 length) = 0;
    virtual Kind kind() const = 0;
    virtual const StreamedBodyInfo& info() const = 0;
    virtual qint64 length() const = 0;
    // The open file of a begun body.
    virtual QFile& file() = 0;
    // The whole body is in: the file is closed and the connection forgets it (it stays on disk).
    virtual void end() = 0;

    // Sends the answer; the connection then reads its next request.
    virtual void answer(HttpResponse response) = 0;
    // Sends an error answer and drops the rest of the body; a begun body's file is deleted.
    virtual void refuse(const HttpResponse& response) = 0;
};
