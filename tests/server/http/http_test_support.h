#pragma once
// Helpers for the HTTP tests: a raw client over a real socket and a response reader.
// Server and client share the test's thread, so every wait spins the event loop.
#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QMap>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

#include "support/file_bytes.h"
#include "support/program_run.h"
#include "support/service_process.h"

namespace httptest {

constexpr int kWaitMs = 10000;

struct Reply {
    int status = 0;
    QByteArray statusLine;
    QMap<QString, QString> headers; // lower-case names
    QByteArray body;
    QByteArray head; // status line and header lines as received

    QString header(const QString& name) const { return headers.value(name.toLower()); }
};

// Splits one response off the front of `bytes`; false while it is incomplete.
inline bool takeReply(QByteArray& bytes, Reply* reply, bool headRequest = false)
{
    const int end = bytes.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    Reply parsed;
    parsed.head = bytes.left(end + 2);
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    parsed.statusLine = lines.first().trimmed();
    parsed.status = parsed.statusLine.split(' ').value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        parsed.headers.insert(QString::fromUtf8(lines[i].left(colon)).trimmed().toLower(),
                              QString::fromUtf8(lines[i].mid(colon + 1)).trimmed());
    }
    if (!headRequest && parsed.header(QStringLiteral("transfer-encoding")).compare(QLatin1String("chunked"), Qt::CaseInsensitive) == 0) {
        // Chunks up to the last, empty one.
        int at = end + 4;
        QByteArray body;
        for (;;) {
            const int lineEnd = bytes.indexOf("\r\n", at);
            if (lineEnd < 0)
                return false;
            bool ok = false;
            const int size = bytes.mid(at, lineEnd - at).trimmed().toInt(&ok, 16);
            if (!ok || bytes.size() < lineEnd + 2 + size + 2)
                return false;
            if (size == 0) {
                at = lineEnd + 4;
                break;
            }
            body += bytes.mid(lineEnd + 2, size);
            at = lineEnd + 2 + size + 2;
        }
        parsed.body = body;
        bytes.remove(0, at);
        *reply = parsed;
        return true;
    }
    const qint64 length = headRequest ? 0 : parsed.header(QStringLiteral("content-length")).toLongLong();
    if (bytes.size() - (end + 4) < length)
        return false;
    parsed.body = bytes.mid(end + 4, int(length));
    bytes.remove(0, end + 4 + int(length));
    *reply = parsed;
    return true;
}

// A raw HTTP client over a real socket (plain or TLS).
class Client {
public:
    explicit Client(bool tls = false)
    {
        if (tls) {
            auto* ssl = new QSslSocket;
            ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
            socket_.reset(ssl);
        } else {
            socket_.reset(new QTcpSocket);
        }
        QObject::connect(socket_.get(), &QIODevice::readyRead, [this] { received_ += socket_->readAll(); });
    }

    bool connectTo(quint16 port, const QHostAddress& host = QHostAddress::LocalHost,
                   const QHostAddress& from = QHostAddress())
    {
        if (!from.isNull() && !socket_->bind(from))
            return false;
        if (auto* ssl = qobject_cast<QSslSocket*>(socket_.get())) {
            ssl->connectToHostEncrypted(host.toString(), port);
            return QTest::qWaitFor([ssl] { return ssl->isEncrypted(); }, kWaitMs);
        }
        socket_->connectToHost(host, port);
        return QTest::qWaitFor([this] { return socket_->state() == QAbstractSocket::ConnectedState; }, kWaitMs);
    }

    void send(const QByteArray& bytes)
    {
        socket_->write(bytes);
        socket_->flush();
    }

    bool read(Reply* reply, bool headRequest = false, int timeoutMs = kWaitMs)
    {
        return QTest::qWaitFor([&] { return takeReply(received_, reply, headRequest); }, timeoutMs);
    }

    // Sends one request and reads its answer.
    Reply request(const QByteArray& bytes, bool headRequest = false)
    {
        send(bytes);
        Reply reply;
        read(&reply, headRequest);
        return reply;
    }

    bool waitClosed(int timeoutMs = kWaitMs)
    {
        return QTest::qWaitFor([this] { return socket_->state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
    }
    bool isOpen() const { return socket_->state() == QAbstractSocket::ConnectedState; }

    // Spins the event loop for `ms` and tells whether anything arrived meanwhile.
    bool receivesWithin(int ms)
    {
        const int before = received_.size();
        QTest::qWait(ms);
        return received_.size() != before;
    }

    QByteArray& received() { return received_; }
    QTcpSocket* socket() { return socket_.get(); }

private:
    std::unique_ptr<QTcpSocket> socket_;
    QByteArray received_;
};

// Sends `bytes` a moment later, as a segment of their own, while the connection is open; true
// once the server has closed it.
inline bool sendLaterAndSeeClosed(Client& client, const QByteArray& bytes)
{
    QTest::qWait(100);
    if (client.isOpen())
        client.send(bytes);
    return client.waitClosed(5000);
}

// The answers that arrive within `ms`, behind those already read.
inline QList<Reply> laterReplies(Client& client, int ms)
{
    client.receivesWithin(ms);
    QList<Reply> replies;
    for (Reply more; takeReply(client.received(), &more);)
        replies << more;
    return replies;
}

inline QByteArray get(const QByteArray& target, const QByteArray& extraHeaders = QByteArray(),
                      const QByteArray& method = "GET")
{
    return method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extraHeaders + "\r\n";
}

inline QByteArray keepAliveGet(const QByteArray& target, const QByteArray& extraHeaders = QByteArray())
{
    return get(target, "Connection: keep-alive\r\n" + extraHeaders);
}

} // namespace httptest

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

namespace httptest {

// A self-signed certificate made with the openssl program, as a server configuration.
inline QSslConfiguration makeTlsConfiguration(const QString& folder)
{
    const QString cert = folder + QStringLiteral("/cert.pem");
    const QString key = folder + QStringLiteral("/key.pem");
    const ProgramResult made = runProgram(
        QStringLiteral("openssl"),
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
         "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (made.exitCode != 0)
        return configuration;
    QFile certFile(cert);
    QFile keyFile(key);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
        return configuration;
    configuration.setLocalCertificate(QSslCertificate(certFile.readAll(), QSsl::Pem));
    configuration.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem));
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    return configuration;
}

} // namespace httptest
