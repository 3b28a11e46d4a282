#pragma once
#include <QString>

// Copies a folder tree into `destination` (made with its parents). Links are recreated as
// links, never followed. Hidden entries (names starting with ".") are left out unless
// `includeHidden`: a COPY leaves them out, a MOVE that falls back to copying must not lose
// them. Stops at the first failure, keeping what was copied so far.
bool copyDirectoryTree(const QString& source, const QString& destination, bool includeHidden = false);

// Copies one file or link to a destination that must not exist yet.
bool copyDavEntry(const QString& source, const QString& destination);
