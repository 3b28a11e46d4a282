#pragma once
// Real picture files for the thumbnail tests: ordinary images written by Qt, and
// hand-made files where only the header matters (huge sizes) or where Qt cannot
// write what is needed (an EXIF orientation).
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageWriter>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace thumbs {

inline QByteArray encoded(const QImage& image, const char* format, int quality = 90)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

inline QImage solid(int width, int height, const QColor& color)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// Left half red, right half blue: orientation shows in which half is where.
inline QImage halves(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::blue);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width / 2; ++x)
            image.setPixelColor(x, y, Qt::red);
    return image;
}

// A red top-left quarter on blue: any mirror or turn moves the red quarter.
inline QImage quarter(int width, int height)
{
    QImage image = solid(width, height, Qt::blue);
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width / 2; ++x)
            image.setPixelColor(x, y, Qt::red);
    return image;
}

// Photo-like content without hard edges: red rises left to right, green top to bottom.
inline QImage ramps(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb(255 * x / std::max(1, width - 1), 255 * y / std::max(1, height - 1), 120);
    }
    return image;
}

// Mean over the pixels of the largest channel difference; a large value when sizes differ.
inline double meanDifference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.isNull())
        return 255;
    const QImage first = a.convertToFormat(QImage::Format_RGB32);
    const QImage second = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int y = 0; y < first.height(); ++y) {
        const QRgb* p = reinterpret_cast<const QRgb*>(first.constScanLine(y));
        const QRgb* q = reinterpret_cast<const QRgb*>(second.constScanLine(y));
        for (int x = 0; x < first.width(); ++x) {
            sum += std::max({std::abs(qRed(p[x]) - qRed(q[x])), std::abs(qGreen(p[x]) - qGreen(q[x])),
                             std::abs(qBlue(p[x]) - qBlue(q[x]))});
        }
    }
    return sum / (double(first.width()) * first.height());
}

inline void appendMarker(QByteArray& out, uint8_t marker, const QByteArray& payload)
{
    out.append(char(0xFF)).append(char(marker));
    const int length = payload.size() + 2;
    out.append(char(length >> 8)).append(char(length & 0xFF));
    out.append(payload);
}

// A valid baseline JPEG of any size in a few hundred kilobytes: one gray channel
// whose every block is "DC unchanged, end of block", with one-code Huffman tables.
inline QByteArray uniformGrayJpeg(int width, int height)
{
    QByteArray out;
    out.append(char(0xFF)).append(char(0xD8));
    appendMarker(out, 0xDB, QByteArray(1, 0) + QByteArray(64, 1));
    QByteArray frame;
    frame.append(char(8)).append(char(height >> 8)).append(char(height & 0xFF));
    frame.append(char(width >> 8)).append(char(width & 0xFF));
    frame.append(char(1)).append(char(1)).append(char(0x11)).append(char(0));
    appendMarker(out, 0xC0, frame);
    for (char tableClass : {char(0x00), char(0x10)}) {
        QByteArray table(1, tableClass);
        QByteArray counts(16, 0);
        counts[0] = 1;
        table.append(counts).append(char(0));
        appendMarker(out, 0xC4, table);
    }
    QByteArray scan;
    scan.append(char(1)).append(char(1)).append(char(0)).append(char(0)).append(char(63)).append(char(0));
    appendMarker(out, 0xDA, scan);
    const qint64 blocks = qint64((width + 7) / 8) * ((height + 7) / 8);
    const qint64 bits = blocks * 2;
    QByteArray data(int(bits / 8), 0);
    if (bits % 8)
        data.append(char(0xFF >> (bits % 8))); // pad with one-bits
    out.append(data);
    out.append(char(0xFF)).append(char(0xD9));
    return out;
}

inline uint32_t crc32(const QByteArray& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        crc ^= uint8_t(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void appendBigEndian(QByteArray& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((value >> shift) & 0xFF));
}

// Only the PNG signature and header chunk: enough for a reader to report the size.
inline QByteArray pngHeaderOnly(uint32_t width, uint32_t height)
{
    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    QByteArray chunk("IHDR");
    appendBigEndian(chunk, width);
    appendBigEndian(chunk, height);
    chunk.append(char(8)).append(char(2)).append(char(0)).append(char(0)).append(char(0));
    appendBigEndian(out, 13);
    out.append(chunk);
    appendBigEndian(out, crc32(chunk));
    return out;
}

inline void appendLittleEndian(QByteArray& out, uint32_t value)
{
    for (int shift = 0; shift <= 24; shift += 8)
        out.append(char((value >> shift) & 0xFF));
}

// A JPEG whose EXIF block carries `orientation` (1..8; 6 is "rotate 90 degrees clockwise
// to display"), written in Motorola or Intel byte order.
inline QByteArray withExifOrientation(const QByteArray& jpeg, int orientation, bool littleEndian = false)
{
    QByteArray exif("Exif\0\0", 6);
    auto put16 = [&](int value) {
        if (littleEndian)
            exif.append(char(value & 0xFF)).append(char(value >> 8));
        else
            exif.append(char(value >> 8)).append(char(value & 0xFF));
    };
    auto put32 = [&](uint32_t value) { littleEndian ? appendLittleEndian(exif, value) : appendBigEndian(exif, value); };
    exif.append(littleEndian ? "II" : "MM", 2);
    put16(0x2a);
    put32(8);
    put16(1);      // one entry
    put16(0x0112); // orientation
    put16(3);      // SHORT
    put32(1);      // count
    put16(orientation);
    put16(0);
    put32(0); // no next IFD
    QByteArray segment;
    appendMarker(segment, 0xE1, exif);
    // After the JFIF APP0 segment when there is one.
    int insertAt = 2;
    if (uint8_t(jpeg.at(2)) == 0xFF && uint8_t(jpeg.at(3)) == 0xE0)
        insertAt = 4 + ((uint8_t(jpeg.at(4)) << 8) | uint8_t(jpeg.at(5)));
    return jpeg.left(insertAt) + segment + jpeg.mid(insertAt);
}

// A four-channel (Adobe CMYK) JPEG, which Qt cannot write. Readers take the stored values
// as inverted ink, so the colour shown is (c, m, y) scaled by k / 255.
inline QByteArray cmykJpeg(int width, int height, int c, int m, int y, int k)
{
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    QByteArray row;
    for (int x = 0; x < width; ++x)
        row.append(char(c)).append(char(m)).append(char(y)).append(char(k));
    while (info.next_scanline < info.image_height) {
        JSAMPROW line = reinterpret_cast<JSAMPROW>(row.data());
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    const QByteArray bytes(reinterpret_cast<const char*>(out), int(size));
    std::free(out);
    jpeg_destroy_compress(&info);
    return bytes;
}

// Qt reads GIF but cannot write it. One colour, LZW codes kept at three bits by a
// clear code after every two pixels.
inline QByteArray solidGif(int width, int height, const QColor& color)
{
    QByteArray out("GIF89a");
    auto little16 = [&out](int value) { out.append(char(value & 0xFF)).append(char(value >> 8)); };
    little16(width);
    little16(height);
    out.append(char(0x80)).append(char(0)).append(char(0));
    out.append(char(color.red())).append(char(color.green())).append(char(color.blue()));
    out.append(char(0)).append(char(0)).append(char(0));
    out.append(char(0x2C));
    little16(0);
    little16(0);
    little16(width);
    little16(height);
    out.append(char(0));
    out.append(char(2)); // minimum code size: clear 4, end 5, codes of 3 bits
    QByteArray data;
    uint32_t buffer = 0;
    int filled = 0;
    auto writeCode = [&](uint32_t code) {
        buffer |= code << filled;
        filled += 3;
        while (filled >= 8) {
            data.append(char(buffer & 0xFF));
            buffer >>= 8;
            filled -= 8;
        }
    };
    const qint64 pixels = qint64(width) * height;
    for (qint64 i = 0; i < pixels; ++i) {
        if (i % 2 == 0)
            writeCode(4);
        writeCode(0);
    }
    writeCode(5);
    if (filled > 0)
        data.append(char(buffer & 0xFF));
    for (int at = 0; at < data.size(); at += 255) {
        const QByteArray block = data.mid(at, 255);
        out.append(char(block.size())).append(block);
    }
    out.append(char(0)).append(char(0x3B));
    return out;
}

} // namespace thumbs
