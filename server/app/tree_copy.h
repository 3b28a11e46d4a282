#pragma once
#include <QString>
#include <QStringList>

#include <functional>

// Copying a whole storage tree to a new place, as a storage-root move does.

// True when `b` is `a` or lies below it. Both are cleaned first; file paths are case-exact, so
// "/srv/Nas" is neither "/srv/nas" nor inside it, and "/srv/nas2" is not inside "/srv/nas".
// False when either is empty.
bool isSameOrInside(const QString& a, const QString& b);

// What a copy may be told beyond its two folders.
struct TreeCopyOptions {
    // Entries, by absolute path, that stay behind (the temporaries of transfers in flight).
    std::function<bool(const QString& path)> leaveOut;
    // Asked before each entry; true ends the copy as failed.
    std::function<bool()> cancelled;
    // Receives each file, link and folder the copy created or replaced, parents first.
    QStringList* made = nullptr;
};

// Copies every entry below `source` into `target` (made when missing), hidden ones included.
// Symbolic links are recreated as links with the same target and never followed; sockets,
// pipes and devices are left out. Files keep their mode and modification time. An existing
// file or link at a destination is replaced. Counts the files and links copied in `files`.
// The first failure ends the copy with a user-facing text in `error`; what was copied stays.
// A missing source copies nothing and succeeds.
bool copyTree(const QString& source, const QString& target, qint64* files, QString* error,
              const TreeCopyOptions& options = TreeCopyOptions());

// Takes back what a copy made: children first, folders only once empty.
void removeMade(const QStringList& made);
