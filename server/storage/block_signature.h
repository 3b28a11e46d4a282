#pragma once
#include <QByteArray>
#include <QJsonArray>
#include <QString>
#include <QVector>

// One fixed-size block of a file as the sync clients see it: where it lies and its two checksums.
struct BlockSignature {
    qint32 index = 0;
    qint64 offset = 0;
    qint64 size = 0;
    quint32 weak = 0;
    QString sha256; // 64 lower-case hex digits
};

using BlockList = QVector<BlockSignature>;

// Two 16-bit sums modulo 65521, both starting at 0 (Adler-32 starts the first at 1).
quint32 weakChecksum(const char* data, qint64 size);
quint32 weakChecksum(const QByteArray& bytes);

// SHA-256 as 64 lower-case hex digits (OpenSSL's implementation).
QString sha256Hex(const char* data, qint64 size);
QString sha256Hex(const QByteArray& bytes);

QJsonArray blocksToJson(const BlockList& blocks);
BlockList blocksFromJson(const QJsonArray& array);

// Reads the file block by block; "open_failed" when it cannot be read.
BlockList computeBlockSignatures(int blockSize, const QString& absPath, QString* error = nullptr);
// The same through a descriptor the caller opened (and keeps).
BlockList computeBlockSignatures(int blockSize, int fd, QString* error = nullptr);

// A JSON number as a 64-bit integer, truncated toward zero and kept inside the 64-bit range.
qint64 jsonToInt64(const QJsonValue& value, qint64 fallback = 0);
