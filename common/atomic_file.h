#pragma once
#include <QByteArray>
#include <QString>

// Writes a temporary beside the target, flushes it and renames it over the target, so a
// crash, a full disk or any failed step never leaves a half-written or empty file: the old
// file stays exactly as it was and the error names the cause. Creates the parent folder.
// A private file (it holds secrets) is readable and writable by its owner alone from the
// moment it exists.
enum class FileAccess { Shared, Private };
bool writeFileAtomic(const QString& path, const QByteArray& bytes, QString* error = nullptr,
                     FileAccess access = FileAccess::Shared);

// Makes the folder (and its parents) and gives it to its owner alone (0700).
bool makePrivateFolder(const QString& folder);

// Flushes a folder's entries to disk, so that a file just renamed into it stays there after a
// power loss. False when the folder cannot be opened or flushed.
bool syncFolder(const QString& folder);

// A state file that exists but cannot be read or parsed is moved to
// "<path>.bad-<timestamp>" with an ERROR line before anything is saved over it.
// Returns the new name, empty when nothing was moved.
QString keepAsideBadFile(const QString& path, const QString& reason);

// "<path>.prev": the copy of a state file that keepPreviousCopy keeps.
QString previousCopyPath(const QString& path);

// The file as it is now becomes "<path>.prev" before a write replaces it (a private one 0600,
// as the file already is). The file's content is never touched: a second link is renamed into
// place (a copy of the bytes where links are not possible). Nothing happens when the path holds
// no regular file.
void keepPreviousCopy(const QString& path, FileAccess access = FileAccess::Private);
