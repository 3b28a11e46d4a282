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
// The same through a temporary of the caller's naming (one the crash sweep knows, say), which
// must not exist yet; it is gone afterwards whatever the outcome.
bool writeFileThrough(const QString& temporary, const QString& path, const QByteArray& bytes, QString* error = nullptr,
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

// "<path>.prev": the previous copy that saveWithPreviousCopy keeps of a state file.
QString previousCopyPath(const QString& path);

// Saves a JSON state file with writeFileAtomic, then brings "<path>.prev" up to date: once the
// checked save is done and the bytes parse as JSON, the same bytes are written as
// the copy, a file of its own (never a link), so damage to one never reaches the other. A
// failed save touches neither file; a copy that cannot be brought up to date stays as it was,
// with a WARN line. The result is the save's.
bool saveWithPreviousCopy(const QString& path, const QByteArray& bytes, QString* error = nullptr,
                          FileAccess access = FileAccess::Private);

// What a caller is told when a state file could not be saved: "Cannot save <file name>: <cause>".
// isSaveFailure tells such a text from a refusal by the rules of a change.
QString saveFailureText(const QString& path, const QString& cause);
bool isSaveFailure(const QString& text);

// The errno of a write that found no room on its disk: full, or the owner's quota spent.
bool isNoRoomError(int error);
