/*
 * Puts a certificate into the Root stores reached through platform::CertStore and clears out older
 * ones with the same friendly name. ensureRootTrust first looks for the certificate in both
 * stores; if it is there it only sweeps them, otherwise it imports into the machine's store and,
 * when that fails, into the user's. Certificates are compared by their full DER bytes, while the
 * friendly name serves only to find what may be removed. The CertStore calls used here return 0
 * for success and an error code otherwise.
 */
#include "server/net/root_trust.h"

#include "common/logger.h"
#include "platform/cert_store.h"
#include "platform/machine_state.h"

#include <string>
#include <vector>

// Written by importRootCertificate and matched exactly by removeStaleRootCertificates: after a
// change here, certificates stored under the former name are no longer swept.
const char kRootFriendlyName[] = "LUMO Local HTTPS";

namespace {

constexpr unsigned kAsn1BadTag = 0x8009310Bu; // CRYPT_E_ASN1_BADTAG

std::string storeKey(const RootStoreRow& row) { return platform::CertStore::key(row.location, "Root"); }

std::string bytesOf(const QByteArray& der) { return std::string(der.constData(), size_t(der.size())); }

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// The certificate context from DER bytes: what the store API refuses, 0 when it is fine.
unsigned createContextFailure(const QByteArray& der)
{
    // An injected failure wins even over valid bytes.
    if (const unsigned injected = platform::MachineState::injectedFailure("CertCreateCertificateContext"))
        return injected;
    return der.isEmpty() || QSslCertificate(der, QSsl::Der).isNull() ? kAsn1BadTag : 0;
}

bool storeHolds(const RootStoreRow& row, const std::string& der)
{
    std::vector<platform::StoredCertificate> entries;
    // A store that cannot be listed counts as not holding the certificate, which can lead
    // ensureRootTrust on to an import.
    if (platform::CertStore::list(storeKey(row), &entries) != 0)
        return false;
    for (const auto& entry : entries) {
        if (entry.der == der)
            return true;
    }
    return false;
}

// The import, or the warning text it failed with.
bool failImport(const QString& text, QString* error)
{
    logWarn(QStringLiteral("TLS system trust: %1").arg(text));
    setError(error, text);
    return false;
}

} // namespace

const RootStoreRow& localMachineRoot()
{
    static const RootStoreRow row{"LocalMachine"};
    return row;
}

const RootStoreRow& currentUserRoot()
{
    static const RootStoreRow row{"CurrentUser"};
    return row;
}

QString win32ErrorCode(unsigned code) { return QStringLiteral("err=0x%1").arg(code, 8, 16, QLatin1Char('0')); }

bool isTrustedInRootStore(const QSslCertificate& certificate, QString* location)
{
    const QByteArray der = certificate.isNull() ? QByteArray() : certificate.toDer();
    if (der.isEmpty())
        return false;
    for (const RootStoreRow* row : {&localMachineRoot(), &currentUserRoot()}) {
        if (storeHolds(*row, bytesOf(der))) {
            if (location)
                *location = row->label();
            return true;
        }
    }
    if (location)
        location->clear();
    return false;
}

void removeStaleRootCertificates(const RootStoreRow& row, const QByteArray& der)
{
    std::vector<platform::StoredCertificate> entries;
    if (platform::CertStore::list(storeKey(row), &entries) != 0)
        return;
    const std::string current = bytesOf(der);
    int removed = 0;
    for (const auto& entry : entries) {
        // Both tests are needed: the name spares certificates of other origin, the bytes spare the
        // one in use, which carries the same name.
        if (entry.friendlyName != kRootFriendlyName || entry.der == current)
            continue;
        // `entries` is a separate listing, so removing from the store does not disturb the loop,
        // and one failure does not stop the rest.
        if (const unsigned code = platform::CertStore::remove(storeKey(row), entry.der)) {
            logWarn(QStringLiteral("TLS system trust: failed to remove stale LUMO root from %1 (%2)")
                        .arg(row.label(), win32ErrorCode(code)));
            continue;
        }
        ++removed;
    }
    if (removed > 0)
        logInfo(QStringLiteral("TLS system trust: removed %1 stale LUMO root(s) from %2").arg(removed).arg(row.label()));
}

bool importRootCertificate(const RootStoreRow& row, const QByteArray& der, QString* error)
{
    const std::string key = storeKey(row);
    if (const unsigned code = platform::CertStore::open(key, true))
        return failImport(QStringLiteral("open %1 failed (%2)").arg(row.label(), win32ErrorCode(code)), error);
    if (const unsigned code = createContextFailure(der))
        return failImport(QStringLiteral("CertCreateCertificateContext failed (%1)").arg(win32ErrorCode(code)), error);
    if (const unsigned code = platform::CertStore::add(key, bytesOf(der)))
        return failImport(QStringLiteral("add to %1 failed (%2)").arg(row.label(), win32ErrorCode(code)), error);
    // Only a warning, since the certificate is already added; but without the name a later sweep
    // passes over it.
    if (const unsigned code = platform::CertStore::setFriendlyName(key, bytesOf(der), kRootFriendlyName))
        logWarn(QStringLiteral("TLS system trust: set friendly name on %1 failed (%2)").arg(row.label(), win32ErrorCode(code)));
    // Comes after the add, so a failed import leaves the earlier certificate in place.
    removeStaleRootCertificates(row, der);
    logInfo(QStringLiteral("TLS system trust: imported into %1").arg(row.label()));
    return true;
}

bool ensureRootTrust(const QSslCertificate& certificate, QString* error)
{
    if (certificate.isNull()) {
        setError(error, QStringLiteral("cert_empty"));
        return false;
    }
    const QByteArray der = certificate.toDer();
    if (der.isEmpty()) {
        setError(error, QStringLiteral("cert_der_empty"));
        return false;
    }
    QString location;
    if (isTrustedInRootStore(certificate, &location)) {
        logInfo(QStringLiteral("TLS system trust: already present in %1").arg(location));
        for (const RootStoreRow* row : {&localMachineRoot(), &currentUserRoot()}) {
            // A store that does not open is skipped without changing the result, as the
            // certificate was found already.
            if (platform::CertStore::open(storeKey(*row), true) == 0)
                removeStaleRootCertificates(*row, der);
        }
        return true;
    }
    logInfo(QStringLiteral("TLS system trust: missing from Root store — importing"));
    QString failure;
    if (importRootCertificate(localMachineRoot(), der, &failure))
        return true;
    logInfo(QStringLiteral("TLS system trust: LocalMachine\\Root failed, trying CurrentUser\\Root"));
    // `failure` is overwritten here: the caller's text gives the CurrentUser reason, and the
    // LocalMachine one stays in the log alone.
    if (importRootCertificate(currentUserRoot(), der, &failure))
        return true;
    const QString message = QStringLiteral("import_failed: %1").arg(failure);
    setError(error, message);
    logWarn(QStringLiteral("TLS system trust: %1").arg(message));
    return false;
}
