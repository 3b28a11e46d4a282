/*
 * Sends one HTTP request and turns Qt's asynchronous reply into a blocking call by running a local
 * event loop. The finished signal, the deadline and the stop poll only quit that loop, so the
 * outcome is read afterwards from the reply's own state.
 */
#include "server/net/qt_http_exchange.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {
constexpr int kStopPollMs = 100;
}

QtHttpReply qtHttpExchange(const QByteArray& method, const QUrl& url, const QByteArray& body, const HeaderList& headers,
                           int timeoutMs, const std::function<bool()>& stopRequested)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    for (const auto& header : headers)
        request.setRawHeader(header.first, header.second);
    QNetworkReply* reply = nullptr;
    if (method == "GET")
        reply = manager.get(request);
    else if (method == "HEAD")
        reply = manager.head(request);
    else
        reply = manager.sendCustomRequest(request, method, body);

    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer stopPoll;
    if (stopRequested) {
        QObject::connect(&stopPoll, &QTimer::timeout, &loop, [&] {
            if (stopRequested())
                loop.quit();
        });
        stopPoll.start(kStopPollMs);
    }
    deadline.start(timeoutMs);
    // A reply that has already finished, or a stop already asked for, must skip the loop: a quit()
    // that came before exec() would have no effect.
    if (!reply->isFinished() && !(stopRequested && stopRequested()))
        loop.exec();

    QtHttpReply result;
    // A reply still open here is aborted, and `result` keeps its defaults, with `finished` false
    // and status 0.
    if (!reply->isFinished()) {
        reply->abort();
    } else {
        result.finished = true;
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.networkError = reply->error() != QNetworkReply::NoError;
        result.errorText = reply->errorString();
        result.body = reply->readAll();
        result.nonce = reply->rawHeader("Replay-Nonce");
        result.location = reply->rawHeader("Location");
    }
    delete reply;
    return result;
}
