#pragma once
#include <QList>
#include <QSslCertificate>
#include <QString>

// The box's own certificate authority: certs/ca.crt and certs/ca.key (0600), made once and kept
// for ten years. A household imports ca.crt once as an authority; the server certificate it
// signs (CA:FALSE, serverAuth, the alternative names) is issued anew on address changes and
// renewal without another import. Browsers refuse a server certificate that is its own
// authority (Firefox: MOZILLA_PKIX_ERROR_CA_CERT_USED_AS_END_ENTITY).

QString localCaCertPath();
QString localCaKeyPath();

// The authority's certificate as on disk; null when there is none or it does not parse.
QSslCertificate localAuthorityCertificate();

// `chain` (leaf first) is a server certificate this box issued: its issuer is the authority on
// disk, which the chain carries.
bool issuedByLocalAuthority(const QList<QSslCertificate>& chain);

// Keeps a usable authority (its pair matches, it is an authority and has not expired), else makes
// a new one named after `commonName`. False with the openssl error when none can be had.
bool ensureLocalAuthority(const QString& program, const QString& commonName, QString* error = nullptr);

// Issues a server certificate under the authority into `certPath` (leaf, then the authority) and
// its key into `keyPath`, with the extra openssl arguments `extensions` (-addext ...).
bool issueUnderLocalAuthority(const QString& program, const QString& commonName, int days,
                              const QStringList& extensions, const QString& keyPath, const QString& certPath,
                              QString* error = nullptr);
