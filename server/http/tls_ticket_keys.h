#pragma once
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <QtGlobal>

#include <array>

// The keys that seal session tickets, held in memory only. A fresh key takes over every
// `rotationSeconds`; the one before it still opens tickets (and has them renewed), older ones
// do not, so a stolen key reveals little and a restart forgets them all.
class TlsTicketKeys {
public:
    explicit TlsTicketKeys(qint64 rotationSeconds);

    // Installs the ticket callback on `context`; the keys must outlive it.
    void attach(SSL_CTX* context);

    // Test hook: the clock the rotation reads, in seconds; null for the wall clock.
    void setClockForTests(qint64 (*clock)());

private:
    struct Key {
        std::array<unsigned char, 16> name{};
        std::array<unsigned char, 32> cipherKey{};
        std::array<unsigned char, 32> macKey{};
        qint64 madeAt = 0;
        bool valid = false;
    };
    static int callback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* mac, int encrypt);
    int seal(unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac);
    int open(const unsigned char* name, const unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac);
    void rotateIfDue();
    static Key makeKey(qint64 now);

    qint64 rotationSeconds_;
    qint64 (*clock_)();
    Key current_;
    Key previous_;
};
