/*
 * Answers HTTPS requests from within the test process. The constructor makes the key and
 * certificate, adds the trust if asked and starts listening; each connection is then encrypted
 * with that pair and answered once its request header is complete. The constructor reports no
 * failure, so a test checks ready() before it uses url(). Connections are handled in the event
 * loop of the server's thread, which must keep running while a client waits.
 */
#pragma once
// An HTTPS server on loopback that serves one body, with a certificate made by the real
// openssl program for 127.0.0.1. A trusted one goes into the simulated machine's Root store
// (which the own HTTPS client reads) and Qt's default CA list; build it after the test's
// system drive.
#include "platform/cert_store.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>

class HttpsAssetServer : public QTcpServer {
public:
    // `trusted` false leaves the certificate untrusted.
    explicit HttpsAssetServer(bool trusted = true, const QHostAddress& address = QHostAddress::LocalHost)
    {
        const QString cert = dir_.filePath(QStringLiteral("cert.pem"));
        const QString key = dir_.filePath(QStringLiteral("key.pem"));
        // Blocks until openssl has ended, so both files can be read right after. The address is
        // given as subjectAltName because clients match an IP against that entry, and -nodes
        // leaves the key without a passphrase.
        QProcess::execute(QStringLiteral("openssl"),
                          {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                           QStringLiteral("ec"), QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"),
                           QStringLiteral("-nodes"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                           QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                           QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-keyout"), key,
                           QStringLiteral("-out"), cert});
        // value(0) gives a null certificate when nothing could be read, which ready() then
        // reports.
        certificate_ = QSslCertificate::fromPath(cert).value(0);
        QFile keyFile(key);
        keyFile.open(QIODevice::ReadOnly);
        key_ = QSslKey(keyFile.readAll(), QSsl::Ec);
        // Two clients need two entries: Qt's sockets take the default configuration, while the own
        // client reads the machine's store, which wants the DER bytes.
        if (trusted) {
            QSslConfiguration defaults = QSslConfiguration::defaultConfiguration();
            defaults.addCaCertificate(certificate_);
            QSslConfiguration::setDefaultConfiguration(defaults);
            const QByteArray der = certificate_.toDer();
            platform::CertStore::add(platform::CertStore::key("LocalMachine", "Root"),
                                     std::string(der.constData(), static_cast<size_t>(der.size())));
        }
        // No port is given, so the system picks a free one; url() asks for it afterwards.
        listen(address);
    }

    bool ready() const { return !certificate_.isNull() && !key_.isNull() && isListening(); }
    // The host is fixed, as the certificate is made out to this address.
    QString url(const QString& path) const { return QStringLiteral("https://127.0.0.1:%1%2").arg(serverPort()).arg(path); }
    void setBody(const QByteArray& body) { body_ = body; }
    void setStall(bool stall) { stall_ = stall; }
    int requests() const { return requests_; }

protected:
    // Overridden because the base class would create a plain, unencrypted socket.
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->setLocalCertificate(certificate_);
        socket->setPrivateKey(key_);
        connect(socket, &QSslSocket::readyRead, socket, [this, socket] {
            buffer_ += socket->readAll();
            // A request may arrive in several pieces; the blank line marks the end of its header.
            if (!buffer_.contains("\r\n\r\n"))
                return;
            buffer_.clear();
            ++requests_;
            if (stall_) {
                // Promises 100,000,000 bytes, sends 65,536 and leaves the connection open, so the
                // client is stuck in the middle of a download.
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + QByteArray(65536, 'x'));
                return;
            }
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_);
            // Closes only after the pending bytes have been written, so the body is not cut off.
            socket->disconnectFromHost();
        });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        socket->startServerEncryption();
    }

private:
    QTemporaryDir dir_;
    QSslCertificate certificate_;
    QSslKey key_;
    QByteArray body_;
    QByteArray buffer_;
    bool stall_ = false;
    int requests_ = 0;
};
