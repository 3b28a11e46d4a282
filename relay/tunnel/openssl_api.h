#pragma once
// The part of OpenSSL 3 the relay lookup uses, bound at run time from libssl.so.3 and
// libcrypto.so.3 so the program has no link-time dependency on them.
#include <cstddef>
#include <string>

namespace portix {

struct OpenSslApi {
    // Opaque OpenSSL objects.
    using SSL_CTX = void;
    using SSL = void;
    using SSL_METHOD = void;
    using BIO = void;
    using X509 = void;
    using X509_STORE = void;

    int (*OPENSSL_init_ssl)(unsigned long long options, const void* settings) = nullptr;
    const SSL_METHOD* (*TLS_client_method)() = nullptr;
    SSL_CTX* (*SSL_CTX_new)(const SSL_METHOD* method) = nullptr;
    long (*SSL_CTX_ctrl)(SSL_CTX* ctx, int cmd, long larg, void* parg) = nullptr;
    void (*SSL_CTX_free)(SSL_CTX* ctx) = nullptr;
    X509_STORE* (*SSL_CTX_get_cert_store)(const SSL_CTX* ctx) = nullptr;
    int (*SSL_CTX_set_default_verify_paths)(SSL_CTX* ctx) = nullptr;
    void (*SSL_CTX_set_verify)(SSL_CTX* ctx, int mode, void* callback) = nullptr;
    SSL* (*SSL_new)(SSL_CTX* ctx) = nullptr;
    long (*SSL_ctrl)(SSL* ssl, int cmd, long larg, void* parg) = nullptr;
    int (*SSL_set1_host)(SSL* ssl, const char* hostname) = nullptr;
    void (*SSL_set_bio)(SSL* ssl, BIO* rbio, BIO* wbio) = nullptr;
    int (*SSL_connect)(SSL* ssl) = nullptr;
    int (*SSL_read)(SSL* ssl, void* buf, int num) = nullptr;
    int (*SSL_write)(SSL* ssl, const void* buf, int num) = nullptr;
    void (*SSL_free)(SSL* ssl) = nullptr;

    BIO* (*BIO_new_connect)(const char* hostPort) = nullptr;
    long (*BIO_ctrl)(BIO* bio, int cmd, long larg, void* parg) = nullptr;
    int (*BIO_free)(BIO* bio) = nullptr;
    BIO* (*BIO_new_mem_buf)(const void* buf, int len) = nullptr;
    X509* (*PEM_read_bio_X509)(BIO* bio, X509** x, void* callback, void* userData) = nullptr;
    void (*X509_free)(X509* cert) = nullptr;
    int (*X509_STORE_add_cert)(X509_STORE* store, X509* cert) = nullptr;
    unsigned long (*ERR_get_error)() = nullptr;
    char* (*ERR_error_string)(unsigned long error, char* buf) = nullptr;
    void (*ERR_clear_error)() = nullptr;
};

// Loads and binds OpenSSL once per process; a failed load is remembered (its text in
// *error) and never retried.
const OpenSslApi* loadOpenSsl(std::string* error);

} // namespace portix
