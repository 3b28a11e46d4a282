#pragma once
#include "server/accounts/account_records.h"

#include <QString>

// SHA-256 over the UTF-8 salt followed by the UTF-8 password, as 64 lower-case hex digits.
QString hashPassword(const QString& password, const QString& salt);

// A fresh salt: a random UUID in its 36-character form without braces.
QString newSalt();

// What a session keeps of the password it was opened with. Every new password has a new salt, so
// the stamp changes with it and a session never outlives its password, whatever a crash left of
// the files. Empty for no user.
QString passwordStamp(const UserRecord& user);
