/*
 * Gathers CA certificates from the machine's stores and makes the trusted roots the default for
 * new TLS connections. storeCertificates does the store reading for both public lists, while only
 * machineTrustedRoots merges in Qt's system list and drops duplicates.
 */
#include "common/machine_roots.h"

#include "platform/cert_store.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSslConfiguration>

#include <vector>

namespace {

const char* const kLocations[] = {"LocalMachine", "LocalMachineGroupPolicy", "LocalMachineEnterprise", "CurrentUser"};

// The result follows kLocations, then `storeNames`; a certificate found in two locations is listed
// twice.
QList<QSslCertificate> storeCertificates(const QStringList& storeNames)
{
    QList<QSslCertificate> certificates;
    for (const char* location : kLocations) {
        for (const QString& store : storeNames) {
            std::vector<platform::StoredCertificate> entries;
            if (platform::CertStore::list(platform::CertStore::key(location, store.toStdString()), &entries) != 0)
                continue; // a store that does not open is skipped
            for (const auto& entry : entries) {
                const QSslCertificate certificate(QByteArray(entry.der.data(), int(entry.der.size())), QSsl::Der);
                // Bytes that do not parse as DER give a null certificate, which is left out.
                if (!certificate.isNull())
                    certificates << certificate;
            }
        }
    }
    return certificates;
}

// Repeats within `more` are caught too, since each addition is in `list` before the next test.
void appendOnce(QList<QSslCertificate>& list, const QList<QSslCertificate>& more)
{
    for (const QSslCertificate& certificate : more) {
        if (!list.contains(certificate))
            list << certificate;
    }
}

} // namespace

QList<QSslCertificate> systemStoreCertificates() { return storeCertificates({QStringLiteral("Root"), QStringLiteral("CA")}); }

QList<QSslCertificate> machineTrustedRoots()
{
    QList<QSslCertificate> roots = QSslConfiguration::systemCaCertificates();
    appendOnce(roots, storeCertificates({QStringLiteral("Root")}));
    return roots;
}

void addMachineRootsToDefaultCaList()
{
    // Held across reading, changing and setting the default, so that concurrent calls of this
    // function cannot interleave.
    static QMutex mutex;
    QMutexLocker lock(&mutex);
    // Starting from the current default keeps its other settings; its CA list is replaced, not
    // extended.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(machineTrustedRoots());
    QSslConfiguration::setDefaultConfiguration(configuration);
}
