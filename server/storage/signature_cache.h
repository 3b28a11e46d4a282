#pragma once
#include "server/storage/block_signature.h"

#include <QString>

// The on-disk cache of computed block lists: one compact JSON file per absolute path and block
// size in the "sig" folder of the sync meta folder ("v", "absPath", "size", "mtimeMs",
// "blockSize", "blocks", "version"), valid only for the version of the file (file_version.h:
// inode, size, modification and change times to the nanosecond) whose blocks it holds: a
// same-size replacement within the same second is another version. A missing, damaged or
// outdated entry is a miss, and so is an entry of the first format, which named no version.

QString signatureCacheDir();
QString pathHash(const QString& absPath);
QString signatureCachePath(const QString& absPath, int blockSize);

BlockList loadSignatureCache(const QString& absPath, qint64 size, qint64 mtimeMs, const QString& version, int blockSize,
                             bool* hit = nullptr);
// The same in two steps: the entry file's bytes (empty when there is none), then its blocks
// for this file; false on a miss.
QByteArray readSignatureCacheFile(const QString& absPath, int blockSize);
bool signatureCacheBlocks(const QByteArray& entry, const QString& absPath, qint64 size, qint64 mtimeMs,
                          const QString& version, int blockSize, BlockList* blocks);
// Every writer has a file of its own that replaces the entry in one move, so concurrent
// writers never mix their bytes. Nothing is flushed: a damaged entry is only a miss.
// Returns the bytes stored, empty when nothing was.
// `version` is that of the file the blocks were read from, the same before and after reading.
QByteArray saveSignatureCache(const QString& absPath, qint64 size, qint64 mtimeMs, const QString& version, int blockSize,
                              const BlockList& blocks);

// Drops every entry of the path, whatever its block size; called after the file was written.
void invalidateSignatureCache(const QString& absPath);
