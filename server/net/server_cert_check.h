#pragma once
#include <QByteArray>
#include <QString>

#include <openssl/ssl.h>

// The check of a server's certificate after each handshake of the own HTTPS client: the
// machine's chain check (its roots, the SSL server policy and the host name) first, then,
// when that refuses, OpenSSL's own verdict against the client's trust store.

// Fills the context's trust store: the machine's roots and the system stores' Root and CA
// certificates, then cacert.pem beside the program.
void loadClientTrustStore(SSL_CTX* context);

// True when the server's chain is accepted; `detail` says why not.
bool verifyServerCertificate(SSL* connection, const QByteArray& host, QString* detail);

// 1 trusted, 0 refused (`detail` set), -1 the check could not run.
int verifyWithWindows(SSL* connection, const QByteArray& host, QString* detail);

// The user text for a chain policy error code.
QString windowsChainErrorText(unsigned code);

// Chain policy error codes.
enum ChainPolicyError : unsigned {
    kCertExpired = 0x800B0101u,
    kCertUntrustedRoot = 0x800B0109u,
    kCertChaining = 0x800B010Au,
    kTrustFail = 0x800B010Bu,
    kCertCnNoMatch = 0x800B010Fu,
    kCertWrongUsage = 0x800B0110u,
    kCryptRevoked = 0x80092010u,
};
