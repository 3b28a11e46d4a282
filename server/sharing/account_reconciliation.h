#pragma once

class AuthService;

// Before anything reads or writes the account mirror at start-up: the temporaries a killed writer
// left go, and a lost or damaged mirror comes back from its copy, with ERROR lines in this log.
// A mirror lost with its copy while account files are there is an ERROR too: the SMB passwords it
// held are gone until each member's password is set again.
void settleAccountMirror();

// Brings the Windows accounts in line with the freshly loaded account store at start-up:
// the default administrator (only while it still uses the configured default password),
// the groups, each account's group and disabled state as its record says, the logon-screen
// values, and a warning about stray accounts. Nothing is deleted here.
void reconcileWindowsAccounts(const AuthService& accounts);

// Tells SMB every member's name: one the machine holds no served account for (a name Windows
// refuses) is refused over SMB with any password instead of being taken for a guest.
void followMembersOverSmb(const AuthService& accounts);
