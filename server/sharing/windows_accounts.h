#pragma once
#include "server/sharing/account_names.h"

#include <QString>

// The local Windows accounts that mirror the account store, so that SMB clients log in
// with the same names and passwords. Free functions, callable on any thread; refusals
// and failures leave a Chinese text in `error` (which may be null) and return false.
// Nothing unmarked is ever changed, re-passworded, enabled, hidden or deleted.

// Creates or updates the Windows user of a product user: product groups, the user's
// group, password, enabled, "Users", network logon right, hidden from the logon screen.
bool ensureWindowsUser(const QString& name, const QString& password, const QString& group, QString* error = nullptr);
bool deleteWindowsUser(const QString& name, QString* error = nullptr);
bool setWindowsUserEnabled(const QString& name, bool enabled, QString* error = nullptr);
bool setWindowsUserPassword(const QString& name, const QString& password, QString* error = nullptr);
// Adds the membership only.
bool addWindowsUserToGroup(const QString& name, const QString& group, QString* error = nullptr);
// A product user belongs to one group: adds the Windows group's membership and drops the
// user's other "kova_"/"lumo_" groups, so access through the old group ends. A group that
// cannot be joined (the machine holds an account of its name) is false with the cause, and
// the other groups are dropped all the same.
bool moveWindowsUserToGroup(const QString& name, const QString& group, QString* error = nullptr);
// Creates the Windows group of a product group; an existing group is success.
bool ensureLocalGroup(const QString& group, QString* error = nullptr);
// Deletes the Windows group of a product group; a missing group is success.
bool deleteKovaGroup(const QString& group, QString* error = nullptr);
// Deletes a "kova_"/"lumo_" Windows group by its own name, without normalising it (so an old
// "lumo_" group can go); a missing group is success.
bool deleteOwnedLocalGroup(const QString& windowsName, QString* error = nullptr);
bool grantNetworkLogon(const QString& name, QString* error = nullptr);
bool hideUserFromLogonScreen(const QString& name, QString* error = nullptr);
// Passes only for an existing, marked, non-reserved Windows user.
bool requireOwnedWindowsUser(const QString& name, QString* error = nullptr);

bool windowsUserExists(const QString& name);
bool isKovaOwnedWindowsUser(const QString& name);
// The account is ours and SMB takes its current password (the SMB password database holds it);
// `why` tells, where it is known, why SMB cannot serve the account.
bool smbAccountReady(const QString& name, QString* why = nullptr);
// Before a new password is in force anywhere: until the mirror holds it, SMB refuses the
// account, also after a restart (the old password never opens SMB again). False, with the
// cause, when even that mark cannot be saved: the change must not go ahead then. `held` tells
// whether this call made the mark; an earlier change still waiting keeps its own.
bool holdWindowsPasswordChange(const QString& name, bool* held, QString* error);
// The password change did not happen after all: SMB takes the password it had, unless an
// earlier change still waits (`held` false), whose old password must stay shut.
void releaseWindowsPasswordChange(const QString& name, bool held);

// The SID of an account or group name, in its text form ("S-1-5-21-...").
bool lookupAccountSid(const QString& name, QString* sid);
