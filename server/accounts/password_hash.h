#pragma once
#include <QString>

// SHA-256 over the UTF-8 salt followed by the UTF-8 password, as 64 lower-case hex digits.
QString hashPassword(const QString& password, const QString& salt);

// A fresh salt: a random UUID in its 36-character form without braces.
QString newSalt();
