/*
 * Keeps a certificate authority on disk and has openssl sign server certificates with it.
 * ensureLocalAuthority has to succeed before issueUnderLocalAuthority, which hands the authority's
 * two files to openssl without checking them. Both go through runWithConfig, where the chosen
 * section decides whether an authority or a server certificate results. The files are the only
 * state: each check reads them again, so a replaced authority takes effect at once.
 */
#include "server/net/local_authority.h"

#include "common/logger.h"
#include "common/paths.h"
#include "server/net/key_match.h"
#include "server/net/self_signed.h"

#include <QDateTime>
#include <QFile>
#include <QSslCertificateExtension>
#include <QTemporaryFile>
#include <QVariantMap>

#include <cstdio>

namespace {

constexpr int kAuthorityValidDays = 3650;

// What openssl puts into each kind of certificate: nothing from the system's openssl.cnf, whose
// defaults would make every certificate an authority.
const char kExtensionConfig[] = "[req]\n"
                                "distinguished_name = dn\n"
                                "[dn]\n"
                                "[authority]\n"
                                "basicConstraints = critical,CA:TRUE,pathlen:0\n"
                                "keyUsage = critical,keyCertSign,cRLSign\n"
                                "subjectKeyIdentifier = hash\n"
                                "[server]\n"
                                "basicConstraints = critical,CA:FALSE\n"
                                "keyUsage = critical,digitalSignature,keyEncipherment\n"
                                "extendedKeyUsage = serverAuth\n"
                                "subjectKeyIdentifier = hash\n"
                                "authorityKeyIdentifier = keyid\n";

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// A file that cannot be opened reads as empty, and callers treat that as a missing one: no
// certificate parses from it and no key matches.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Qt delivers basicConstraints as a map whose "ca" entry holds the flag. A certificate without the
// extension counts as no authority.
bool isAuthority(const QSslCertificate& certificate)
{
    for (const QSslCertificateExtension& extension : certificate.extensions()) {
        if (extension.name() == QLatin1String("basicConstraints"))
            return extension.value().toMap().value(QStringLiteral("ca")).toBool();
    }
    return false;
}

// The one-day margin replaces an authority about to expire before more certificates are signed
// with it. A missing or foreign key also makes it unusable, since nothing could be signed.
bool usableAuthority()
{
    const QSslCertificate authority = localAuthorityCertificate();
    return !authority.isNull() && authority.isSelfSigned() && isAuthority(authority) &&
           authority.expiryDate().toUTC() > QDateTime::currentDateTimeUtc().addDays(1) &&
           keyMatchesCertificate(authority, readAll(localCaKeyPath()));
}

// One openssl run with the section `section` of the extension configuration.
bool runWithConfig(const QString& program, const QString& name, int days, const QString& section,
                   const QStringList& extra, const QString& keyPath, const QString& certPath, QString* error)
{
    // The file is deleted when this object goes out of scope, so it has to outlive the openssl run
    // below. The flush matters because openssl reads the file by name and would miss bytes still
    // in Qt's buffer. The size check leaves out the literal's closing zero byte.
    QTemporaryFile config;
    if (!config.open() || config.write(kExtensionConfig) != qint64(sizeof kExtensionConfig - 1) || !config.flush()) {
        setError(error, QStringLiteral("openssl_failed: no configuration file"));
        return false;
    }
    return runOpenSslReq(QStringList{QStringLiteral("-config"), config.fileName(), QStringLiteral("-extensions"), section} +
                             extra,
                         keyPath, certPath, days, name, program, error);
}

// rename() replaces an existing target in one step, whereas QFile::rename refuses when the target
// exists.
bool renameOver(const QString& from, const QString& to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

} // namespace

QString localCaCertPath() { return certsDir() + QStringLiteral("/ca.crt"); }
QString localCaKeyPath() { return certsDir() + QStringLiteral("/ca.key"); }

// An empty list, from a missing or unreadable file, gives a null certificate through value(0).
QSslCertificate localAuthorityCertificate()
{
    return QSslCertificate::fromData(readAll(localCaCertPath()), QSsl::Pem).value(0);
}

// A leaf sent alone is refused, and so is the authority's own certificate in the leaf's place.
// Once the authority on disk has been replaced, chains carrying the former one no longer count,
// even if the names are the same.
bool issuedByLocalAuthority(const QList<QSslCertificate>& chain)
{
    if (chain.size() < 2)
        return false;
    const QSslCertificate authority = localAuthorityCertificate();
    const QSslCertificate& leaf = chain.first();
    return !authority.isNull() && leaf != authority && chain.mid(1).contains(authority) &&
           leaf.issuerInfo(QSslCertificate::CommonName) == authority.subjectInfo(QSslCertificate::CommonName) &&
           leaf.issuerInfo(QSslCertificate::Organization) == authority.subjectInfo(QSslCertificate::Organization);
}

bool ensureLocalAuthority(const QString& program, const QString& commonName, QString* error)
{
    if (usableAuthority())
        return true;
    // The new pair is made beside the current files, so a failed openssl run leaves those
    // untouched. Leftovers of an interrupted attempt are removed first.
    const QString pendingCert = localCaCertPath() + QStringLiteral(".new");
    const QString pendingKey = localCaKeyPath() + QStringLiteral(".new");
    QFile::remove(pendingCert);
    QFile::remove(pendingKey);
    const QString suffix = QStringLiteral(" Local CA");
    // The suffix has nine characters, which are taken off the limit beforehand so that the
    // complete name still fits.
    const QString name = certificateCommonName(commonName, kMaxCommonNameCharacters - suffix.size()) + suffix;
    if (!runWithConfig(program, name, kAuthorityValidDays, QStringLiteral("authority"), {}, pendingKey, pendingCert,
                       error)) {
        QFile::remove(pendingCert);
        QFile::remove(pendingKey);
        return false;
    }
    // Done before the renames, so that the mode goes with the key to its final name.
    QFile::setPermissions(pendingKey, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // If the first rename fails, the second is not tried and the old pair stays whole. If only the
    // second fails, the new key lies beside the old certificate; the pair no longer matches, so
    // the next call finds it unusable and makes another.
    if (!renameOver(pendingKey, localCaKeyPath()) || !renameOver(pendingCert, localCaCertPath())) {
        setError(error, QStringLiteral("ca_files_missing"));
        return false;
    }
    logInfo(QStringLiteral("TLS local authority made: %1 (devices import it once as an authority)").arg(localCaCertPath()));
    return true;
}

bool issueUnderLocalAuthority(const QString& program, const QString& commonName, int days,
                              const QStringList& extensions, const QString& keyPath, const QString& certPath,
                              QString* error)
{
    // With -CA and -CAkey openssl signs with the authority's key instead of making the certificate
    // self-signed.
    const QStringList signer{QStringLiteral("-CA"), localCaCertPath(), QStringLiteral("-CAkey"), localCaKeyPath()};
    if (!runWithConfig(program, commonName, days, QStringLiteral("server"), signer + extensions, keyPath, certPath,
                       error))
        return false;
    // The chain goes with the leaf: a client that trusts the authority needs nothing else.
    QFile cert(certPath);
    // Appending keeps the leaf first, the order TLS expects of a chain and the one
    // issuedByLocalAuthority relies on. An empty read counts as failure, since the file would
    // otherwise hold the leaf alone.
    const QByteArray authority = readAll(localCaCertPath());
    if (authority.isEmpty() || !cert.open(QIODevice::Append) || cert.write(authority) != authority.size()) {
        setError(error, QStringLiteral("ca_files_missing"));
        return false;
    }
    return true;
}
