#pragma once
#include <QDateTime>
#include <QString>

// What a run that was killed leaves beside files in the storage tree: a delta's partial file
// ("<name>.<16 hex digits>.lumo-partial"), an upload's hidden file ("." + name + "." + 32 hex
// digits + ".upload") and an unfinished move between volumes (hidden, ending ".moving").
bool isCrashLeftoverName(const QString& name);

// Removes every such entry below `root` (links are not followed, the trash is left alone) last
// changed before `startedAt`, so nothing a live request writes is touched. Returns how many went.
int removeCrashLeftovers(const QString& root, const QDateTime& startedAt);
