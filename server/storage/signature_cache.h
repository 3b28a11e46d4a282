#pragma once
#include "server/storage/block_signature.h"

#include <QByteArray>
#include <QString>

// The on-disk cache of computed block lists: one file per absolute path and block size in the
// "sig" folder of the sync meta folder, valid only for the size and modification time the
// file had when its blocks were computed. An entry holds the blocks in a compact binary form
// of its own, with a checksum over all of it, and the gzip form of the answer a hit gives, so
// that a hit is read, checked and sent without building any JSON. A missing, damaged or
// outdated entry, or one in any other form (the JSON entries of earlier versions), is a miss.

QString signatureCacheDir();
QString pathHash(const QString& absPath);
QString signatureCachePath(const QString& absPath, int blockSize);

struct SignatureCacheEntry {
    BlockList blocks;
    QByteArray answerGzip; // the answer of a hit ("cached" true), gzipped; may be empty
};

// True on a hit, with the entry filled in.
bool readSignatureCacheEntry(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize,
                             SignatureCacheEntry* entry);
// Stores the entry; every writer has a file of its own that replaces the entry in one move,
// so concurrent writers never mix their bytes. Nothing is flushed: a damaged entry is a miss.
// Blocks whose hash is not 64 lower-case hex digits are not stored.
void writeSignatureCacheEntry(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize,
                              const SignatureCacheEntry& entry);

BlockList loadSignatureCache(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize, bool* hit = nullptr);
// Stores the blocks with the gzip form of the answer they give.
void saveSignatureCache(const QString& absPath, qint64 size, qint64 mtimeMs, int blockSize, const BlockList& blocks);

// Drops every entry of the path, whatever its block size; called after the file was written.
void invalidateSignatureCache(const QString& absPath);
