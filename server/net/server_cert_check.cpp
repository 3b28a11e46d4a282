/*
 * Decides whether a TLS server's certificate chain is accepted, in two stages. The chain the peer
 * sent is re-encoded into Qt certificates, Qt verifies it, and the resulting error list is folded
 * into one chain policy code. When that stage does not accept the chain, the verdict OpenSSL
 * stored on the connection decides. That verdict rests on the context's trust store, so
 * loadClientTrustStore has to fill it before the handshake.
 */
#include "server/net/server_cert_check.h"

#include "common/logger.h"
#include "common/machine_roots.h"
#include "server/net/openssl_api.h"

#include <QFileInfo>
#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QSslSocket>

#include <algorithm>
#include <initializer_list>

namespace {

const char kNoCertificate[] = "服务器未提供证书";

// The stack functions in the API table take the untyped stack, while OpenSSL hands out the typed
// one; both name the same object, so only the pointer type changes.
const OPENSSL_STACK* stackOf(const STACK_OF(X509)* chain) { return reinterpret_cast<const OPENSSL_STACK*>(chain); }

// The server's chain in the order sent; certificates that cannot be encoded are skipped.
QList<QSslCertificate> peerChain(SSL* connection, bool* sent)
{
    OpenSslApi& api = openSslApi();
    QList<QSslCertificate> certificates;
    const STACK_OF(X509)* chain = api.SSL_get_peer_cert_chain(connection);
    // A null chain counts as zero certificates. `sent` follows this raw count and not the size of
    // the returned list, so verifyWithWindows can tell a server that sent nothing (0) from a chain
    // that could not be converted (-1).
    const int count = chain ? api.OPENSSL_sk_num(stackOf(chain)) : 0;
    *sent = count > 0;
    for (int i = 0; i < count; ++i) {
        X509* x509 = static_cast<X509*>(api.OPENSSL_sk_value(stackOf(chain), i));
        // With a null output pointer i2d_X509 only reports the encoded length, which sizes the
        // buffer for the second call.
        const int length = x509 ? api.i2d_X509(x509, nullptr) : 0;
        if (length <= 0)
            continue;
        QByteArray der(length, '\0');
        // i2d_X509 moves the pointer it is given past the bytes it wrote, so it gets a copy and
        // `der` keeps its start.
        unsigned char* cursor = reinterpret_cast<unsigned char*>(der.data());
        if (api.i2d_X509(x509, &cursor) != length)
            continue;
        const QSslCertificate certificate(der, QSsl::Der);
        if (!certificate.isNull())
            certificates << certificate;
    }
    return certificates;
}

bool isDateError(const QSslError& error)
{
    return error.error() == QSslError::CertificateExpired || error.error() == QSslError::CertificateNotYetValid;
}

// The one code the chain policy reports: the chain's trust first, then its dates, its usage, its name.
unsigned policyError(const QList<QSslError>& errors)
{
    auto any = [&](std::initializer_list<QSslError::SslError> kinds) {
        for (const QSslError& error : errors) {
            for (QSslError::SslError kind : kinds) {
                if (error.error() == kind)
                    return true;
            }
        }
        return false;
    };
    // The groups are tested in order and the first match wins, whatever the order in the list: an
    // expired certificate that is also self-signed gives kCertUntrustedRoot, not kCertExpired.
    if (errors.isEmpty())
        return 0;
    if (any({QSslError::CertificateRevoked}))
        return kCryptRevoked;
    if (any({QSslError::UnableToGetLocalIssuerCertificate, QSslError::UnableToGetIssuerCertificate,
             QSslError::UnableToVerifyFirstCertificate, QSslError::CertificateSignatureFailed,
             QSslError::UnableToDecryptCertificateSignature, QSslError::PathLengthExceeded}))
        return kCertChaining;
    if (any({QSslError::SelfSignedCertificate, QSslError::SelfSignedCertificateInChain, QSslError::CertificateUntrusted,
             QSslError::CertificateRejected}))
        return kCertUntrustedRoot;
    if (any({QSslError::CertificateExpired, QSslError::CertificateNotYetValid}))
        return kCertExpired;
    if (any({QSslError::InvalidPurpose, QSslError::InvalidCaCertificate}))
        return kCertWrongUsage;
    if (any({QSslError::HostNameMismatch}))
        return kCertCnNoMatch;
    // Errors in none of the groups still refuse the chain; only an empty list gives 0.
    return kTrustFail;
}

void addToStore(X509_STORE* store, const QSslCertificate& certificate)
{
    OpenSslApi& api = openSslApi();
    const QByteArray der = certificate.toDer();
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    // Adding a certificate makes the store take its own reference, so the one created by d2i_X509
    // is released here whether or not the add worked.
    if (X509* x509 = api.d2i_X509(nullptr, &cursor, long(der.size()))) {
        api.X509_STORE_add_cert(store, x509); // a duplicate is harmless
        api.X509_free(x509);
    }
}

} // namespace

QString windowsChainErrorText(unsigned code)
{
    switch (code) {
    case kCertUntrustedRoot:
        return QStringLiteral("根证书不受信任");
    case kCertChaining:
        return QStringLiteral("无法建立到受信任根证书的证书链");
    case kCertExpired:
        return QStringLiteral("证书已过期或系统时间不正确");
    case kCertCnNoMatch:
        return QStringLiteral("证书与域名不匹配");
    case kCryptRevoked:
        return QStringLiteral("证书已被吊销");
    case kCertWrongUsage:
        return QStringLiteral("证书用途不符");
    default:
        // The code is padded to eight hexadecimal digits; kTrustFail has no text of its own and
        // appears as 0x800b010b.
        return QStringLiteral("Windows 证书校验错误 0x%1").arg(code, 8, 16, QLatin1Char('0'));
    }
}

void loadClientTrustStore(SSL_CTX* context)
{
    OpenSslApi& api = openSslApi();
    X509_STORE* store = api.SSL_CTX_get_cert_store(context);
    if (store) {
        for (const QSslCertificate& certificate : machineTrustedRoots() + systemStoreCertificates())
            addToStore(store, certificate);
    }
    const QString bundle = programDirectory() + QStringLiteral("/cacert.pem");
    // This adds to the certificates already in the store and does not replace them. The entry in
    // the API table may be null, in which case the bundle is left out.
    if (api.SSL_CTX_load_verify_locations && QFileInfo::exists(bundle))
        api.SSL_CTX_load_verify_locations(context, bundle.toUtf8().constData(), nullptr);
    // A failed load leaves entries in the thread's error queue, and SSL_get_error consults that
    // queue, so a later TLS call could otherwise appear to fail.
    if (api.ERR_clear_error)
        api.ERR_clear_error();
}

int verifyWithWindows(SSL* connection, const QByteArray& host, QString* detail)
{
    bool sent = false;
    const QList<QSslCertificate> chain = peerChain(connection, &sent);
    if (!sent) {
        *detail = QString::fromUtf8(kNoCertificate);
        return 0;
    }
    if (chain.isEmpty() || !QSslSocket::supportsSsl())
        return -1;
    // Has to come before verify, which takes its trusted roots from Qt's default configuration.
    addMachineRootsToDefaultCaList();
    const QList<QSslError> errors = QSslCertificate::verify(chain, QString::fromUtf8(host));
    const unsigned code = policyError(errors);
    if (code == 0)
        return 1;
    // policyError ranks dates ahead of usage and name, so kCertExpired alone does not mean the
    // rest was fine. With an expired certificate and a host name mismatch the code is
    // kCertExpired, but all_of fails and the chain is refused.
    if (code == kCertExpired && std::all_of(errors.begin(), errors.end(), isDateError)) {
        logWarn(QStringLiteral("HTTPS %1: 证书时间校验未通过，请检查系统时间；证书链与域名有效，继续连接")
                    .arg(QString::fromUtf8(host)));
        return 1;
    }
    *detail = windowsChainErrorText(code);
    return 0;
}

bool verifyServerCertificate(SSL* connection, const QByteArray& host, QString* detail)
{
    OpenSslApi& api = openSslApi();
    const STACK_OF(X509)* chain = api.SSL_get_peer_cert_chain(connection);
    // Without this test a missing certificate could pass below, because SSL_get_verify_result also
    // returns X509_V_OK when the peer presented none.
    if (!chain || api.OPENSSL_sk_num(stackOf(chain)) <= 0) {
        *detail = QString::fromUtf8(kNoCertificate);
        return false;
    }
    QString windowsDetail;
    const int windows = verifyWithWindows(connection, host, &windowsDetail);
    if (windows == 1)
        return true;
    // Reached for both 0 (refused) and -1 (could not run); from here OpenSSL's result alone
    // decides.
    const long result = api.SSL_get_verify_result(connection);
    if (result != X509_V_OK) {
        const QString openSslText = api.X509_verify_cert_error_string
                                      ? QString::fromUtf8(api.X509_verify_cert_error_string(result))
                                      : QStringLiteral("OpenSSL 校验错误 %1").arg(result);
        QStringList parts;
        // windowsDetail is empty when the first stage could not run, and skipping empty parts
        // keeps a stray separator out of the message.
        for (const QString& part : {windowsDetail, openSslText}) {
            if (!part.isEmpty())
                parts << part;
        }
        *detail = parts.join(QStringLiteral("；"));
        return false;
    }
    if (windows == 0)
        logWarn(QStringLiteral("HTTPS %1: Windows 证书链校验未通过（%2），已用内置根证书列表校验通过")
                    .arg(QString::fromUtf8(host), windowsDetail));
    return true;
}
