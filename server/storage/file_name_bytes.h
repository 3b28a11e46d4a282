#pragma once
#include <QString>

// The longest start of a file name whose UTF-8 form fits `maxBytes`, never cutting a
// character in two. Names made beside a file from its name must stay within the 255-byte
// name limit, which a long Chinese name reaches long before 255 characters.
QString leadingWithinUtf8Bytes(const QString& name, int maxBytes);

// True when `name` is exactly `prefix`, `idDigits` lower-case hex digits and `suffix`: the
// form of the temporary files made beside a target, each with an id of its own.
bool isNameWithHexId(const QString& name, const QString& prefix, int idDigits, const QString& suffix);
