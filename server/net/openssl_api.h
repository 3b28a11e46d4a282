#pragma once
#include <QMutex>
#include <QString>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

// OpenSSL 3 bound at run time for the system's own HTTPS client: libcrypto.so.3 and
// libssl.so.3 from the program's folder, else the system's. One process-wide table of
// function pointers, written once before `loaded` is set and never changed after.
struct OpenSslApi {
    bool loaded = false;
    void* crypto = nullptr;
    void* ssl = nullptr;

    decltype(&::OPENSSL_init_ssl) OPENSSL_init_ssl = nullptr;
    decltype(&::TLS_client_method) TLS_client_method = nullptr;
    decltype(&::SSL_CTX_new) SSL_CTX_new = nullptr;
    decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl = nullptr;
    decltype(&::SSL_CTX_free) SSL_CTX_free = nullptr;
    decltype(&::SSL_CTX_get_cert_store) SSL_CTX_get_cert_store = nullptr;
    decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify = nullptr;
    decltype(&::SSL_CTX_load_verify_locations) SSL_CTX_load_verify_locations = nullptr; // optional
    decltype(&::SSL_new) SSL_new = nullptr;
    decltype(&::SSL_ctrl) SSL_ctrl = nullptr;
    decltype(&::SSL_set1_host) SSL_set1_host = nullptr;
    decltype(&::SSL_set_bio) SSL_set_bio = nullptr;
    decltype(&::SSL_connect) SSL_connect = nullptr;
    decltype(&::SSL_read) SSL_read = nullptr;
    decltype(&::SSL_write) SSL_write = nullptr;
    decltype(&::SSL_get_error) SSL_get_error = nullptr;
    decltype(&::SSL_free) SSL_free = nullptr;
    decltype(&::SSL_get_peer_cert_chain) SSL_get_peer_cert_chain = nullptr;
    decltype(&::SSL_get_verify_result) SSL_get_verify_result = nullptr;
    decltype(&::BIO_new_socket) BIO_new_socket = nullptr;
    decltype(&::BIO_free) BIO_free = nullptr;
    decltype(&::d2i_X509) d2i_X509 = nullptr;
    decltype(&::i2d_X509) i2d_X509 = nullptr;
    decltype(&::X509_free) X509_free = nullptr;
    decltype(&::X509_STORE_add_cert) X509_STORE_add_cert = nullptr;
    decltype(&::OPENSSL_sk_num) OPENSSL_sk_num = nullptr;
    decltype(&::OPENSSL_sk_value) OPENSSL_sk_value = nullptr;
    decltype(&::X509_verify_cert_error_string) X509_verify_cert_error_string = nullptr; // optional
    decltype(&::ERR_get_error) ERR_get_error = nullptr;
    decltype(&::ERR_error_string) ERR_error_string = nullptr;
    decltype(&::ERR_clear_error) ERR_clear_error = nullptr;         // optional
    decltype(&::OpenSSL_version_num) OpenSSL_version_num = nullptr; // optional

    QMutex loadMutex;
};

// The process-wide binding.
OpenSslApi& openSslApi();

// Binds OpenSSL 3 once per process; a failed attempt leaves it unbound, so the next call tries again.
bool loadOpenSsl3(OpenSslApi& api, QString* error = nullptr);

// The folder of the running program; empty when it cannot be found.
QString programDirectory();

// The queued OpenSSL errors (up to 16) joined by "; ", empty when there are none.
QString openSslErrorText();
