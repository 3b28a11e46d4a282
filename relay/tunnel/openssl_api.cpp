/*
 * Loads the two OpenSSL 3 libraries at run time and fills a table of function pointers from them.
 * The first call does the work and keeps the outcome, good or bad, in a static; later calls only
 * read it. Callers get the table only when every required function was found, so just the optional
 * error-text functions need a null check.
 */
#include "relay/tunnel/openssl_api.h"

#include <dlfcn.h>

namespace portix {
namespace {

const char kCryptoLibrary[] = "libcrypto.so.3";
const char kSslLibrary[] = "libssl.so.3";
constexpr unsigned long long kInitLoadStrings = 0x200002ULL; // SSL and crypto error strings

struct LoadedOpenSsl {
    OpenSslApi api;
    bool loaded = false;
    std::string error;
};

template <typename Function>
bool bind(void* library, const char* name, Function& slot)
{
    // A missing symbol leaves the slot null, and the return value tells the caller so.
    slot = reinterpret_cast<Function>(::dlsym(library, name));
    return slot != nullptr;
}

LoadedOpenSsl load()
{
    LoadedOpenSsl result;
    // RTLD_LOCAL keeps these symbols out of the global scope, so they do not resolve references in
    // libraries loaded later. The handles are not closed after success because the table points
    // into the libraries.
    void* crypto = ::dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
    void* ssl = crypto ? ::dlopen(kSslLibrary, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!crypto || !ssl) {
        // The same text is given whichever of the two libraries failed to load.
        result.error = std::string("missing ") + kSslLibrary;
        return result;
    }
    OpenSslApi& api = result.api;
    // The chain stops at the first missing name and leaves the later slots null. That half-filled
    // table never gets out, because loaded stays false.
    bool complete = bind(ssl, "OPENSSL_init_ssl", api.OPENSSL_init_ssl)
        && bind(ssl, "TLS_client_method", api.TLS_client_method) && bind(ssl, "SSL_CTX_new", api.SSL_CTX_new)
        && bind(ssl, "SSL_CTX_ctrl", api.SSL_CTX_ctrl) && bind(ssl, "SSL_CTX_free", api.SSL_CTX_free)
        && bind(ssl, "SSL_CTX_get_cert_store", api.SSL_CTX_get_cert_store)
        && bind(ssl, "SSL_CTX_set_default_verify_paths", api.SSL_CTX_set_default_verify_paths)
        && bind(ssl, "SSL_CTX_set_verify", api.SSL_CTX_set_verify) && bind(ssl, "SSL_new", api.SSL_new)
        && bind(ssl, "SSL_ctrl", api.SSL_ctrl) && bind(ssl, "SSL_set1_host", api.SSL_set1_host)
        && bind(ssl, "SSL_set_bio", api.SSL_set_bio) && bind(ssl, "SSL_connect", api.SSL_connect)
        && bind(ssl, "SSL_read", api.SSL_read) && bind(ssl, "SSL_write", api.SSL_write)
        && bind(ssl, "SSL_free", api.SSL_free) && bind(crypto, "BIO_new_connect", api.BIO_new_connect)
        && bind(crypto, "BIO_ctrl", api.BIO_ctrl) && bind(crypto, "BIO_free", api.BIO_free)
        && bind(crypto, "BIO_new_mem_buf", api.BIO_new_mem_buf)
        && bind(crypto, "PEM_read_bio_X509", api.PEM_read_bio_X509) && bind(crypto, "X509_free", api.X509_free)
        && bind(crypto, "X509_STORE_add_cert", api.X509_STORE_add_cert)
        && bind(crypto, "ERR_clear_error", api.ERR_clear_error);
    if (!complete) {
        result.error = std::string("incomplete ") + kSslLibrary;
        return result;
    }
    // Used only when present.
    bind(crypto, "ERR_get_error", api.ERR_get_error);
    bind(crypto, "ERR_error_string", api.ERR_error_string);
    api.OPENSSL_init_ssl(kInitLoadStrings, nullptr);
    result.loaded = true;
    return result;
}

} // namespace

const OpenSslApi* loadOpenSsl(std::string* error)
{
    // Initialization of a local static runs once even when several threads arrive together; the
    // others wait for it. The returned pointer therefore stays valid until the program's statics
    // are destroyed.
    static const LoadedOpenSsl loaded = load();
    if (!loaded.loaded) {
        if (error)
            *error = loaded.error;
        return nullptr;
    }
    return &loaded.api;
}

} // namespace portix
