#pragma once
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QStringList>

// What the certificate manager holds: the leaf of server.crt, every certificate of that file
// (leaf first) and the private key of server.key. `ready` once a pair has been loaded.
// `authority` is the box's own authority when it issued the leaf (local_authority.h), else null.
struct CertificateState {
    bool ready = false;
    QSslCertificate certificate;
    QList<QSslCertificate> chain;
    QSslKey key;
    QSslCertificate authority;
};

// The one server certificate of the core service: certs/server.crt and certs/server.key, loaded
// into memory, and the TLS configuration every TLS listener takes. Process-wide; used on the Qt
// thread and by certificate jobs on pool threads. A new state is built aside and swapped in
// under a lock, so a reader never sees half of one; generations run one at a time.
class CertManager {
public:
    static CertManager& instance();

    bool ready() const;
    CertificateState state() const;

    // Loads, checks or (self-signed) generates the certificate as the "tls" settings say.
    // True with TLS off (nothing is loaded) or when a certificate is ready afterwards.
    bool ensureCertificate(QString* error = nullptr);

    // Reads server.crt and server.key. The record is cleared first: a failed load leaves nothing.
    bool loadFromDisk(QString* error = nullptr);

    // True when nothing is loaded or the certificate expires within max(1, days) days.
    bool needsRenewal(int days) const;

    // The issuer names a Let's Encrypt authority. A self-signed certificate never does.
    bool isLetsEncrypt() const;

    // The IPv4 addresses among the subject alternative names (IP entries and DNS entries that
    // read as IPv4), sorted, each once.
    QStringList sanIpAddresses() const;
    bool sanCoversRequiredIps() const;

    // Makes a new self-signed certificate when the loaded one misses a current LAN address or has
    // expired; true only when a new one was generated and loaded.
    bool refreshSanIfStale(QString* error = nullptr);

    // The certificate's state for the settings API: five keys, all of them once ready.
    QJsonObject statusJson() const;

    // The server side TLS settings: our certificate, chain and key, no client certificates, TLS 1.2+.
    QSslConfiguration sslConfiguration() const;

    // Makes a new self-signed pair with the openssl program (else PowerShell) and loads it. The
    // pair is written aside and replaces the files only once it loads: a failure keeps the old
    // files and the loaded certificate.
    bool generateSelfSigned(const QString& commonName, int days, QString* error = nullptr);

    // Puts a self-signed certificate into a Root store; skips a public one.
    bool ensureSystemTrust(QString* error = nullptr);

private:
    CertManager() = default;
    void replaceState(const CertificateState& next);
    // The trust step after a load: Root-store import for a self-signed certificate, results ignored.
    void runTrustStep();

    mutable QMutex mutex_;
    CertificateState state_;
    // One load, check or generation at a time, whichever thread asks (a check may generate).
    QMutex jobMutex_{QMutex::Recursive};
};

QString serverCertPath();
QString serverKeyPath();

// SHA-256 over the DER bytes as upper-case hex pairs joined by ":" (95 characters).
QString certFingerprint(const QSslCertificate& certificate);

// Made on this box: self-signed (as older versions made it) or issued by the box's own authority.
// Never from Let's Encrypt; the certificates this system trusts locally and refreshes.
bool isOwnSelfSigned(const CertificateState& state);

// What a Root store holds for an own certificate: the authority that issued it, else itself.
QSslCertificate trustAnchor(const CertificateState& state);

// Parses a PEM certificate file and a PEM private key (RSA, else EC) into a ready state; the key
// must belong to the leaf. Errors: "cert_parse_failed", "key_parse_failed".
bool parseCertificatePair(const QByteArray& certPem, const QByteArray& keyPem, CertificateState* state,
                          QString* error = nullptr);
