#pragma once
#include <QString>

// What a run that was killed leaves beside files in the storage tree: a delta's partial file
// ("<name>.<16 hex digits>.lumo-partial"), an upload's or WebDAV PUT's hidden file ("." + name
// + "." + 32 hex digits + ".upload"), a PUT's hidden file as earlier builds named it ("." + name
// + ".put-" + 16 hex digits) and an unfinished move between volumes (hidden, ending ".moving").
bool isCrashLeftoverName(const QString& name);
// The same test on a name's bytes as a folder read gives them, for listings.
bool isCrashLeftoverName(const char* name);

enum class LeftoverAge {
    // At start-up, before anything listens: nothing of this run exists yet.
    Any,
    // While requests run: only what nobody has written for an hour.
    Stale,
};

// Removes every such entry below `root` (links are not followed, the trash is left alone) of
// the given age. Returns how many went.
int removeCrashLeftovers(const QString& root, LeftoverAge age);
