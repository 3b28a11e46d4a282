#pragma once
#include <QString>
#include <QStringList>

// Making a self-signed server certificate with outside programs: the openssl program, else
// PowerShell's certificate commands. Each path writes the pair to the pending files beside
// server.crt and server.key; CertManager::generateSelfSigned moves them into place once they load.

// The openssl program to run: a fixed install location on the system drive when it exists,
// else "openssl" when `openssl version` on the PATH works; empty when none does.
QString findOpenSsl();

QString pendingCertPath();
QString pendingKeyPath();
QString serverPfxPath();

// The name as a certificate's DNS name: its ASCII form when it is a valid host name (labels of
// letters, digits and inner hyphens; an international name in its punycode form), else empty.
QString sanHostName(const QString& name);

// A certificate's common name holds at most 64 characters (RFC 5280's upper bound, which openssl
// enforces): the name cut to `room` characters, never inside a character, without blanks at its
// ends. The host names stay whole in the alternative names.
constexpr int kMaxCommonNameCharacters = 64;
QString certificateCommonName(const QString& name, int room = kMaxCommonNameCharacters);

// "subjectAltName=DNS:<cn>,DNS:localhost,IP:127.0.0.1,IP:<lan>..."
QString opensslSanExtension(const QString& commonName);
// "2.5.29.17={text}DNS=<cn>&DNS=localhost&IPAddress=127.0.0.1&IPAddress=<lan>..."
QString powershellSanExtension(const QString& commonName);

bool generateWithOpenSsl(const QString& commonName, int days, QString* error = nullptr);
bool generateWithPowerShell(const QString& commonName, int days, QString* error = nullptr);

// One `openssl req -x509` run with the given extra arguments; true when it ended with 0 and
// both files exist.
bool runOpenSslReq(const QStringList& extraArguments, const QString& keyPath, const QString& certPath, int days,
                   const QString& commonName, const QString& program, QString* error = nullptr);

// The PowerShell script that makes, exports and removes the certificate.
QString powershellCertScript(const QString& commonName, int days, const QString& pfxPath);
