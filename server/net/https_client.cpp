/*
 * Offers blocking HTTPS GET and POST calls on top of httpRequest, which does a single exchange.
 * Each call first loads the OpenSSL functions the exchange needs and refuses any other scheme.
 * httpsGet repeats the exchange for each redirect, whereas httpsPostJson makes one and hands a
 * redirect back as a failed result with its status.
 */
#include "server/net/https_client.h"

#include "server/net/https_exchange.h"
#include "server/net/openssl_api.h"

#include <QFile>

namespace {
constexpr int kMaxRedirects = 5;

bool isRedirect(int status) { return status == 301 || status == 302 || status == 307 || status == 308; }

bool isHttps(const QUrl& url) { return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0; }

HttpResult failure(const QString& error)
{
    HttpResult result;
    result.error = error;
    return result;
}
} // namespace

HttpResult httpsGet(const QUrl& url, const QString& downloadPath, const QString& userAgent, int timeoutMs,
                    const std::atomic_bool* cancel, const HttpProgress& progress)
{
    QString error;
    if (!loadOpenSsl3(openSslApi(), &error))
        return failure(error);
    QUrl current = url;
    for (int followed = 0;; ++followed) {
        // Checked again for every hop, so a redirect cannot lead to plain http.
        if (!isHttps(current))
            return failure(QStringLiteral("更新地址需要 https"));
        QString location;
        HttpResult result = httpRequest(current, userAgent, timeoutMs, downloadPath, cancel, progress, &location,
                                        QByteArrayLiteral("GET"), QByteArray(), QByteArray());
        if (!isRedirect(result.status) || location.isEmpty())
            return result;
        if (!downloadPath.isEmpty())
            QFile::remove(downloadPath);
        // With followed counting from 0, six requests are possible; a redirect from the sixth ends
        // here.
        if (followed >= kMaxRedirects)
            return failure(QStringLiteral("更新地址重定向次数过多"));
        // A relative Location is resolved against the current address: /b received at /a/c leads
        // to /b on the same host.
        current = current.resolved(QUrl(location, QUrl::TolerantMode));
    }
}

HttpResult httpsGetSimple(const QUrl& url, const QString& userAgent, int timeoutMs)
{
    return httpsGet(url, QString(), userAgent, timeoutMs);
}

HttpResult httpsPostJson(const QUrl& url, const QByteArray& body, const QString& userAgent,
                         const QByteArray& extraHeaders, int timeoutMs)
{
    QString error;
    if (!loadOpenSsl3(openSslApi(), &error))
        return failure(error);
    if (!isHttps(url))
        return failure(QStringLiteral("地址需要 https"));
    return httpRequest(url, userAgent, timeoutMs, QString(), nullptr, HttpProgress(), nullptr,
                       QByteArrayLiteral("POST"), body, extraHeaders);
}
