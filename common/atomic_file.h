#pragma once
#include <QByteArray>
#include <QString>
#include <QVector>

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

// Saves a JSON state file together with "<path>.prev", a file of its own (never a link) holding
// the same bytes, so damage to one never reaches the other: both are written whole before either
// takes its place, so a save is done only with its copy, and a failed one (a full disk) touches
// neither. Bytes that do not parse leave the copy alone, with a WARN line.
bool saveWithPreviousCopy(const QString& path, const QByteArray& bytes, QString* error = nullptr,
                          FileAccess access = FileAccess::Private);

// State files saved together, each with its previous copy as saveWithPreviousCopy keeps it:
// every content and copy is written whole to a temporary first, and only commit renames them
// into place, which takes no room on the disk. A change touching several files stages them all
// and commits once. Whatever is not committed goes with the batch.
class StateFileBatch {
public:
    StateFileBatch() = default;
    ~StateFileBatch();
    StateFileBatch(const StateFileBatch&) = delete;
    StateFileBatch& operator=(const StateFileBatch&) = delete;

    // False with the cause in `error`: the batch can then only be dropped.
    bool stage(const QString& path, const QByteArray& bytes, QString* error = nullptr,
               FileAccess access = FileAccess::Private);
    // False with the cause when a rename fails (the files renamed before it stay replaced).
    bool commit(QString* error = nullptr);

private:
    struct Staged {
        QString path;
        QByteArray temporary;
        QByteArray copyTemporary;
    };
    static bool finishStaging(QString* error);
    QVector<Staged> staged_;
};

// A temporary the writes above make beside a state file ("<name>.tmp-<16 hex digits>", the
// previous copy's included), which a killed run leaves behind.
bool isWriteTemporaryName(const QString& name);

// What a caller is told when a state file could not be saved: "Cannot save <file name>: <cause>".
// isSaveFailure tells such a text from a refusal by the rules of a change.
QString saveFailureText(const QString& path, const QString& cause);
bool isSaveFailure(const QString& text);

// The errno of a write that found no room on its disk: full, or the owner's quota spent.
bool isNoRoomError(int error);
