/* Stand-ins for libssl.so.3 and libcrypto.so.3 that export the names the binding looks up
   and nothing that works. Which names and answers is chosen at build time. */
#define STUB(name) \
    int name(void) { return 0; }

#ifdef STUB_SSL
int OPENSSL_init_ssl(void)
{
#ifdef STUB_INIT_FAILS
    return 0;
#else
    return 1;
#endif
}
STUB(TLS_client_method)
#ifndef STUB_WITHOUT_CTX_NEW
STUB(SSL_CTX_new)
#endif
STUB(SSL_CTX_ctrl)
STUB(SSL_CTX_free)
STUB(SSL_CTX_get_cert_store)
STUB(SSL_CTX_set_verify)
STUB(SSL_new)
STUB(SSL_ctrl)
STUB(SSL_set1_host)
STUB(SSL_set_bio)
STUB(SSL_connect)
STUB(SSL_read)
STUB(SSL_write)
STUB(SSL_get_error)
STUB(SSL_free)
STUB(SSL_get_peer_cert_chain)
STUB(SSL_get_verify_result)
#endif

#ifdef STUB_CRYPTO
STUB(BIO_new_socket)
STUB(BIO_free)
STUB(d2i_X509)
STUB(i2d_X509)
STUB(X509_free)
STUB(X509_STORE_add_cert)
STUB(OPENSSL_sk_num)
STUB(OPENSSL_sk_value)
STUB(ERR_get_error)
STUB(ERR_error_string)
unsigned long OpenSSL_version_num(void) { return STUB_VERSION; }
#endif
