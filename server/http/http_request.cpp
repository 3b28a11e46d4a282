#include "server/http/http_request.h"

#include "common/kept_bytes_text.h"

namespace {
const QLatin1String kBearerPrefix("Bearer ");

QString percentDecoded(const QStringRef& text)
{
    if (!text.contains(QLatin1Char('%')))
        return text.toString(); // nothing to decode: spares two conversions
    // A "%00" stays in the text; bytes that are not UTF-8 (a file's old name) are kept.
    return keptBytesText(QByteArray::fromPercentEncoding(text.toUtf8()));
}
} // namespace

QString HttpRequest::header(const QString& name, const QString& defaultValue) const
{
    return headers.value(name.toLower(), defaultValue);
}

QMap<QString, QString> HttpRequest::queryItems() const
{
    QMap<QString, QString> items;
    if (query.isEmpty())
        return items;
    // Split before decoding so that an encoded "&" or "=" stays data.
    for (const QStringRef& item : query.splitRef(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const int equals = item.indexOf(QLatin1Char('='));
        if (equals < 0)
            items.insert(percentDecoded(item), QString());
        else
            items.insert(percentDecoded(item.left(equals)), percentDecoded(item.mid(equals + 1)));
    }
    return items;
}

QString HttpRequest::bearerToken() const
{
    const QString authorization = header(QStringLiteral("authorization"));
    if (authorization.startsWith(kBearerPrefix, Qt::CaseInsensitive))
        return authorization.mid(kBearerPrefix.size()).trimmed();
    return queryItems().value(QStringLiteral("access_token"));
}
