#pragma once
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>

// The system's own small, blocking HTTPS/1.1 client for outbound calls to the internet: one
// request per connection, TLS through the run-time OpenSSL binding, the server certificate
// judged by the machine's roots, proxies from the environment or the machine's settings.
// Every call blocks its thread until the exchange is over; errors are user texts.

struct HttpResult {
    bool ok = false;   // whole answer received and status 200..299
    int status = 0;    // status of the last head read; 0 when none was read
    QByteArray body;   // the body when it was not written to a file; empty on failure
    QString error;     // empty when ok; else a user text or "HTTP <status>"
};

// Called with (bytes received, announced length or -1) while a download is written.
using HttpProgress = std::function<void(qint64 received, qint64 total)>;

// GET with up to five redirects followed. With a `downloadPath` the body of a 2xx answer goes
// to that file; `cancel`, when set by another thread, ends the call within about a second.
HttpResult httpsGet(const QUrl& url, const QString& downloadPath, const QString& userAgent, int timeoutMs,
                    const std::atomic_bool* cancel = nullptr, const HttpProgress& progress = HttpProgress());

// httpsGet into memory, without cancel or progress.
HttpResult httpsGetSimple(const QUrl& url, const QString& userAgent, int timeoutMs);

// One POST of a JSON body; redirects are returned, not followed. `extraHeaders` are whole
// lines, each ending in CR LF.
HttpResult httpsPostJson(const QUrl& url, const QByteArray& body, const QString& userAgent,
                         const QByteArray& extraHeaders, int timeoutMs);
