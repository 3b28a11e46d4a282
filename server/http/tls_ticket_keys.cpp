/*
 * Encrypts and authenticates TLS session tickets with keys that live only in the object. OpenSSL
 * calls the static callback whenever it issues or receives a ticket; the callback finds its object
 * through the context's ex_data, rotates the keys if due, then seals with the current key or looks
 * up the key by the name in the ticket. Rotation has no timer, so it happens only when a ticket
 * passes through.
 */
#include "server/http/tls_ticket_keys.h"

#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <QDateTime>

#include <cstring>

namespace {
int ticketKeysIndex()
{
    // One slot number serves all contexts, so storing and looking up must both go through this
    // function.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

qint64 wallSeconds() { return QDateTime::currentSecsSinceEpoch(); }

// Fetched once: OpenSSL would otherwise look the cipher up by name for every ticket.
const EVP_CIPHER* ticketCipher()
{
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return cipher;
}

bool initMac(EVP_MAC_CTX* mac, const unsigned char* key, size_t length)
{
    // A writable array, since the parameter constructor takes a non-const pointer; length 0 makes
    // it measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    return EVP_MAC_init(mac, key, length, params) == 1;
}
} // namespace

TlsTicketKeys::TlsTicketKeys(qint64 rotationSeconds) : rotationSeconds_(rotationSeconds), clock_(wallSeconds) {}

// Both keys are dropped because their creation times came from the old clock; the next callback
// makes a new one.
void TlsTicketKeys::setClockForTests(qint64 (*clock)())
{
    clock_ = clock ? clock : wallSeconds;
    current_ = Key();
    previous_ = Key();
}

void TlsTicketKeys::attach(SSL_CTX* context)
{
    // The raw pointer is stored, so this object must also stay at the same address.
    SSL_CTX_set_ex_data(context, ticketKeysIndex(), this);
    SSL_CTX_set_tlsext_ticket_key_evp_cb(context, &TlsTicketKeys::callback);
}

TlsTicketKeys::Key TlsTicketKeys::makeKey(qint64 now)
{
    Key key;
    // A key counts as valid only if all three random draws succeed.
    key.valid = RAND_bytes(key.name.data(), int(key.name.size())) == 1
                && RAND_priv_bytes(key.cipherKey.data(), int(key.cipherKey.size())) == 1
                && RAND_priv_bytes(key.macKey.data(), int(key.macKey.size())) == 1;
    key.madeAt = now;
    return key;
}

void TlsTicketKeys::rotateIfDue()
{
    const qint64 now = clock_();
    if (current_.valid && now - current_.madeAt < rotationSeconds_)
        return;
    // A key two periods old opens nothing any more.
    previous_ = current_.valid && now - current_.madeAt < 2 * rotationSeconds_ ? current_ : Key();
    current_ = makeKey(now);
}

int TlsTicketKeys::callback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                            EVP_MAC_CTX* mac, int encrypt)
{
    auto* self = static_cast<TlsTicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ticketKeysIndex()));
    if (!self)
        return encrypt ? -1 : 0;
    self->rotateIfDue();
    return encrypt ? self->seal(name, iv, cipher, mac) : self->open(name, iv, cipher, mac);
}

int TlsTicketKeys::seal(unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac)
{
    // The IV is filled here because OpenSSL writes it into the ticket, next to the name.
    if (!current_.valid || !ticketCipher() || RAND_bytes(iv, EVP_CIPHER_get_iv_length(ticketCipher())) != 1)
        return -1; // no ticket is issued
    std::memcpy(name, current_.name.data(), current_.name.size());
    if (EVP_EncryptInit_ex(cipher, ticketCipher(), nullptr, current_.cipherKey.data(), iv) != 1
        || !initMac(mac, current_.macKey.data(), current_.macKey.size()))
        return -1;
    return 1;
}

int TlsTicketKeys::open(const unsigned char* name, const unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac)
{
    // The name only selects a key; OpenSSL checks the MAC itself after this returns.
    for (const Key* key : {&current_, &previous_}) {
        if (!key->valid || std::memcmp(name, key->name.data(), key->name.size()) != 0)
            continue;
        if (EVP_DecryptInit_ex(cipher, ticketCipher(), nullptr, key->cipherKey.data(), iv) != 1
            || !initMac(mac, key->macKey.data(), key->macKey.size()))
            return -1;
        return key == &current_ ? 1 : 2; // 2: valid, and the client gets a ticket under the new key
    }
    return 0; // unknown key: a full handshake
}
