#pragma once
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>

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

// What a copy read of each entry of its source, so that a move removes exactly that: a file
// or link by its identity, size and times to the nanosecond as they were when it was read, a
// folder by its identity and the names it held. A file written, replaced, added or removed in
// the source since shows as a difference.
struct CopiedEntry {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t type = 0; // the S_IFMT bits
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};
    QVector<QByteArray> names; // a folder's, sorted
};
struct CopiedTree {
    QHash<QByteArray, CopiedEntry> entries; // by path below the source as the disk holds it; "" the source
};

// Copies a folder tree into `destination` (made with its parents). Stops at the first failure,
// keeping what was copied so far; a folder that cannot be read to its end (gone meanwhile) is
// a failure. With `read`, each entry is noted there as it was read.
bool copyDirectoryTree(const QString& source, const QString& destination, const CopyOptions& options = CopyOptions(),
                       CopiedTree* read = nullptr);

// Copies one file or link to a destination that must not exist yet. A file keeps its mode; a
// copy that fails leaves nothing behind.
bool copyEntry(const QString& source, const QString& destination, const CopyOptions& options = CopyOptions());

// A whole copy of `source` (a folder tree, a file or a link) under a fresh hidden name beside
// `destination`, named in `staged`, for the caller to rename into place: a copy that fails
// midway leaves nothing, and the destination is never touched. A source that was moved or
// deleted while it was read (it is no longer the item it was) fails with ENOENT: the copy
// might hold only part of it. With `read`, what was read of each entry is noted there, for a
// move to check and remove by.
bool copyBesideDestination(const QString& source, const QString& destination, const CopyOptions& options,
                           QString* staged, CopiedTree* read = nullptr);

// The source still holds exactly what the copy read: no entry in it written, replaced, added or
// removed since. A move checks it just before its copy takes the destination's place; when it
// fails (errno EBUSY) the source stays whole and the copy goes.
bool stillAsCopied(const QString& source, const CopiedTree& read);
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
// callers run it on a pool thread. With `read` (a move's copy), every entry the source listed
// must be there to be read, and the source must still hold what was read when the copy takes
// its place, else "source_changed" (errno EBUSY).
bool copyIntoPlace(const QString& source, const QString& destination, const CopyOptions& options, QString* error,
                   CopiedTree* read = nullptr);

// The source of a move between volumes, once its copy (which read it as `read`) holds the
// destination's name: taken out of view under a noted hidden name beside it, then removed
// entry by entry, each only while it is still the one the copy read, so a kill midway leaves
// nothing of it in view and the start removes the rest. What is kept (written, replaced or
// added since, or not removable) takes the source's name back, with the folders above it.
// True when the source is gone.
bool removeMovedSource(const QString& source, const CopiedTree& read);

// Makes the folder with every missing parent (makeStorageFolders: below the storage root only
// on its marked disk).
bool makeFolders(const QString& path);
