/*
 * Parses the certificate and the PEM text into OpenSSL objects and lets OpenSSL compare their
 * public keys; input that either parser rejects gives false.
 */
#include "server/net/key_match.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {
// Refuses to ask anyone for a pass phrase (the default would read the terminal).
int noPassPhrase(char*, int, int, void*) { return -1; }
} // namespace

bool keyMatchesCertificate(const QSslCertificate& certificate, const QByteArray& keyPem)
{
    const QByteArray der = certificate.toDer();
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    X509* x509 = d2i_X509(nullptr, &cursor, long(der.size()));
    BIO* bio = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, noPassPhrase, nullptr) : nullptr;
    const bool matches = x509 && key && X509_check_private_key(x509, key) == 1;
    EVP_PKEY_free(key);
    BIO_free(bio);
    X509_free(x509);
    // Failed parsing leaves entries in this thread's error queue, where a later OpenSSL call could
    // take them for its own.
    ERR_clear_error();
    return matches;
}
