#pragma once
#include <QString>

class QIODevice;

// Reads an LMSD delta stream ("LMSD", version 1, target size, then copy and literal
// operations against a base file) and rebuilds the target from the base plus the delta.
//
// The new content goes to a hidden partial file of this call's own beside the target (its name
// ends in ".lumo-partial", noted as a temporary for the sweep after a crash), which replaces the target in one move only when the whole
// stream was applied; two calls on the same target never share a partial file and the
// last one to finish wins. Base and target may be the same file.
//
// Returns true when the target now holds the rebuilt content. Otherwise `errorCode` names
// the first problem met ("no_delta", "bad_delta_magic", "bad_delta_header",
// "unsupported_delta", "open_failed", "truncated_delta", "copy_out_of_range",
// "delta_overflow", "copy_failed", "literal_failed", "bad_delta_op",
// "replace_failed", "version_mismatch"), the target is unchanged and no partial file of this call remains.
// The caller owns the delta device, which is read strictly forward. After a success the
// base is closed on the global thread pool a moment later: when the move took the base's last
// name, that close frees its blocks, which takes long for a large file.
// With a `baseVersion` (file_version.h), the base as opened must be of that version, and the
// base path must still hold it when the target is replaced (checked and replaced within the
// target's FileWriteTurn), else the target is unchanged and the code is "version_mismatch".
// After a success `writtenSize` holds the size of the file this call put in place, whatever
// another writer has put there since.
bool applyLmsdDelta(const QString& targetPath, QIODevice* delta, const QString& basePath,
                    QString* errorCode = nullptr, const QString& baseVersion = QString(),
                    qint64* writtenSize = nullptr);

// The suffix every partial file ends with.
QString lmsdPartialSuffix();
