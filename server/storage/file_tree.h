#pragma once
#include "common/utc_text.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <ctime>

// Whole-tree helpers of the file operations. Links inside a tree are never followed:
// they are copied as links and removed as links.

// rename(2) that never replaces an existing destination and never copies: 0 on success, with
// both folders synced to disk, else the errno (EXDEV between volumes, EEXIST for a taken
// destination).
int renameEntry(const QString& source, const QString& destination);

// The hidden name an earlier version's move between volumes copied into starts with this for a
// target name; isMovingLeftover recognises such a name of any target, for the start's sweep.
QString movingPrefix(const QString& targetName);
bool isMovingLeftover(const QString& name);

// The source is a folder and the destination is that folder or lies inside it.
bool isIntoSelf(const QString& source, const QString& destination);

// The outermost folder of `path` that does not exist yet; empty when the path exists.
QString outermostMissingFolder(const QString& path);

// Removes `path` and its parents up to `outermost` while they are empty folders: what a write
// made for itself, when it does not finish. Nothing happens when `path` is not inside it.
void removeEmptyFoldersUpTo(const QString& path, const QString& outermost);

// Removes a file, link or folder tree; true when nothing is left at the path.
bool removeItem(const QString& path);

// Total size of the files below a folder, dot files included, without links.
qint64 deepSize(const QString& folder);

// One entry of a folder listing. Links are followed for the type, size and time.
struct FolderEntry {
    QString name;
    QString path; // the folder joined with the name
    bool isDir = false;
    bool isSymLink = false;
    qint64 size = 0; // bytes of a file, 0 for a folder
    QString mtime;   // last modification, UTC, ISO 8601 without fraction, with Z
};

// Files and folders of a folder, dot files included (not the temporaries of unfinished
// uploads, deltas and moves, no broken links, no devices),
// folders first, then by name in plain character order. One stat per entry: large
// folders are listed on the request's thread.
QVector<FolderEntry> visibleEntries(const QString& folder, bool foldersOnly);

// The same entry as read from an open folder, before any text is made of it: listings
// that are answered many times a second keep the name's bytes and the raw time.
struct FolderItem {
    int nameAt = 0; // where its name starts in the FolderItems' names
    int nameSize = 0;
    bool isDir = false;
    bool isSymLink = false;
    bool factsRead = true; // false: `size` and `mtime` are still to be read (readItemFacts)
    qint64 size = 0;
    time_t mtime = 0;
};
Q_DECLARE_TYPEINFO(FolderItem, Q_MOVABLE_TYPE);

// A folder's entries with every name's bytes in one block: a folder of 300,000 entries costs two
// allocations, not one for each name.
struct FolderItems {
    QVector<FolderItem> items;
    QByteArray names; // each name as stored on disk, followed by a zero byte

    // The name's bytes, zero-terminated.
    const char* nameOf(const FolderItem& item) const { return names.constData() + item.nameAt; }
    QByteArray nameBytes(const FolderItem& item) const { return QByteArray(nameOf(item), item.nameSize); }
    // Only bytes below 0x80: the name reads the same under any decoding.
    bool isAsciiName(const FolderItem& item) const;
    QString decodedName(const FolderItem& item) const;
};

// The visible entries of a folder open for reading (the rules of visibleEntries), unsorted.
// With `factsLater`, the plain files and folders the folder's own record tells apart are not
// stat'ed: only their name and kind are known until readItemFacts (links and the rest are).
FolderItems readFolderItems(int folderFd, bool foldersOnly, bool factsLater = false);
// Reads the size and time of an entry of the open folder; false when it is gone meanwhile.
bool readItemFacts(int folderFd, const char* name, FolderItem* item);

// Folders first, then by decoded name in plain character order, as visibleEntries sorts.
void sortFolderItems(FolderItems* items);

// The lower-cased text after the name's last dot, empty without one.
QString lowerSuffix(const QString& name);

// Seconds since 1970 as UTC ISO 8601 ("2024-05-01T08:30:00Z"), without the local
// time zone lookups that QDateTime makes.
QString isoSecondsUtc(time_t seconds);


// The folder holds nothing at all, hidden entries and broken links included.
bool isEmptyFolder(const QString& folder);
