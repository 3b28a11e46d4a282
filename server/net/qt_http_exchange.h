#pragma once
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>

// One blocking request through Qt's network stack, for jobs on pool threads: a manager and an
// event loop of its own, ended by the reply, the time limit or `stopRequested`.
struct QtHttpReply {
    bool finished = false; // false: timed out or stopped, and aborted
    bool networkError = false;
    QString errorText;
    int status = 0;
    QByteArray body;
    QByteArray nonce;    // Replay-Nonce
    QByteArray location; // Location
};

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

QtHttpReply qtHttpExchange(const QByteArray& method, const QUrl& url, const QByteArray& body, const HeaderList& headers,
                           int timeoutMs, const std::function<bool()>& stopRequested = {});
