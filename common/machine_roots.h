#pragma once
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

// The certificates this machine trusts: the system's CA bundle plus the Root stores of the
// simulated machine (machine-wide, group policy, enterprise and the current user's).
QList<QSslCertificate> machineTrustedRoots();

// The certificates of the simulated system stores the own HTTPS client reads: "Root" and "CA"
// of the four locations, in that order.
QList<QSslCertificate> systemStoreCertificates();

// Makes Qt's default CA list the machine's trusted roots, as Qt on Windows reads the Root store.
// Every Qt program calls it at start-up; later calls take the stores' current state.
void addMachineRootsToDefaultCaList();
