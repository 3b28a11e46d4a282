#pragma once
#include <QByteArray>

// A single-member gzip file (RFC 1952) of `data`, deflated at level 6, without name or time.
// Empty input, or a compressor failure, gives empty bytes.
QByteArray gzipEncode(const QByteArray& data);

// CRC-32 as gzip uses it (reflected polynomial EDB88320).
quint32 gzipCrc32(const QByteArray& data);
