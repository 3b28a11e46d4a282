#pragma once
#include "server/photos/photo_records.h"

#include <QByteArray>
#include <QString>

// The binary caches of the photo library under the photo-index folder: one list file
// ("LLST") and one capture-time file ("LCAP") per scope, named by the SHA-1 of the scope key.
// Qt data streams at version 5.12; writes go through a save file, so a failed write keeps the
// previous file. No locking here.

struct ScopeListSnapshot {
    QString user;
    QString device;
    qint64 version = 0;
    bool stale = false;
    DirStamps dirStamps;
    PhotoItems items;
};

// {photo-index}/{subdir}/{sha1 of key}.bin; creates nothing.
QString photoCacheFilePath(const QString& subdir, const QString& key);

bool writeScopeList(const QString& key, const ScopeListSnapshot& snapshot);
// True when the file was read without error and its list version is above 0.
bool readScopeList(const QString& key, ScopeListSnapshot* snapshot);

// An empty map deletes the file.
bool writeCaptureMap(const QString& key, const CaptureMap& map);
// Empty when the file is missing, foreign or of another scope; a cut file gives what came before the cut.
CaptureMap readCaptureMap(const QString& key);

// Lower-case hex SHA-256 over the sorted paths and their size, mtime, taken time and duration.
QByteArray scopeListSignature(const PhotoItems& items);

// Serialisation used by the writers, exposed for tests that need hand-made files.
QByteArray serializeScopeList(const ScopeListSnapshot& snapshot);
QByteArray serializeCaptureMap(const QString& key, const CaptureMap& map);
