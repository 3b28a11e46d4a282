#pragma once
// Unpacks a gzip body the way a strict client does: exactly one whole member, nothing after it.
#include <QByteArray>

#include <zlib.h>

// The unpacked bytes, or `whenNotWhole` for anything but one whole member.
inline QByteArray gunzipWhole(const QByteArray& bytes, const QByteArray& whenNotWhole = QByteArray())
{
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return whenNotWhole;
    QByteArray out;
    QByteArray buffer(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = uInt(buffer.size());
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer.constData(), buffer.size() - int(stream.avail_out));
    }
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole ? out : whenNotWhole;
}
