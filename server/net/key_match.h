#pragma once
#include <QByteArray>
#include <QSslCertificate>

// The PEM private key belongs to the certificate's public key. A key with a pass phrase never matches.
bool keyMatchesCertificate(const QSslCertificate& certificate, const QByteArray& keyPem);
