#pragma once
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "server/storage/storage_write_gate.h"

#include <functional>

// One storage-root change as its steps share it: what the Qt thread decided before the copy,
// the copy itself (which may run on another thread while requests are served), and what the
// Qt thread needs afterwards to switch to the new root or to take the change back.
struct StorageRootMove {
    QString oldRoot;
    QString newRoot;
    QJsonObject report; // oldRoot and newRoot; the status and what goes with it once decided
    // Settled without a copy ("unchanged", "rejected", "needs_confirm", a folder that cannot
    // be made, another change under way): `ok` and `error` hold the outcome.
    bool decided = false;
    bool ok = false;
    QString error;
    bool hasData = false;
    QString madeFolder; // the outermost folder the change created for the new root, if any
    bool webDavWasRunning = false;
    bool smbWasRunning = false;
    // Closed by copy() before anything is copied; the Qt thread opens it again at the end.
    StorageWriteGate* writes = nullptr;

    // Filled by copy().
    bool copied = false;
    qint64 filesCopied = 0;
    QString copyError;
    QStringList made; // what the copy created, parents first
    // What the new root held before, moved into one hidden folder of it so that the new root
    // holds exactly the tree in use, never a merge with an older copy.
    QString setAside;
    QStringList setAsideNames;

    // Undecided with data in the old root: the tree must be copied before the move can finish.
    bool needsCopy() const { return !decided && hasData; }

    // Copies the old tree into the new root, leaving out the noted temporaries of transfers in
    // flight; `cancelled` ends it early. Runs on any thread; nothing else touches the record
    // meanwhile.
    void copy(const std::function<bool()>& cancelled = {});
    // A failed move: what the copy made goes, and what the new root held comes back.
    void takeBackCopy();
};

// Entries of a storage root's top that are not part of its tree: the file system's own
// lost+found and what earlier moves set aside there. A move neither copies nor sets them aside.
bool liesBesideStorageTree(const QString& name);

// A move ends (switched or taken back) by dropping the record the copy left in the data
// directory; a start that still finds it undoes the move a kill cut short, with an INFO line.
void forgetStorageRootMove();
void undoStorageRootMoveCutShort();
