#pragma once
#include <QString>
#include <QVector>

// A replacing upload arrives under a hidden name of its own beside the file it replaces; the page
// then moves the present file into the trash and renames the new one into its place. A run (or a
// page) that ends between those steps leaves the new file hidden beside the old one, or alone
// where the old one was. The service notes each such upload before its file takes its name, so
// the start can finish the swap: never guessed from a name, and neither content is lost.

struct NotedReplacement {
    QString path;   // the whole new file, under its hidden name
    QString target; // the file it replaces, in the same folder
    QString user;   // whose upload it was: the old file goes into this account's trash
    QString note;   // the note's own file, as read at start
};

// Notes `path` as the new content of `target` before the upload renames it there. False, with a
// WARN line, when the note cannot be written (the swap then stays the page's alone).
bool noteReplacement(const NotedReplacement& replacement);
// Drops the note of `path` (the swap done, given up, or the file deleted); nothing happens when
// there is none.
void forgetReplacement(const QString& path);
// Paths are noted below the storage root and read back below the root in use: a swap cut
// short is finished in the tree the household has, also after the root moved.
// Every noted replacement, for the start.
QVector<NotedReplacement> notedReplacements();
