#include "server/sharing/dav_destination.h"

#include "server/http/http_parser.h"

#include <QRegularExpression>

QString davDestinationPath(const QString& header)
{
    // An absolute URL, whatever its host and port, gives the path after its authority.
    static const QRegularExpression kAbsoluteUrl(QStringLiteral("^https?://[^/?#]*"),
                                                 QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = kAbsoluteUrl.match(header);
    const QString rest = match.hasMatch() ? header.mid(match.capturedLength()) : header;
    // Decoded as a request line's path is, so both name the same item.
    return decodedTargetPath(rest.toUtf8());
}
