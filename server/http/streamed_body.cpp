/*
 * Picks out, from the request head alone, the POST uploads and deltas that name a path in the
 * query and do not declare a JSON body.
 */
#include "server/http/streamed_body.h"

bool isStreamedBodyRequest(const HttpRequest& head)
{
    if (head.method != QLatin1String("POST"))
        return false;
    if (head.path != QLatin1String("/api/files/upload") && head.path != QLatin1String("/api/sync/delta"))
        return false;
    if (head.queryItems().value(QStringLiteral("path")).isEmpty())
        return false;
    return !head.header(QStringLiteral("content-type")).contains(QLatin1String("json"), Qt::CaseInsensitive);
}
