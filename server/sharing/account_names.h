#pragma once
#include <QString>
#include <QStringList>

// Names and markers of the Windows accounts the system creates. Only marked accounts
// (comment "KOVA", or the older "LUMO"; groups prefixed "kova_" or "lumo_") are ever
// changed or deleted; the uninstall tool finds them by the same markers.

extern const char kAccountComment[]; // "KOVA"

// Empty after trimming, a built-in Windows account or group, or a product group name.
bool isReservedAccountName(const QString& name);

// The comment, trimmed, begins with "KOVA" or "LUMO" ignoring case; false when absent.
bool hasKovaCommentMarker(const QString& comment);

// Begins with "kova_" or "lumo_", ignoring case.
bool hasProductGroupPrefix(const QString& name);

// The Windows local group of a product group: its normalised id ("kova_users" when empty).
QString windowsGroupName(const QString& group);

// "kova_administrators", "kova_users", "kova_family", "kova_guests".
QStringList productGroupNames();

// The system message of a Windows code, trimmed, or "error <code>" when there is none.
QString accountErrorText(unsigned code);
