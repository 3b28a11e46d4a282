#include "server/sharing/dav_destination.h"

#include <QRegularExpression>
#include <QUrl>

namespace {
QString decodedOnce(const QString& text) { return QUrl::fromPercentEncoding(text.toUtf8()); }
} // namespace

QString davDestinationPath(const QString& header)
{
    static const QRegularExpression kAbsoluteUrl(QStringLiteral("^https?://[^/]+(/.*)$"),
                                                 QRegularExpression::CaseInsensitiveOption);
    const QUrl url(header, QUrl::TolerantMode);
    QString path;
    if (url.isValid() && !url.path().isEmpty())
        path = url.path(QUrl::FullyDecoded);
    else
        path = decodedOnce(header);
    if (!path.startsWith(QLatin1Char('/'))) {
        const QRegularExpressionMatch match = kAbsoluteUrl.match(header);
        if (match.hasMatch())
            path = decodedOnce(match.captured(1));
    }
    return path;
}
