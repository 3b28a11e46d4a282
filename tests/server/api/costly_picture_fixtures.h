#pragma once
// Small picture files whose decode costs far more than their header says, made byte by byte:
// an animated WebP's canvas, a GIF's logical screen, a HEIC grid of one repeated tile, a DNG
// preview's size, a progressive JPEG's repeated scan, and compressed data after a PNG's rows.
#include "server/media/still_fixtures.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QtEndian>

#include <zlib.h>

namespace costly {

inline QByteArray box(const char* type, const QByteArray& payload)
{
    QByteArray out(8, '\0');
    qToBigEndian<quint32>(quint32(payload.size() + 8), out.data());
    memcpy(out.data() + 4, type, 4);
    return out + payload;
}

inline QByteArray fullBox(const char* type, quint8 version, quint32 flags, const QByteArray& payload)
{
    QByteArray head(4, '\0');
    qToBigEndian<quint32>((quint32(version) << 24) | (flags & 0xFFFFFF), head.data());
    return box(type, head + payload);
}

inline QByteArray bigEndian16(quint32 value)
{
    QByteArray out(2, '\0');
    qToBigEndian<quint16>(quint16(value), out.data());
    return out;
}

inline QByteArray bigEndian32(quint32 value)
{
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(value, out.data());
    return out;
}

// An animated WebP of two 16 x 16 frames whose canvas ffmpeg writes, then states `side` square.
inline QByteArray animatedWebpWithCanvas(const QString& scratch, int side)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
                  QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc2=s=16x16:r=2"),
                  QStringLiteral("-frames:v"), QStringLiteral("2"), QStringLiteral("-c:v"), QStringLiteral("libwebp_anim"),
                  QStringLiteral("-loop"), QStringLiteral("0"), scratch});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
        return QByteArray();
    QFile file(scratch);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray bytes = file.readAll();
    if (bytes.size() < 30 || bytes.mid(12, 4) != "VP8X")
        return QByteArray();
    bytes[20] = char(uchar(bytes[20]) | 0x10); // alpha
    for (int at : {24, 27}) {
        const quint32 stated = quint32(side - 1);
        bytes[at] = char(stated & 0xFF);
        bytes[at + 1] = char((stated >> 8) & 0xFF);
        bytes[at + 2] = char((stated >> 16) & 0xFF);
    }
    return bytes;
}

// A GIF89a of one 1 x 1 frame on a logical screen of `side` square.
inline QByteArray gifWithScreen(int side)
{
    QByteArray gif("GIF89a");
    gif.append(char(side & 0xFF)).append(char(side >> 8)).append(char(side & 0xFF)).append(char(side >> 8));
    gif.append("\x80\x00\x00", 3);                  // a global table of two colours
    gif.append("\x00\x00\x00\xFF\xFF\xFF", 6);
    gif.append("\x2C\0\0\0\0\x01\0\x01\0\x00", 10); // the frame at 0,0, 1 x 1
    gif.append("\x02\x02\x44\x01\x00", 5);          // clear, index 0, end; in 3-bit codes
    gif.append('\x3B');
    return gif;
}

// A HEIC whose primary picture is a grid of `rows` x `columns` references to one coded tile
// (`tile`, a HEIC of a single picture as libheif writes it), with the grid's output canvas and
// its `ispe` stated apart.
inline QByteArray heicGridOfOneTile(const QByteArray& tile, int tileSide, int rows, int columns, int outputSide,
                                    int ispeSide)
{
    const int config = tile.indexOf("hvcC");
    const int coded = tile.indexOf("mdat");
    if (config < 4 || coded < 4)
        return QByteArray();
    const QByteArray hvcC = tile.mid(config - 4, int(qFromBigEndian<quint32>(tile.constData() + config - 4)));
    const QByteArray data = tile.mid(coded + 4, int(qFromBigEndian<quint32>(tile.constData() + coded - 4)) - 8);

    const QByteArray ftyp = box("ftyp", QByteArray("heic") + bigEndian32(0) + "mif1heic");
    const QByteArray hdlr = fullBox("hdlr", 0, 0, bigEndian32(0) + "pict" + QByteArray(12, '\0') + QByteArray(1, '\0'));
    const QByteArray pitm = fullBox("pitm", 0, 0, bigEndian16(1));
    const QByteArray iinf = fullBox("iinf", 0, 0,
                                    bigEndian16(2) + fullBox("infe", 2, 0, bigEndian16(1) + bigEndian16(0) + "grid" + '\0')
                                        + fullBox("infe", 2, 1, bigEndian16(2) + bigEndian16(0) + "hvc1" + '\0'));
    QByteArray references = bigEndian16(1) + bigEndian16(quint32(rows * columns));
    for (int i = 0; i < rows * columns; ++i)
        references += bigEndian16(2);
    const QByteArray iref = fullBox("iref", 0, 0, box("dimg", references));
    const auto ispe = [](int side) { return fullBox("ispe", 0, 0, bigEndian32(quint32(side)) + bigEndian32(quint32(side))); };
    const QByteArray ipco = box("ipco", hvcC + ispe(tileSide) + ispe(ispeSide));
    // Item 1 (the grid) has property 3; item 2 (the tile) properties 1 (essential) and 2.
    const QByteArray ipma = fullBox("ipma", 0, 0, bigEndian32(2) + bigEndian16(1) + QByteArray(1, 1) + QByteArray(1, 3)
                                                      + bigEndian16(2) + QByteArray(1, 2) + QByteArray(1, char(0x81))
                                                      + QByteArray(1, 2));
    const QByteArray iprp = box("iprp", ipco + ipma);
    QByteArray grid = QByteArray(1, 0) + QByteArray(1, 0) + QByteArray(1, char(rows - 1)) + QByteArray(1, char(columns - 1));
    grid += bigEndian16(quint32(outputSide)) + bigEndian16(quint32(outputSide));
    const QByteArray idat = box("idat", grid);
    const auto ilocFor = [&](quint32 dataOffset) {
        // Version 1: 4-byte offsets and lengths, no base offset; the grid in idat, the tile in mdat.
        return fullBox("iloc", 1, 0, QByteArray("\x44\x00", 2) + bigEndian16(2) + bigEndian16(1) + bigEndian16(1)
                                         + bigEndian16(0) + bigEndian16(1) + bigEndian32(0)
                                         + bigEndian32(quint32(grid.size())) + bigEndian16(2) + bigEndian16(0)
                                         + bigEndian16(0) + bigEndian16(1) + bigEndian32(dataOffset)
                                         + bigEndian32(quint32(data.size())));
    };
    const auto metaFor = [&](quint32 dataOffset) {
        return fullBox("meta", 0, 0, hdlr + pitm + ilocFor(dataOffset) + iinf + iref + iprp + idat);
    };
    const quint32 dataOffset = quint32(ftyp.size() + metaFor(0).size() + 8);
    return ftyp + metaFor(dataOffset) + box("mdat", data);
}

// A DNG of a 64 x 48 raw whose JPEG preview (64 x 64 of red) states `previewSide` square.
inline QByteArray dngWithLargePreview(int previewSide)
{
    QImage preview(64, 64, QImage::Format_RGB32);
    preview.fill(Qt::red);
    return stilltest::makeDng(64, 48, preview, 0, QSize(previewSide, previewSide));
}

// The segments of a JPEG: each marker with its data, a scan with its entropy-coded data.
inline QList<QByteArray> jpegSegments(const QByteArray& jpeg)
{
    QList<QByteArray> segments{jpeg.left(2)};
    int at = 2;
    while (at + 4 <= jpeg.size()) {
        const uchar marker = uchar(jpeg[at + 1]);
        if (marker == 0xD9) {
            segments.append(jpeg.mid(at, 2));
            break;
        }
        int end = at + 2 + int(qFromBigEndian<quint16>(jpeg.constData() + at + 2));
        if (marker == 0xDA) {
            while (end + 1 < jpeg.size()
                   && !(uchar(jpeg[end]) == 0xFF && uchar(jpeg[end + 1]) != 0 && (uchar(jpeg[end + 1]) & 0xF8) != 0xD0))
                ++end;
        }
        segments.append(jpeg.mid(at, end - at));
        at = end;
    }
    return segments;
}

// A progressive grey JPEG of `side` square (one grey: every scan is short) whose first AC scan is given `repeats` more times.
inline QByteArray jpegWithRepeatedScan(int side, int repeats)
{
    QImage picture(side, side, QImage::Format_Grayscale8);
    picture.fill(Qt::gray);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    if (!writer.write(picture))
        return QByteArray();
    const QList<QByteArray> segments = jpegSegments(jpeg);
    QByteArray out;
    QByteArray acScan;
    for (const QByteArray& segment : segments) {
        if (segment.startsWith("\xFF\xD9"))
            break;
        out += segment;
        // Start of spectral selection above zero: an AC scan.
        if (acScan.isEmpty() && segment.startsWith("\xFF\xDA") && segment.size() > 8 && uchar(segment[7]) > 0)
            acScan = segment;
    }
    if (acScan.isEmpty())
        return QByteArray();
    for (int i = 0; i < repeats; ++i)
        out += acScan;
    return out + QByteArray("\xFF\xD9", 2);
}

// A progressive CMYK JPEG as vips writes one, 16 x 16, its frame then stated `side` square: the
// header a decoder sizes its work by, with the scans of the small picture after it.
inline QByteArray cmykJpegStated(const QString& scratchDir, int side)
{
    const QString black = scratchDir + QStringLiteral("/black.v");
    const QString cmyk = scratchDir + QStringLiteral("/cmyk.v");
    const QString jpeg = scratchDir + QStringLiteral("/cmyk.jpg");
    const QList<QStringList> steps{
        {QStringLiteral("black"), black, QStringLiteral("16"), QStringLiteral("16"), QStringLiteral("--bands"), QStringLiteral("4")},
        {QStringLiteral("copy"), black, cmyk, QStringLiteral("--interpretation"), QStringLiteral("cmyk")},
        {QStringLiteral("jpegsave"), cmyk, jpeg, QStringLiteral("--interlace")}};
    for (const QStringList& step : steps) {
        QProcess vips;
        vips.start(QStringLiteral("vips"), step);
        if (!vips.waitForFinished(60000) || vips.exitCode() != 0)
            return QByteArray();
    }
    QFile file(jpeg);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray bytes = file.readAll();
    int frame = 0;
    for (const QByteArray& segment : jpegSegments(bytes)) {
        if (segment.startsWith("\xFF\xC2"))
            break;
        frame += segment.size();
    }
    if (frame + 9 > bytes.size())
        return QByteArray();
    qToBigEndian<quint16>(quint16(side), bytes.data() + frame + 5); // height
    qToBigEndian<quint16>(quint16(side), bytes.data() + frame + 7); // width
    return bytes;
}

// Everything up to the end of the first scan's header, then the end of the picture.
inline QByteArray jpegHeaderOnly(const QByteArray& jpeg)
{
    QByteArray out;
    for (const QByteArray& segment : jpegSegments(jpeg)) {
        if (segment.startsWith("\xFF\xDA")) {
            return out + segment.left(2 + int(qFromBigEndian<quint16>(segment.constData() + 2))) + QByteArray("\xFF\xD9", 2);
        }
        out += segment;
    }
    return QByteArray();
}

// The picture with its last scan given again until it has `scans` scans.
inline QByteArray jpegWithScans(const QByteArray& jpeg, int scans)
{
    QByteArray out;
    QByteArray lastScan;
    int count = 0;
    for (const QByteArray& segment : jpegSegments(jpeg)) {
        if (segment.startsWith("\xFF\xD9"))
            break;
        out += segment;
        if (segment.startsWith("\xFF\xDA")) {
            lastScan = segment;
            ++count;
        }
    }
    for (; count < scans && !lastScan.isEmpty(); ++count)
        out += lastScan;
    return out + QByteArray("\xFF\xD9", 2);
}

// A 4000 x 3000 photo with `count` comment segments of 64 KiB before its frame.
inline QByteArray jpegWithComments(int count)
{
    QImage picture(4000, 3000, QImage::Format_RGB32);
    picture.fill(Qt::green);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.save(&buffer, "JPEG", 90))
        return QByteArray();
    QByteArray comment("\xFF\xFE\xFF\xFF", 4);
    comment += QByteArray(0xFFFF - 2, 'x');
    QByteArray out = jpeg.left(2);
    out.reserve(jpeg.size() + count * comment.size());
    for (int i = 0; i < count; ++i)
        out += comment;
    return out + jpeg.mid(2);
}

inline QByteArray pngChunk(const char* type, const QByteArray& data)
{
    QByteArray chunk = bigEndian32(quint32(data.size())) + QByteArray(type, 4) + data;
    const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(chunk.constData() + 4), uInt(chunk.size() - 4));
    return chunk + bigEndian32(quint32(crc));
}

// A zlib stream of `head` followed by `zeroMiB` MiB of zeros, made without compressing them
// all: a fully flushed block of one MiB of zeros is the same wherever it stands.
inline QByteArray zlibWithZeros(const QByteArray& head, int zeroMiB)
{
    z_stream stream{};
    deflateInit(&stream, 9);
    QByteArray out;
    const auto deflateSome = [&](const QByteArray& input, int flush) {
        QByteArray piece(int(deflateBound(&stream, uLong(input.size()))) + 64, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
        stream.avail_in = uInt(input.size());
        stream.next_out = reinterpret_cast<Bytef*>(piece.data());
        stream.avail_out = uInt(piece.size());
        deflate(&stream, flush);
        piece.resize(piece.size() - int(stream.avail_out));
        return piece;
    };
    const QByteArray zeros(1 << 20, '\0');
    out += deflateSome(head, Z_FULL_FLUSH);
    const QByteArray block = deflateSome(zeros, Z_FULL_FLUSH);
    for (int i = 0; i < zeroMiB; ++i)
        out += block;
    QByteArray end = deflateSome(QByteArray(), Z_FINISH);
    deflateEnd(&stream);
    uLong check = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(head.constData()), uInt(head.size()));
    const uLong zerosCheck = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zeros.constData()), uInt(zeros.size()));
    for (int i = 0; i < zeroMiB; ++i)
        check = adler32_combine(check, zerosCheck, zeros.size());
    end.replace(end.size() - 4, 4, bigEndian32(quint32(check)));
    return out + end;
}

// A 64 x 64 grey PNG whose row data goes on with `zeroMiB` MiB of zeros, or which carries
// `texts` compressed text chunks of `zeroMiB` MiB each before its rows.
inline QByteArray pngWithHiddenWork(int zeroMiB, int texts = 0)
{
    const int side = 64;
    QByteArray rows;
    for (int y = 0; y < side; ++y)
        rows += QByteArray(1, '\0') + QByteArray(side * 3, char(y * 4));
    QByteArray header = bigEndian32(side) + bigEndian32(side);
    header.append("\x08\x02\x00\x00\x00", 5); // 8-bit RGB, not interlaced
    QByteArray png = QByteArray("\x89PNG\r\n\x1A\n", 8) + pngChunk("IHDR", header);
    const QByteArray text = QByteArray("Comment", 8) + QByteArray(1, '\0') + zlibWithZeros(QByteArray(), zeroMiB);
    for (int i = 0; i < texts; ++i)
        png += pngChunk("zTXt", text);
    png += pngChunk("IDAT", texts > 0 ? zlibWithZeros(rows, 0) : zlibWithZeros(rows, zeroMiB));
    return png + pngChunk("IEND", QByteArray());
}

} // namespace costly
