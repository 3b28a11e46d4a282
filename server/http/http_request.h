#pragma once
#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QMap>
#include <QString>

#include <memory>

// One parsed HTTP request. Plain data: it knows nothing of sockets or sessions.
struct HttpRequest {
    QString method;  // upper-cased
    QString path;    // fully percent-decoded
    QString query;   // still percent-encoded, as received
    QString version; // upper-cased; "HTTP/1.0" when the request line names none
    QMap<QString, QString> headers; // lower-case names, trimmed values; the last line of a name wins
    QByteArray body;
    QString bodyFile; // where the body went instead of `body`, when a listener wrote it to disk
    // `bodyFile` kept open, so that it is found wherever a rename of a folder above it took it.
    std::shared_ptr<QFile> bodyHandle;
    QHostAddress clientAddress; // set by the server for a fully buffered request

    // Value of the header whose name matches `name` ignoring case, else `defaultValue`.
    QString header(const QString& name, const QString& defaultValue = QString()) const;
    // Decoded query parameters; a repeated key keeps its later value.
    QMap<QString, QString> queryItems() const;
    // Session token: "Authorization: Bearer <token>", else query item "access_token", else empty.
    QString bearerToken() const;
};
