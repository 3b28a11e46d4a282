/*
 * Builds unsigned integers byte by byte, so neither the host's byte order nor the pointer's
 * alignment matters; nothing here knows the buffer's length, so callers must make sure enough
 * bytes remain.
 */
#pragma once
#include <QtGlobal>

// Unsigned integers read from raw file bytes in either byte order.

inline quint16 readUInt16(const uchar* p, bool bigEndian)
{
    return bigEndian ? quint16((p[0] << 8) | p[1]) : quint16((p[1] << 8) | p[0]);
}

inline quint32 readUInt32(const uchar* p, bool bigEndian)
{
    if (bigEndian)
        return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
    return (quint32(p[3]) << 24) | (quint32(p[2]) << 16) | (quint32(p[1]) << 8) | quint32(p[0]);
}

inline quint64 readUInt64BigEndian(const uchar* p)
{
    return (quint64(readUInt32(p, true)) << 32) | readUInt32(p + 4, true);
}
