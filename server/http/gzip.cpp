/*
 * Turns qCompress output into a gzip member by swapping its zlib wrapping for a gzip header and
 * trailer, and uses that to replace a response's in-memory JSON body when the client accepts gzip
 * and the result is smaller.
 */
#include "server/http/gzip.h"

#include "server/http/http_response.h"

#include <zlib.h>

namespace {
constexpr int kCompressionLevel = 6;
constexpr int kMinGzipBody = 512;
constexpr int kQtLengthPrefix = 4; // qCompress puts the uncompressed length in front
constexpr int kZlibHeader = 2;
constexpr int kZlibTrailer = 4;     // Adler-32
constexpr char kPresetDictionaryFlag = 0x20;
const char kGzipHeader[10] = {'\x1f', '\x8b', '\x08', 0, 0, 0, 0, 0, 0, '\xff'};

void appendLittleEndian(QByteArray& out, quint32 value)
{
    // Lowest byte first: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        out += char((value >> (8 * i)) & 0xff);
}
} // namespace

quint32 gzipCrc32(const QByteArray& data)
{
    return quint32(::crc32(0L, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
}

QByteArray gzipEncode(const QByteArray& data)
{
    if (data.isEmpty())
        return QByteArray();
    const QByteArray compressed = qCompress(data, kCompressionLevel);
    const int zlibSize = compressed.size() - kQtLengthPrefix;
    if (zlibSize <= kZlibHeader + kZlibTrailer)
        return QByteArray();
    // With a preset dictionary, four more bytes would follow the two-byte zlib header, and the
    // fixed cut below would leave them in front of the deflate data.
    const char flags = compressed.at(kQtLengthPrefix + 1);
    if (flags & kPresetDictionaryFlag)
        return QByteArray();

    QByteArray out;
    out.reserve(int(sizeof kGzipHeader) + zlibSize + 8);
    out.append(kGzipHeader, int(sizeof kGzipHeader));
    // Only the raw deflate data is kept: 100 bytes from qCompress hold 96 of zlib and 90 of
    // deflate, giving 108 with header and trailer.
    out.append(compressed.constData() + kQtLengthPrefix + kZlibHeader, zlibSize - kZlibHeader - kZlibTrailer);
    appendLittleEndian(out, gzipCrc32(data));
    appendLittleEndian(out, quint32(quint64(data.size()) & 0xFFFFFFFFu));
    return out;
}

void HttpResponse::applyGzip(const QString& acceptEncoding)
{
    // Taken and cleared before the checks, so an early return leaves no packed copy behind.
    const QByteArray ready = gzipBody;
    gzipBody.clear();
    if (body.size() < kMinGzipBody || !filePath.isEmpty())
        return;
    if (status < 200 || status > 299 || status == 206)
        return;
    if (!acceptEncoding.contains(QLatin1String("gzip"), Qt::CaseInsensitive))
        return;
    // A length or range already set describes the unpacked bytes and would be wrong after packing.
    if (headers.contains(QStringLiteral("Content-Encoding")) || headers.contains(QStringLiteral("Content-Range"))
        || headers.contains(QStringLiteral("Content-Length")))
        return;
    if (!contentType.contains(QLatin1String("application/json"), Qt::CaseInsensitive))
        return;
    const QByteArray packed = ready.isEmpty() ? gzipEncode(body) : ready;
    if (packed.isEmpty() || packed.size() >= body.size())
        return;
    body = packed;
    keepAliveWire.clear();
    headers.insert(QStringLiteral("Content-Encoding"), QStringLiteral("gzip"));
    headers.insert(QStringLiteral("Vary"), QStringLiteral("Accept-Encoding"));
}
