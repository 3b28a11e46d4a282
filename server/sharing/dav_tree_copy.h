#pragma once
#include <QString>

// Each of these stops at the first failure with errno telling its cause (a full disk is the
// client's to hear of). What they made is flushed to disk, entries included, before they
// return true: a client told that a copy or a folder is made keeps it through a power loss.

// Copies a folder tree into `destination` (made with its parents), dot files included. Links
// are recreated as links, never followed. The temporaries of unfinished writes are the
// service's and left out unless `includeTemporaries`: a MOVE that falls back to copying must
// not lose anything it then removes. Stops at the first failure, keeping what was copied so far;
// a folder that cannot be read to its end (gone meanwhile) is a failure.
bool copyDirectoryTree(const QString& source, const QString& destination, bool includeTemporaries = false);

// Copies one file or link to a destination that must not exist yet. A file keeps its mode; a
// copy that fails leaves nothing behind.
bool copyDavEntry(const QString& source, const QString& destination);

// A whole copy of `source` (a folder tree, a file or a link) under a fresh hidden name beside
// `destination`, named in `staged`, for the caller to rename into place: a copy that fails
// midway leaves nothing, and the destination is never touched. The hidden name is one the
// start-up sweep removes should the service be killed before the rename.
bool copyBesideDestination(const QString& source, const QString& destination, bool includeTemporaries,
                           QString* staged);
// Removes a staged copy that is not to take its place (nothing for an empty name).
void dropStagedCopy(const QString& staged);

// Makes the folder with every missing parent.
bool makeFolders(const QString& path);
