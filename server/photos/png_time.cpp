/*
 * Finds the capture time of a PNG by walking its chunks up to the image data. The file and the
 * in-memory entry points share one walk, which collects the first eXIf chunk and the first XMP
 * text that mentions a date. EXIF is tried first and XMP after it; 0 means that no time was found.
 */
#include "server/photos/capture_time.h"

#include "server/photos/byte_order.h"

#include <QBuffer>
#include <QFile>

// PNG capture times: an eXIf chunk, or the date in an XMP text chunk.

namespace {
// Compared with the bytes walked, not with a number of chunks: once the walk is past this, no
// further chunk is begun.
constexpr qint64 kPngChunkCountLimit = 2097151;
constexpr quint32 kPngSmallChunkBytes = 1048576;

// PNG chunk walk over a device positioned at its start.
qint64 pngTakenMsFromDevice(QIODevice& device)
{
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    if (device.read(8) != QByteArray(kSignature, 8))
        return 0;
    qint64 walked = 8;
    QByteArray exif;
    bool haveExif = false;
    QString xmp;
    while (!device.atEnd() && walked <= kPngChunkCountLimit) {
        const QByteArray header = device.read(8);
        if (header.size() < 8)
            break;
        const quint32 length = readUInt32(reinterpret_cast<const uchar*>(header.constData()), true);
        const QByteArray type = header.mid(4, 4);
        if (type == "IDAT" || type == "IEND")
            break;
        // Each chunk has 12 bytes around its data: length, type and checksum, 4 each.
        walked += 12 + qint64(length);
        if (length > kPngSmallChunkBytes) {
            // Large chunks are skipped unread, data and checksum together, which also keeps length
            // small enough for the int cast below.
            const qint64 next = device.pos() + qint64(length) + 4;
            if (next > device.size() || !device.seek(next))
                break;
            continue;
        }
        const QByteArray data = device.read(length);
        if (data.size() < int(length) || device.read(4).size() < 4)
            break;
        if (type == "eXIf" && !haveExif) {
            exif = data;
            haveExif = true;
        } else if (type == "iTXt" && xmp.isEmpty()) {
            const int keywordEnd = data.indexOf('\0');
            // After the keyword's zero come a compression flag and a method byte. Compressed text
            // is passed over.
            if (keywordEnd < 0 || keywordEnd + 4 > data.size() || data.at(keywordEnd + 1) != 0)
                continue;
            // Starts behind those two bytes, at the language tag; the translated keyword follows,
            // then the text itself.
            const int languageEnd = data.indexOf('\0', keywordEnd + 3);
            if (languageEnd < 0)
                continue;
            const int translatedEnd = data.indexOf('\0', languageEnd + 1);
            if (translatedEnd < 0)
                continue;
            const QString text = QString::fromUtf8(data.mid(translatedEnd + 1));
            if (text.contains(QLatin1String("DateCreated")) || text.contains(QLatin1String("ModifyDate"))
                || text.contains(QLatin1String("CreateDate")))
                xmp = text;
        }
    }
    const qint64 fromExif = exifTakenMs(exif);
    if (fromExif > 0)
        return fromExif;
    // The keys are tried in this order, and one without a usable date gives way to the next.
    for (const char* key : {"photoshop:DateCreated>", "xmp:CreateDate>", "xmp:ModifyDate>"}) {
        const int at = xmp.indexOf(QLatin1String(key));
        if (at < 0)
            continue;
        const int from = at + int(strlen(key));
        const int end = xmp.indexOf(QLatin1Char('<'), from);
        const QString value = end < 0 ? xmp.mid(from) : xmp.mid(from, end - from);
        if (value.isEmpty())
            continue;
        const qint64 ms = xmpDateToMs(value);
        if (ms > 0)
            return ms;
    }
    return 0;
}
} // namespace

qint64 pngTakenMs(const QString& absolutePath)
{
    QFile file(absolutePath);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return pngTakenMsFromDevice(file);
}

qint64 pngTakenMsFromBytes(const QByteArray& bytes)
{
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    return pngTakenMsFromDevice(buffer);
}
