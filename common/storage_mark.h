#pragma once
#include <QString>

#include <functional>

// The mark the service leaves in a storage root it set up. A root without it (its disk not
// mounted, another disk in its place) is never written to nor served as an empty tree.

// "<root>/.trash/.kova-storage": inside the trash folder, which no road of the file API,
// WebDAV or the shares opens, so no user deletes it by accident; a move marks the new root anew.
QString storageMarkPath(const QString& root);
bool hasStorageMark(const QString& root);
// Writes the mark (and the trash folder when missing), flushed to disk.
bool writeStorageMark(const QString& root);

// "<data>/storage-marked": written with every mark and never removed. A data directory holding
// it has set up a storage root, so a root without its mark is a disk away, never a tree to adopt.
QString storageMarkedRecordPath();
bool dataDirMarkedARoot();

// Decides, for the root in use, whether it is the one set up: marked; new (missing, or empty
// in a data directory that has no share list yet) and set up now; or a tree of an earlier
// version (not empty, no mark, in a data directory that never marked a root) and marked now.
// Anything else, an empty root where shares exist or any unmarked one once a root was marked,
// is missing: an ERROR line and false.
bool settleStorageRoot();

// True when the root in use was settled and holds no mark now. Every call looks (one stat of the
// mark), so nothing is decided on a disk that went a moment ago. A mark gone from the folder it
// was seen in, which still holds something (removed by hand, or with the trash), is written
// again with a WARN, as at start; the first call that finds it gone otherwise (another folder in
// the root's place, or one holding nothing) logs an ERROR.
bool storageRootMissing();

// The root in use opened as a folder (a descriptor to close), when its mark is seen through that
// very descriptor: what is made or removed relative to it lands on the marked disk even if the
// disk goes meanwhile, never on the folder beneath it. -1 with errno ENODEV when it is missing.
// A root this process never settled is made when absent and opened as it is.
int openMarkedStorageRoot();

// Test hook: runs once, on the thread that set it, right after that thread's next look found the
// mark, as a disk pulled out at that very moment. An empty one clears it.
void setAfterMarkSeenForTests(std::function<void()> hook);
