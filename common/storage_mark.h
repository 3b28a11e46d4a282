#pragma once
#include <QString>

// The mark the service leaves in a storage root it set up. A root without it (its disk not
// mounted, another disk in its place) is never written to nor served as an empty tree.

// "<root>/.trash/.kova-storage": inside the trash folder, which no road of the file API,
// WebDAV or the shares opens, so no user deletes it by accident; a move marks the new root anew.
QString storageMarkPath(const QString& root);
bool hasStorageMark(const QString& root);
// Writes the mark (and the trash folder when missing), flushed to disk.
bool writeStorageMark(const QString& root);

// Decides, for the root in use, whether it is the one set up: marked; new (missing, or empty
// in a data directory that has no share list yet) and set up now; or a tree of an earlier
// version (not empty, no mark) and marked now. Anything else, an empty root where shares
// exist above all, is missing: an ERROR line and false.
bool settleStorageRoot();

// True when the root in use was settled and holds no mark now. A mark found is trusted for a
// quarter second, so that this costs at most a stat now and then; a missing one is looked for
// on each call, so a disk mounted again serves at once. A mark gone from the folder it was seen
// in, which still holds something (removed by hand, or with the trash), is written again with a
// WARN, as at start; the first call that finds it gone otherwise (another folder in the root's
// place, or one holding nothing) logs an ERROR.
bool storageRootMissing();
