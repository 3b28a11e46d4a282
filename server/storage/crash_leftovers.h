#pragma once
#include <QString>

// The temporaries the service makes beside files in the storage tree: an upload's or WebDAV
// PUT's hidden file and the hidden copy of a copy or a move between volumes (staged_copy.h),
// both "." + name + "." + 32 hex digits + ".upload", a delta's hidden partial file ("." + name +
// "." + 16 hex digits + ".lumo-partial"), and an earlier version's move copy (ending ".moving").
// A run that is killed leaves them.
//
// Each is noted in a journal in the data directory before it is made, and the note goes once the
// temporary has taken its target's place or has been removed. The sweep at start-up removes what
// the notes name and nothing else, so a user's file is never taken for a leftover, whatever it
// is called. A note can be lost with a power cut (it is not flushed to disk): the leftover then
// stays, hidden, rather than a user's file going.

// Notes `path` before the caller creates it there. False, with a WARN line, when the note cannot
// be written; the caller goes on (its temporary would then outlive a crash).
bool noteTemporary(const QString& path);
// Drops the note of `path`; nothing happens when there is none.
void forgetTemporary(const QString& path);

// "<folder>/." + name + "." + 32 hex digits + ".upload": a fresh name for a new content of
// `target` (the name cut to fit the 255-byte limit in UTF-8), the form the sweep knows.
QString uploadTemporaryBeside(const QString& target);

// Removes the temporary noted as `notedPath` whose file is still open as `fd`, wherever a
// member's rename of a folder above it has taken it meanwhile (found through the open file),
// and drops its note. The caller closes `fd` afterwards.
void discardOpenTemporary(int fd, const QString& notedPath);

// Whether `path` is a temporary of ours in use now or left by a crash: a name of those forms
// with its note in the journal.
bool isNotedTemporary(const QString& path);

// A name of one of those forms (the sweep removes nothing else, whatever a note says).
bool isCrashLeftoverName(const QString& name);

// Removes every noted temporary that is still there (links are not followed), each with an INFO
// line, and empties the journal. Only at start-up, before anything can write. Returns how many went.
int removeCrashLeftovers();

// Removes the temporaries a killed run left beside the state files in the data directory (the
// writes of atomic_file.h name them; a user's file never lies there), each with an INFO line.
// Only at start-up, before anything writes there. Returns how many went.
int removeStateWriteLeftovers();
