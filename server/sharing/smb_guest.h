#pragma once
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

// The machine settings that guest shares need (the Guest account, network logon rights, seven
// registry values and the shares open to null sessions), and the snapshot that puts them back.

// A registry value as it was: its own type and data, or absent.
struct SavedRegistryValue {
    bool present = false;
    QString type;
    QJsonValue data;
};

constexpr int kGuestRegistryValueCount = 7;

struct SmbGuestSnapshot {
    bool taken = false;
    bool guestWasDisabled = false;
    bool guestPasswordCleared = false;
    SavedRegistryValue values[kGuestRegistryValueCount];
    QStringList nullSessionSharesBefore;
    QStringList guestShares;
};

// The seven values in snapshot order: key, name and the value written for guests.
struct GuestRegistryValue {
    const char* key;
    const char* name;
    unsigned written;
};
extern const GuestRegistryValue kGuestRegistryValues[kGuestRegistryValueCount];

SavedRegistryValue readRegistryValue(const QString& key, const QString& name);
// Creates the key when needed; a key that cannot be made skips the value silently.
void writeRegistryDword(const QString& key, const QString& name, unsigned value);
// Puts a saved value back with its own type and data, or deletes it when it was absent.
// False when the machine refused.
bool restoreRegistryValue(const QString& key, const QString& name, const SavedRegistryValue& value);

bool enableGuestAccount(bool* wasDisabled, QString* error = nullptr);
bool disableGuestAccount(QString* error = nullptr);
bool grantGuestNetworkLogon(QString* error = nullptr);

QStringList readNullSessionShares();
bool writeNullSessionShares(const QStringList& names, QString* error = nullptr);
bool mergeNullSessionShares(const QStringList& names, QString* error = nullptr);

// smb-guest-snapshot.json in the data directory: written when a snapshot is taken, so that a
// process that ends without restoring leaves the true previous values for the next one.
QString guestSnapshotPath();
bool saveGuestSnapshot(const SmbGuestSnapshot& snapshot);
// False when there is no readable snapshot file.
bool loadGuestSnapshot(SmbGuestSnapshot* snapshot);
void deleteGuestSnapshot();
