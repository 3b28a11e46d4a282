#pragma once
#include <QString>
#include <QStringList>

// Group ids: "kova_" followed by a name. The legacy prefix "lumo_" still loads.

// Trimmed, lower-cased, "lumo_" turned into "kova_", "kova_" put in front when missing;
// an empty text stays empty.
QString normalizeGroupName(const QString& name);

// The most characters after "kova_". Windows would take a local group name of 256, but
// smb.conf lists and the passwd and group files smbd reads stay short and plain this way.
constexpr int kMaxGroupNameLength = 32;

// A valid new id: "kova_", a letter, then at most 31 lower-case letters, digits or "_".
bool isValidGroupName(const QString& id);

// The id a stored group is loaded under; equal to normalizeGroupName for every text.
QString migrateGroupId(const QString& id);

bool isAdminGroup(const QString& group);
bool isGuestGroup(const QString& group);

extern const char kAdminGroupId[];
extern const char kUsersGroupId[];
extern const char kFamilyGroupId[];
extern const char kGuestsGroupId[];
