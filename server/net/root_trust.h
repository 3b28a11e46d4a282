#pragma once
#include <QByteArray>
#include <QSslCertificate>
#include <QString>

// Trust of our self-signed certificate in the machine's Root stores: LocalMachine\Root, else
// CurrentUser\Root, tagged with the friendly name "LUMO Local HTTPS". An older certificate with
// that exact name and other bytes is removed from the store.

struct RootStoreRow {
    const char* location; // "LocalMachine", "CurrentUser"
    QString label() const { return QStringLiteral("%1\\Root").arg(QLatin1String(location)); }
};

// The two stores, in the order they are tried.
const RootStoreRow& localMachineRoot();
const RootStoreRow& currentUserRoot();

// Found in either store; `location` gets the store's label, or is cleared when not found.
bool isTrustedInRootStore(const QSslCertificate& certificate, QString* location = nullptr);

// Already there: sweeps stale ones from both stores. Otherwise imports, machine-wide first.
bool ensureRootTrust(const QSslCertificate& certificate, QString* error = nullptr);

bool importRootCertificate(const RootStoreRow& row, const QByteArray& der, QString* error = nullptr);

// Removes this system's certificates with other bytes than `der` from the store.
void removeStaleRootCertificates(const RootStoreRow& row, const QByteArray& der);

// "err=0x0000abcd"
QString win32ErrorCode(unsigned code);

extern const char kRootFriendlyName[];
