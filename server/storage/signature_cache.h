#pragma once
#include "server/storage/block_signature.h"

#include <QString>

// The on-disk cache of computed block lists: one JSON file per absolute path and block size
// in the "sig" folder of the sync meta folder, valid only for the size and modification time
// the file had when its blocks were computed.

QString signatureCacheDir();
QString pathHash(const QString& absPath);
QString signatureCachePath(const QString& absPath, int blockSize);

BlockList loadSignatureCache(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize, bool* hit = nullptr);
void saveSignatureCache(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize, const BlockList& blocks);

// The same in the JSON form answers carry (`blocksToJson`), which spares a large list the trip
// through BlockList and back: a loaded array is exactly what that trip would give.
QJsonArray loadSignatureCacheJson(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize,
                                  bool* hit = nullptr);
void saveSignatureCacheJson(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize,
                            const QJsonArray& blocks);

// Drops every entry of the path, whatever its block size; called after the file was written.
void invalidateSignatureCache(const QString& absPath);
