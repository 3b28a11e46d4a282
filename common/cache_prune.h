#pragma once
#include <QString>
#include <QtGlobal>

// Keeps a cache folder within `limitBytes`: when the plain, non-hidden files directly in
// it (subfolders are neither counted nor touched) add up to more, the oldest by
// modification time are deleted until the rest fits. An empty folder text, a limit not
// above 0 or a missing folder does nothing; a failed deletion still counts as freed.
void pruneDirToSize(const QString& folder, qint64 limitBytes);
