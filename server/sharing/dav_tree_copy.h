#pragma once
#include <QString>

// Each of these stops at the first failure with errno telling its cause (a full disk is the
// client's to hear of).

// Copies a folder tree into `destination` (made with its parents). Links are recreated as
// links, never followed. Hidden entries (names starting with ".") are left out unless
// `includeHidden`: a COPY leaves them out, a MOVE that falls back to copying must not lose
// them. Stops at the first failure, keeping what was copied so far.
bool copyDirectoryTree(const QString& source, const QString& destination, bool includeHidden = false);

// Copies one file or link to a destination that must not exist yet. A file keeps its mode; a
// copy that fails leaves nothing behind.
bool copyDavEntry(const QString& source, const QString& destination);

// Makes the folder with every missing parent.
bool makeFolders(const QString& path);
