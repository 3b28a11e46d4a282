#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

// ACME v2 (RFC 8555) with the dns-01 challenge for one DuckDNS name: account, order, TXT record
// through DuckDNS, finalize, chain into server.crt beside server.key. Keys, the request and every
// RS256 signature come from the openssl program; HTTP goes through Qt. One run blocks its pool
// thread for minutes; `stopRequested` cuts its waits short.

struct AcmeResult {
    bool ok = false;
    QString message;
    QString certificatePath;
    QString keyPath;
    QString notAfter;
};

using AcmeStopCheck = std::function<bool()>;

AcmeResult issueLetsEncryptCertificate(const QString& domain, const QString& token, const QString& email,
                                       const QString& directoryUrl, const AcmeStopCheck& stopRequested = {});

struct AcmeHttpReply {
    int status = 0;
    QByteArray body;
    QString nonce;
    QString location;
    QString error;
};

class AcmeClient {
public:
    explicit AcmeClient(const AcmeStopCheck& stopRequested = {}) : stopRequested_(stopRequested) {}

    bool fetchDirectory(QString* error = nullptr);
    bool fetchNonce(QString* error = nullptr);
    AcmeHttpReply signedPost(const QString& url, const QJsonObject& payload, bool useKid, QString* error = nullptr,
                             bool postAsGet = false);
    // The flattened JWS of a request, empty when the signature failed.
    QByteArray signedBody(const QString& url, const QJsonObject& payload, bool useKid, bool postAsGet, QString* error);
    AcmeHttpReply http(const QByteArray& method, const QString& url, const QByteArray& body, const QByteArray& contentType,
                       const QByteArray& accept);

    QString directoryUrl;
    QString newNonceUrl, newAccountUrl, newOrderUrl;
    QString accountKeyPath;
    QString accountUrl;
    QString nonce;
    QJsonObject jwk;

private:
    AcmeStopCheck stopRequested_;
};

AcmeHttpReply acmeHttp(const QByteArray& method, const QString& url, const QByteArray& body, const QByteArray& contentType,
                       const QByteArray& accept, const AcmeStopCheck& stopRequested = {});
QByteArray base64Url(const QByteArray& bytes);
QByteArray jwkThumbprint(const QJsonObject& jwk);
bool accountJwk(const QString& keyPath, QJsonObject* jwk, QString* error = nullptr);
bool runOpenSsl(const QStringList& arguments, QByteArray* output = nullptr, QString* error = nullptr,
                const QByteArray& input = QByteArray());
QByteArray opensslSign(const QString& keyPath, const QByteArray& data, QString* error = nullptr);
bool ensureRsaKey(const QString& keyPath, int bits, QString* error = nullptr);
bool writeCertificateFile(const QString& path, const QByteArray& bytes, QString* error = nullptr);
QString acmeAccountKeyPath();
QString acmeAccountUrlPath();
// Let's Encrypt's production directory, used when none is configured.
QString defaultAcmeDirectoryUrl();
