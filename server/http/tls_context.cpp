#include "server/http/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QMap>
#include <QMutex>
#include <QSslCertificate>
#include <QSslKey>

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr qint64 kTicketKeyRotationSeconds = 3600;
constexpr long kSessionLifetimeSeconds = 3600;
constexpr long kSessionCacheEntries = 4096;
// One ticket per full handshake: a client resumes one connection at a time.
constexpr size_t kTicketsPerHandshake = 1;
const unsigned char kSessionContext[] = "kova-https";
// AES-128-GCM first, as current server guidance has it: as safe, and cheaper on both ends of a
// large transfer. TLS 1.2 keeps OpenSSL's full default list behind it for older clients.
const char kTls13Suites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
const char kTls12Ciphers[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                             "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                             "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DEFAULT";

QString openSslError(const QString& what)
{
    char text[256] = {};
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return what;
    ERR_error_string_n(code, text, sizeof text);
    return QStringLiteral("%1: %2").arg(what, QString::fromLatin1(text));
}

// Whether the kernel has (or can load) its TLS layer. Asked once per context: OpenSSL would
// otherwise try it on every connection, and where the module is missing each try costs a
// failed module lookup (a modprobe run where one is installed). An unconnected socket is
// enough: the layer is looked up before it refuses such a socket.
bool kernelTlsPossible()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    static const char kUpperLayer[] = "tls";
    const bool missing = ::setsockopt(probe, IPPROTO_TCP, TCP_ULP, kUpperLayer, sizeof kUpperLayer - 1) != 0
                         && (errno == ENOENT || errno == ENOPROTOOPT);
    ::close(probe);
    return !missing;
}

QSsl::SslProtocol floorOf(const QSslConfiguration& configuration)
{
    switch (configuration.protocol()) {
    case QSsl::TlsV1_3:
    case QSsl::TlsV1_3OrLater:
        return QSsl::TlsV1_3OrLater;
    default: // whatever a caller hands over, never less than TLS 1.2
        return QSsl::TlsV1_2OrLater;
    }
}

X509* toX509(const QSslCertificate& certificate)
{
    const QByteArray der = certificate.toDer();
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    return d2i_X509(nullptr, &bytes, der.size());
}

EVP_PKEY* toKey(const QSslKey& key)
{
    const QByteArray pem = key.toPem();
    BIO* bio = BIO_new_mem_buf(pem.constData(), pem.size());
    if (!bio)
        return nullptr;
    EVP_PKEY* parsed = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return parsed;
}

// What makes two configurations serve the same: certificate, chain, key and floor.
QByteArray identityOf(const QSslConfiguration& configuration)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(configuration.localCertificate().toDer());
    for (const QSslCertificate& link : configuration.localCertificateChain())
        hash.addData(link.toDer());
    hash.addData(configuration.privateKey().toDer());
    hash.addData(QByteArray::number(int(floorOf(configuration))));
    return hash.result();
}

QMutex registryMutex;
QMap<QByteArray, std::weak_ptr<TlsContext>>& registry()
{
    static QMap<QByteArray, std::weak_ptr<TlsContext>> contexts;
    return contexts;
}
} // namespace

TlsContext::TlsContext() : ticketKeys_(kTicketKeyRotationSeconds) {}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

std::shared_ptr<TlsContext> TlsContext::forConfiguration(const QSslConfiguration& configuration, QString* error)
{
    if (configuration.localCertificate().isNull() || configuration.privateKey().isNull()) {
        *error = QStringLiteral("no certificate or key");
        return nullptr;
    }
    const QByteArray identity = identityOf(configuration);
    QMutexLocker lock(&registryMutex);
    auto& contexts = registry();
    if (std::shared_ptr<TlsContext> known = contexts.value(identity).lock())
        return known;
    for (auto it = contexts.begin(); it != contexts.end();)
        it = it.value().expired() ? contexts.erase(it) : std::next(it);
    std::shared_ptr<TlsContext> made(new TlsContext());
    if (!made->build(configuration, error))
        return nullptr;
    contexts.insert(identity, made);
    return made;
}

bool TlsContext::build(const QSslConfiguration& configuration, QString* error)
{
    context_ = SSL_CTX_new(TLS_server_method());
    if (!context_) {
        *error = openSslError(QStringLiteral("SSL_CTX_new"));
        return false;
    }
    floor_ = floorOf(configuration);
    SSL_CTX_set_min_proto_version(context_, floor_ == QSsl::TlsV1_3OrLater ? TLS1_3_VERSION : TLS1_2_VERSION);
    // A client that half-closes without close_notify still gets its answer: the bare end of
    // the stream counts as the end of its sending only.
    // Renegotiation buys a client nothing here and costs the server a handshake each time.
    // Kernel TLS, where the kernel has it, lets files go out without passing through us.
    SSL_CTX_set_options(context_, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION
                                      | SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (kernelTlsPossible())
        SSL_CTX_set_options(context_, SSL_OP_ENABLE_KTLS);
    // Writes are retried from our own queue, which moves and grows as answers are added.
    SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER
                                   | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_set_ciphersuites(context_, kTls13Suites) != 1 || SSL_CTX_set_cipher_list(context_, kTls12Ciphers) != 1) {
        *error = openSslError(QStringLiteral("cipher list refused"));
        return false;
    }

    X509* leaf = toX509(configuration.localCertificate());
    EVP_PKEY* key = toKey(configuration.privateKey());
    const bool loaded = leaf && key && SSL_CTX_use_certificate(context_, leaf) == 1
                        && SSL_CTX_use_PrivateKey(context_, key) == 1 && SSL_CTX_check_private_key(context_) == 1;
    X509_free(leaf);
    EVP_PKEY_free(key);
    if (!loaded) {
        *error = openSslError(QStringLiteral("certificate or key refused"));
        return false;
    }
    for (const QSslCertificate& link : configuration.localCertificateChain()) {
        if (link == configuration.localCertificate())
            continue;
        X509* x509 = toX509(link);
        if (!x509 || SSL_CTX_add0_chain_cert(context_, x509) != 1) {
            X509_free(x509);
            *error = openSslError(QStringLiteral("chain certificate refused"));
            return false;
        }
    }

    // Resumption: TLS 1.3 and 1.2 tickets sealed with keys of this context only, and a session
    // cache for TLS 1.2 clients that resume by id.
    SSL_CTX_set_session_id_context(context_, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(context_, kSessionCacheEntries);
    SSL_CTX_set_timeout(context_, kSessionLifetimeSeconds);
    SSL_CTX_set_num_tickets(context_, kTicketsPerHandshake);
    ticketKeys_.attach(context_);
    return true;
}
