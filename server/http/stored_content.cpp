/*
 * Hardens answers that carry stored bytes. Each one gets a sandboxing policy and a nosniff header,
 * and an inline disposition turns into an attachment when the content type can hold script.
 */
#include "server/http/stored_content.h"

const char kStoredContentPolicy[] =
    "sandbox; default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'";

bool typeHoldsScript(const QString& contentType)
{
    // Parameters are cut off and case is dropped first, so "Text/HTML; charset=utf-8" is judged as
    // "text/html".
    const QString type = contentType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    return type.contains(QLatin1String("html")) || type.contains(QLatin1String("xml"))
           || type.contains(QLatin1String("svg")) || type.contains(QLatin1String("javascript"))
           || type.contains(QLatin1String("ecmascript"));
}

HttpResponse storedContent(HttpResponse response)
{
    response.headers.insert(QStringLiteral("Content-Security-Policy"), QLatin1String(kStoredContentPolicy));
    response.headers.insert(QStringLiteral("X-Content-Type-Options"), QStringLiteral("nosniff"));
    const QString disposition = response.headers.value(QStringLiteral("Content-Disposition"));
    // Only the leading word is swapped, so `inline; filename="a.svg"` becomes `attachment;
    // filename="a.svg"` and the name survives.
    if (disposition.startsWith(QLatin1String("inline")) && typeHoldsScript(response.contentType))
        response.headers.insert(QStringLiteral("Content-Disposition"),
                                QStringLiteral("attachment") + disposition.mid(int(qstrlen("inline"))));
    response.keepAliveWire.clear();
    return response;
}
