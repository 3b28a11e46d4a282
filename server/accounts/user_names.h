#pragma once
#include <QString>

// A user name names the user's folders, so it must be usable as one path segment:
// not empty after trimming, not "." or "..", without "/", "\" or control characters.
bool isSafeUserName(const QString& name);

// A member's home folder: his name exactly as stored, inside the homes folder. Every road
// (the file API and the pages, WebDAV, SMB, the file index) reaches his home here and nowhere
// else. Empty for a name that is not one safe path segment.
QString userHomeDir(const QString& name);

// Every user is mirrored by a Windows local account, whose name holds at most 20 characters;
// a longer name could never sign in over SMB.
constexpr int kMaxUserNameLength = 20;

// The form of a user name that names the user's other folders and files (trash, backups, lists):
// trimmed, characters a Windows name cannot hold as "_", dots and spaces at both ends
// dropped, at most 80 characters; "user" when nothing is left. Two users whose folder
// names are equal ignoring case would share folders.
QString userFolderName(const QString& name);

// One account however a caller spells its name: case and the composition of accents ("Zoé"
// typed as NFC on one keyboard, NFD on another) set aside, as signing in sets them aside. A
// member's devices, sessions and sign-in throttles are his under this key, so no spelling keeps
// a record another spelling would miss.
QString accountKey(const QString& name);

// The two names are spellings of one account (equal accountKey).
bool isSameAccount(const QString& a, const QString& b);
