#pragma once
#include "server/net/https_client.h"

#include <openssl/ssl.h>

// One exchange of the own HTTPS client and the pieces it is made of. The OpenSSL binding must
// be loaded before httpRequest is called (httpsGet and httpsPostJson do that).

// Exactly one exchange; `location` receives the answer's Location header (or empty) once a
// head was read. An empty `method` means "GET".
HttpResult httpRequest(const QUrl& url, const QString& userAgent, int timeoutMs, const QString& downloadPath,
                       const std::atomic_bool* cancel, const HttpProgress& progress, QString* location,
                       const QByteArray& method, const QByteArray& body, const QByteArray& extraHeaders);

// 1 data appended, 0 closed, -2 time-out, -1 error (`error`, when given, says why).
int readSome(SSL* connection, QByteArray& buffer, QString* error);

// The user text of a failed handshake.
QString tlsHandshakeErrorText(SSL* connection, int rc);

// The state of one chunked body.
struct ChunkedDecoder {
    QByteArray buffer;
    int pos = 0;
    qint64 remaining = -1; // -1 while a size line is awaited
    bool finished = false;
    QString error;
};

// The body bytes that `bytes` completes; trailers after the last chunk are never read.
QByteArray decodeChunked(ChunkedDecoder& decoder, const QByteArray& bytes);

// What the head of an answer says.
struct ResponseHead {
    int status = 0;
    qint64 length = -1; // announced length, -1 when none (or chunked)
    bool chunked = false;
    bool badLength = false; // a Content-Length that is no number: the body cannot be delimited
    QString location;
};
ResponseHead parseResponseHead(const QByteArray& head);

// The request bytes exactly as sent.
QByteArray buildRequest(const QUrl& url, const QString& userAgent, const QByteArray& method, const QByteArray& body,
                        const QByteArray& extraHeaders);

// The time limits of one exchange for a caller's budget.
struct ExchangeTimeouts {
    int connectMs;   // per address
    int handshakeMs; // send and receive time-outs of the handshake
    int readTries;   // one-second reads before "读取超时"
};
ExchangeTimeouts exchangeTimeouts(int timeoutMs);
