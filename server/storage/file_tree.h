#pragma once
#include <QFileInfoList>
#include <QString>

// Whole-tree helpers of the file operations. Links inside a tree are never followed:
// they are copied as links and removed as links.

// Copies a file, link or folder tree to a destination that must not exist yet.
// Codes: "not_found", "target_exists", "mkdir_failed", "copy_failed". Entries copied
// before a failure stay.
bool copyRecursive(const QString& source, const QString& destination, QString* error);

// The source is a folder and the destination is that folder or lies inside it.
bool isIntoSelf(const QString& source, const QString& destination);

// Removes a file, link or folder tree; true when nothing is left at the path.
bool removeItem(const QString& path);

// Total size of the files below a folder, without hidden entries and links.
qint64 deepSize(const QString& folder);

// Files and folders of a folder (no hidden entries, no broken links, no devices),
// folders first, then by name in plain character order.
QFileInfoList visibleEntries(const QString& folder, bool foldersOnly);

// The folder holds nothing at all, hidden entries and broken links included.
bool isEmptyFolder(const QString& folder);
