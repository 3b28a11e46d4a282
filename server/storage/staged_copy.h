#pragma once
#include <QString>

#include <sys/types.h>

// The one copy of an item that every road makes (the file API's copy, WebDAV's COPY, a move
// between volumes, the trash's moves across disks): whole under a hidden name beside its
// destination, and put in place only once complete, so nothing half made is ever listed. The
// hidden name is noted first (crash_leftovers), so the start removes what a kill left.
//
// Each function stops at the first failure with errno telling its cause (a full disk is the
// client's to hear of). What they made is flushed to disk, entries included, before they
// return true: a client told that a copy or a folder is made keeps it through a power loss.
// Names are read and written as the bytes the disk holds, whatever their encoding. Links are
// recreated as links, never followed; devices, pipes and sockets hold nothing to copy and fail
// the copy (ENOTSUP).

struct CopyOptions {
    // The temporaries of unfinished writes are the service's and left out unless asked: a move
    // that falls back to copying must not lose anything it then removes.
    bool includeTemporaries = false;
    // Files and folders keep their access and modification times, as a move must.
    bool keepTimes = false;
};

// Which item a path names (not following a link), to tell whether it is still the one it was.
struct ItemIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const ItemIdentity& other) const
    {
        return exists == other.exists && device == other.device && inode == other.inode;
    }
    bool operator!=(const ItemIdentity& other) const { return !(*this == other); }
};
ItemIdentity itemIdentity(const QString& path);

// Copies a folder tree into `destination` (made with its parents). Stops at the first failure,
// keeping what was copied so far; a folder that cannot be read to its end (gone meanwhile) is
// a failure.
bool copyDirectoryTree(const QString& source, const QString& destination, const CopyOptions& options = CopyOptions());

// Copies one file or link to a destination that must not exist yet. A file keeps its mode; a
// copy that fails leaves nothing behind.
bool copyEntry(const QString& source, const QString& destination, const CopyOptions& options = CopyOptions());

// A whole copy of `source` (a folder tree, a file or a link) under a fresh hidden name beside
// `destination`, named in `staged`, for the caller to rename into place: a copy that fails
// midway leaves nothing, and the destination is never touched. A source that was moved or
// deleted while it was read (it is no longer the item it was) fails with ENOENT: the copy
// might hold only part of it.
bool copyBesideDestination(const QString& source, const QString& destination, const CopyOptions& options,
                           QString* staged);
// Removes a staged copy that is not to take its place (nothing for an empty name).
void dropStagedCopy(const QString& staged);

// A staged copy that goes unless it took its place.
struct StagedCopy {
    QString path;
    // The copy is in place: its note goes, the copy stays.
    void placed();
    ~StagedCopy() { dropStagedCopy(path); }
};

// The whole road for a destination that must not exist: the staged copy renamed into place,
// never over an entry. Codes: "not_found" (the source is not there, or went while it was
// read), "target_exists", "mkdir_failed", "copy_failed" (errno tells why). Nothing is left at
// the destination or under the hidden name when it fails. It takes as long as the data:
// callers run it on a pool thread.
bool copyIntoPlace(const QString& source, const QString& destination, const CopyOptions& options, QString* error);

// The source of a move between volumes, once its copy holds the destination's name: taken out
// of view under a noted hidden name beside it, then removed, so a kill midway leaves nothing of
// it in view and the start removes the rest. What cannot be removed takes its name back (the
// destination holds all of it). True when the source is gone.
bool removeMovedSource(const QString& source);

// Makes the folder with every missing parent (makeStorageFolders: below the storage root only
// on its marked disk).
bool makeFolders(const QString& path);
