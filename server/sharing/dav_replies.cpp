/*
 * Builds the short plain-text answers for refused or failed WebDAV requests; the others go through
 * davPlain(), which fixes their content type.
 */
#include "server/sharing/dav_replies.h"

#include "common/atomic_file.h"
#include "server/http/response_factories.h"

#include <cerrno>

namespace {
const QString kPlainText = QStringLiteral("text/plain; charset=utf-8");
} // namespace

// The text is read as Latin-1 but declared UTF-8, so keep it ASCII.
HttpResponse davPlain(int status, const char* text) { return textResponse(status, QLatin1String(text), kPlainText); }

HttpResponse davChallenge()
{
    HttpResponse response = davPlain(401, "Unauthorized");
    response.headers.insert(QStringLiteral("WWW-Authenticate"), QStringLiteral("Basic realm=\"KOVA WebDAV\""));
    return response;
}

HttpResponse davRefusal(bool guest) { return guest ? davChallenge() : davPlain(403, "Forbidden"); }

HttpResponse davWriteFailure(int error, const char* text)
{
    if (error == ENODEV)
        return davPlain(503, "Storage missing: its disk is not mounted");
    // `text` reaches the client only with the 500.
    return isNoRoomError(error) ? davPlain(507, "Insufficient Storage") : davPlain(500, text);
}

HttpResponse davStorageRootChanged() { return davPlain(409, "Storage root changed"); }
