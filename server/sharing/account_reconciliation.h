#pragma once

class AuthService;

// Brings the Windows accounts in line with the freshly loaded account store at start-up:
// the default administrator (only while it still uses the configured default password),
// the groups, the logon-screen values, and a warning about stray accounts. Nothing is
// deleted here.
void reconcileWindowsAccounts(const AuthService& accounts);
