#pragma once
#include <QString>

// A user name names the user's folders, so it must be usable as one path segment:
// not empty after trimming, not "." or "..", without "/", "\" or control characters.
bool isSafeUserName(const QString& name);
