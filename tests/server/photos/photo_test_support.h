#pragma once
// Photo and video files made in the test: Exif/TIFF blocks written byte by byte, JPEG and PNG
// images from Qt with those blocks spliced in, MP4 box trees, and the real tools (exiftool,
// ffmpeg, heif-enc) for files as cameras write them. Local time is pinned to UTC+8.
#include <QBuffer>
#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include "support/file_bytes.h"

namespace phototest {

// Every test program of this folder runs in a zone 8 hours ahead of UTC, without daylight saving.
inline const bool kZonePinned = [] {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    return true;
}();

inline qint64 utcMs(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC).toMSecsSinceEpoch();
}
// The same wall-clock time in the pinned zone (UTC+8).
inline qint64 localMs(int y, int mo, int d, int h, int mi, int s) { return utcMs(y, mo, d, h, mi, s) - 8 * 3600000LL; }

// --- Exif / TIFF ------------------------------------------------------------------------------

struct IfdEntry {
    quint16 tag;
    quint16 type;
    quint32 count;
    QByteArray data; // for ASCII: the bytes; for other types: 4 raw bytes (value)
    bool pointerToExif = false;
};

class TiffWriter {
public:
    explicit TiffWriter(bool bigEndian = false) : big_(bigEndian) {}

    QByteArray u16(quint16 v) const
    {
        QByteArray b(2, '\0');
        if (big_) { b[0] = char(v >> 8); b[1] = char(v); } else { b[0] = char(v); b[1] = char(v >> 8); }
        return b;
    }
    QByteArray u32(quint32 v) const
    {
        QByteArray b(4, '\0');
        for (int i = 0; i < 4; ++i)
            b[big_ ? 3 - i : i] = char(v >> (8 * i));
        return b;
    }

    static IfdEntry ascii(quint16 tag, const QByteArray& text)
    {
        QByteArray data = text;
        data.append('\0');
        return IfdEntry{tag, 2, quint32(data.size()), data};
    }

    // A TIFF block: IFD0 with `first` (plus an Exif pointer when `exif` is not empty) and the Exif IFD.
    QByteArray block(const std::vector<IfdEntry>& first, const std::vector<IfdEntry>& exif = {}) const
    {
        std::vector<IfdEntry> ifd0 = first;
        if (!exif.empty())
            ifd0.push_back(IfdEntry{0x8769, 4, 1, QByteArray(), true});
        const quint32 ifd0Offset = 8;
        const quint32 ifd0Size = 2 + 12 * quint32(ifd0.size()) + 4;
        const quint32 exifOffset = ifd0Offset + ifd0Size;
        const quint32 exifSize = exif.empty() ? 0 : 2 + 12 * quint32(exif.size()) + 4;
        quint32 dataOffset = exifOffset + exifSize;
        QByteArray head = (big_ ? QByteArray("MM") : QByteArray("II")) + u16(42) + u32(ifd0Offset);
        QByteArray data;
        auto writeIfd = [&](const std::vector<IfdEntry>& entries) {
            QByteArray out = u16(quint16(entries.size()));
            for (const IfdEntry& e : entries) {
                out += u16(e.tag) + u16(e.type) + u32(e.count);
                if (e.pointerToExif) {
                    out += u32(exifOffset);
                } else if (e.type == 2 && e.data.size() > 4) {
                    out += u32(dataOffset + quint32(data.size()));
                    data += e.data;
                } else {
                    out += e.data.leftJustified(4, '\0', true);
                }
            }
            return out + u32(0);
        };
        const QByteArray ifd0Bytes = writeIfd(ifd0);
        const QByteArray exifBytes = exif.empty() ? QByteArray() : writeIfd(exif);
        return head + ifd0Bytes + exifBytes + data;
    }

private:
    bool big_;
};

// The usual camera layout: DateTimeOriginal (and its offset) in the Exif IFD.
inline QByteArray exifBlockWithOriginal(const QByteArray& date, const QByteArray& offset = QByteArray(),
                                        bool bigEndian = false)
{
    std::vector<IfdEntry> exif{TiffWriter::ascii(0x9003, date)};
    if (!offset.isEmpty())
        exif.push_back(TiffWriter::ascii(0x9011, offset));
    return TiffWriter(bigEndian).block({}, exif);
}

// --- JPEG -------------------------------------------------------------------------------------

inline QByteArray plainJpeg(int width = 64, int height = 48)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(qRgb(40, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

inline QByteArray segment(uchar marker, const QByteArray& payload)
{
    const int length = payload.size() + 2;
    return QByteArray("\xFF", 1) + char(marker) + char(length >> 8) + char(length) + payload;
}

// A JPEG with `segments` right after the start-of-image marker.
inline QByteArray jpegWithSegments(const QByteArray& segments, const QByteArray& jpeg = plainJpeg())
{
    return jpeg.left(2) + segments + jpeg.mid(2);
}

inline QByteArray jpegWithExif(const QByteArray& tiff, const QByteArray& before = QByteArray())
{
    return jpegWithSegments(before + segment(0xE1, QByteArray("Exif\0\0", 6) + tiff));
}

// --- PNG --------------------------------------------------------------------------------------

inline quint32 crc32Of(const QByteArray& bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= uchar(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline QByteArray be32(quint32 v)
{
    return QByteArray(1, char(v >> 24)) + char(v >> 16) + char(v >> 8) + char(v);
}

inline QByteArray pngChunk(const QByteArray& type, const QByteArray& data)
{
    return be32(quint32(data.size())) + type + data + be32(crc32Of(type + data));
}

inline QByteArray plainPng()
{
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(qRgb(200, 100, 50));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A PNG with `chunks` right after its IHDR chunk (8 signature + 25 IHDR bytes).
inline QByteArray pngWithChunks(const QByteArray& chunks)
{
    const QByteArray png = plainPng();
    return png.left(33) + chunks + png.mid(33);
}

inline QByteArray itxtChunk(const QByteArray& text, bool compressed = false)
{
    return pngChunk("iTXt", QByteArray("XML:com.adobe.xmp\0", 18) + char(compressed ? 1 : 0) + '\0' + QByteArray("\0\0", 2) + text);
}

inline QByteArray xmpPacket(const QByteArray& property, const QByteArray& value)
{
    return "<x:xmpmeta><rdf:RDF><rdf:Description><" + property + ">" + value + "</" + property
           + "></rdf:Description></rdf:RDF></x:xmpmeta>";
}

// --- MP4 --------------------------------------------------------------------------------------

inline QByteArray box(const QByteArray& type, const QByteArray& payload)
{
    return be32(quint32(payload.size() + 8)) + type + payload;
}

// A version-0 movie header payload.
inline QByteArray mvhdV0(quint32 created, quint32 scale, quint32 duration)
{
    return QByteArray(4, '\0') + be32(created) + be32(created) + be32(scale) + be32(duration) + QByteArray(80, '\0');
}

inline quint32 macSeconds(qint64 utcMsSinceEpoch) { return quint32(utcMsSinceEpoch / 1000 + 2082844800LL); }

// --- Real tools -------------------------------------------------------------------------------

inline bool haveTool(const QString& name) { return !QStandardPaths::findExecutable(name).isEmpty(); }

inline bool runTool(const QString& program, const QStringList& arguments, QByteArray* output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// exiftool writes the tags ("-DateTimeOriginal=2023:04:15 12:34:56") into the file in place.
inline bool exiftoolWrite(const QString& file, const QStringList& assignments)
{
    return runTool(QStringLiteral("exiftool"), QStringList{QStringLiteral("-q"), QStringLiteral("-overwrite_original")}
                                                   + assignments + QStringList{file});
}

// A short test video with the given container creation time (ISO text, UTC).
inline bool ffmpegVideo(const QString& file, const QString& creationTime, double seconds = 1.0)
{
    QStringList args{QStringLiteral("-y"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                     QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("color=c=blue:s=64x48:d=%1").arg(seconds), QStringLiteral("-c:v"),
                     QStringLiteral("mpeg4")};
    if (!creationTime.isEmpty())
        args << QStringLiteral("-metadata") << QStringLiteral("creation_time=%1").arg(creationTime);
    args << file;
    return runTool(QStringLiteral("ffmpeg"), args);
}

} // namespace phototest
