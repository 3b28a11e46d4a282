/*
 * Makes photo files with known sizes, thumbnails, previews and stated dimensions, so a test can
 * tell from a decoded picture's size which part of the file was read. The HEIC makers fill pixel
 * planes, let libheif encode them and write the file; the DNG makers share dngLayout, which builds
 * the bytes in memory from TiffWriter's entries. Offsets not yet known are written as 0 and
 * patched once the data's place is settled. Numbers are copied as they lie in memory, so the DNG
 * code needs a little-endian machine.
 */
#pragma once
// Still photos made here: HEIC files through libheif's encoder (with thumbnails of chosen
// sizes) and small DNG files written tag by tag: a 16-bit CFA raw, optionally behind a JPEG
// preview in the first IFD.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QList>
#include <QSize>
#include <QtEndian>

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>

namespace stilltest {

// Red grows from left to right and green from top to bottom, with blue fixed at 128. The division
// is by the full width, so red stays below 255: at x = 80 of 160 it is 80 * 255 / 160 = 127.
// RGB888 has the byte order that makeHeic copies row by row.
inline QImage testPicture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, QColor((x * 255) / width, (y * 255) / height, 128));
    return image;
}

// A HEIC of the given size with one thumbnail per bounding size in `thumbs`.
inline bool makeHeic(const QString& path, int width, int height, const QList<int>& thumbs = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    // Fails when libheif has no HEVC encoder to offer. Only the context exists by then, so it
    // alone is freed.
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
        heif_context_free(context);
        return false;
    }
    heif_encoder_set_lossy_quality(encoder, 50);
    heif_image* image = nullptr;
    heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
    int stride = 0;
    // libheif may pad its rows, so the stride can exceed width * 3, and so can QImage's. The rows
    // are therefore copied one at a time, each from its own start.
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const QImage picture = testPicture(width, height);
    for (int y = 0; y < height; ++y)
        memcpy(plane + y * stride, picture.constScanLine(y), size_t(width) * 3);
    heif_image_handle* handle = nullptr;
    // The handle names the encoded primary picture, to which the thumbnails below are attached. A
    // failure is kept in ok and does not return, so that everything is still released at the end.
    bool ok = heif_context_encode_image(context, image, encoder, nullptr, &handle).code == heif_error_Ok;
    for (int size : thumbs) {
        heif_image_handle* thumb = nullptr;
        // The test of ok comes first, so after a failure no thumbnail is tried with a handle that
        // may be null. The size bounds the longer side: 160 makes a 640 x 480 picture into 160 x
        // 120.
        ok = ok && heif_context_encode_thumbnail(context, image, handle, encoder, nullptr, size, &thumb).code == heif_error_Ok;
        if (thumb)
            heif_image_handle_release(thumb);
    }
    // Written last, because the file takes in what the context holds at this moment, thumbnails
    // included.
    ok = ok && heif_context_write_to_file(context, QFile::encodeName(path).constData()).code == heif_error_Ok;
    if (handle)
        heif_image_handle_release(handle);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(context);
    return ok;
}

// A flat grey HEIC of `bits` per sample (8 or 10), 4:2:0, with an alpha plane when asked, coded
// by x265's fastest preset: a large picture is made in seconds.
inline bool makeFlatHeic(const QString& path, int width, int height, int bits, bool alpha)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
        heif_context_free(context);
        return false;
    }
    heif_encoder_set_lossy_quality(encoder, 10);
    heif_encoder_set_parameter(encoder, "preset", "ultrafast");
    heif_image* image = nullptr;
    heif_image_create(width, height, heif_colorspace_YCbCr, heif_chroma_420, &image);
    // Adds one plane and fills it with a value given on the 8-bit scale, whatever the real depth.
    // The planes differ in size, so width and height are passed for each.
    const auto fill = [&](heif_channel channel, int w, int h, int value) {
        heif_image_add_plane(image, channel, w, h, bits);
        int stride = 0;
        uint8_t* plane = heif_image_get_plane(image, channel, &stride);
        for (int y = 0; y < h; ++y) {
            if (bits == 8) {
                memset(plane + qint64(y) * stride, value, size_t(w));
                continue;
            }
            // The stride counts bytes, so the row's start is worked out on the byte pointer before
            // the cast to 16-bit samples.
            auto* row = reinterpret_cast<uint16_t*>(plane + qint64(y) * stride);
            // Shifts the value up to the deeper scale: at 10 bits 90 becomes 90 << 2 = 360 and the
            // neutral chroma 128 becomes 512.
            std::fill(row, row + w, uint16_t(value << (bits - 8)));
        }
    };
    fill(heif_channel_Y, width, height, 90);
    // At 4:2:0 the chroma planes have half the size on each side, rounded up so that an odd last
    // column or row is covered: a width of 5 needs 3. The value 128 means no colour, which makes
    // the picture grey.
    fill(heif_channel_Cb, (width + 1) / 2, (height + 1) / 2, 128);
    fill(heif_channel_Cr, (width + 1) / 2, (height + 1) / 2, 128);
    if (alpha)
        fill(heif_channel_Alpha, width, height, 200);
    heif_image_handle* handle = nullptr;
    bool ok = heif_context_encode_image(context, image, encoder, nullptr, &handle).code == heif_error_Ok;
    ok = ok && heif_context_write_to_file(context, QFile::encodeName(path).constData()).code == heif_error_Ok;
    if (handle)
        heif_image_handle_release(handle);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(context);
    return ok;
}

// Little-endian TIFF writer for one or two IFDs.
class TiffWriter {
public:
    // The data is already in the file's byte order. The count is in values and not in bytes, as
    // TIFF states it: three SHORTs are 6 bytes of data with a count of 3.
    struct Entry {
        quint16 tag;
        quint16 type; // 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 10 SRATIONAL
        QByteArray data;
        quint32 count;
    };
    static Entry shorts(quint16 tag, const QList<quint16>& values)
    {
        QByteArray d;
        for (quint16 v : values)
            d.append(reinterpret_cast<const char*>(&v), 2);
        return {tag, 3, d, quint32(values.size())};
    }
    static Entry longs(quint16 tag, const QList<quint32>& values)
    {
        QByteArray d;
        for (quint32 v : values)
            d.append(reinterpret_cast<const char*>(&v), 4);
        return {tag, 4, d, quint32(values.size())};
    }
    static Entry bytes(quint16 tag, const QByteArray& values) { return {tag, 1, values, quint32(values.size())}; }
    static Entry ascii(quint16 tag, const char* text)
    {
        // The closing zero byte is part of the value and of its count, as TIFF requires for text.
        const QByteArray d = QByteArray(text) + '\0';
        return {tag, 2, d, quint32(d.size())};
    }
    // Takes numerators and denominators in one flat list, so its length must be even. The six
    // numbers 1, 2, 1, 1, 1, 2 are 24 bytes and count as three values: 1/2, 1 and 1/2.
    static Entry rationals(quint16 tag, quint16 type, const QList<qint32>& pairs)
    {
        QByteArray d;
        for (qint32 v : pairs)
            d.append(reinterpret_cast<const char*>(&v), 4);
        return {tag, type, d, quint32(pairs.size() / 2)};
    }
};

// A JPEG's bytes with the size its frame header states set to `size`.
inline QByteArray withStatedJpegSize(QByteArray jpeg, const QSize& size)
{
    // Finds the baseline frame header by its marker FF C0. After the marker come two bytes of
    // length and one of precision, so the height lies at offset 5 and the width at 7, both
    // big-endian. Without such a marker, or with too few bytes behind it, the result is empty.
    const int frame = jpeg.indexOf(QByteArray("\xFF\xC0", 2));
    if (frame < 0 || frame + 9 > jpeg.size())
        return QByteArray();
    qToBigEndian<quint16>(quint16(size.height()), jpeg.data() + frame + 5);
    qToBigEndian<quint16>(quint16(size.width()), jpeg.data() + frame + 7);
    return jpeg;
}

// A DNG's tags and previews, its raw of `rawBytes` bytes last: `raw` when given, else left for
// the caller to add (makeDng, writeDngWithBlankRaw).
inline QByteArray dngLayout(int width, int height, const QByteArray& raw, quint32 rawBytes, const QImage& preview,
                            int claimedWidth, const QSize& claimedPreview)
{
    using T = TiffWriter;
    QByteArray jpeg;
    if (!preview.isNull()) {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        preview.save(&buffer, "JPEG", 85);
        if (claimedPreview.isValid())
            jpeg = withStatedJpegSize(jpeg, claimedPreview);
    }
    // The directory states the same size as the patched frame header, so the two agree even when
    // both differ from the picture that was encoded.
    const QSize previewSize = claimedPreview.isValid() ? claimedPreview : preview.size();
    // Describes the sensor data as one uncompressed strip of 16-bit samples. A claimed width
    // changes only the stated width: the strip's length remains rawBytes, and that is how the file
    // comes to promise more than it holds. The pattern 0, 1, 1, 2 is red, green, green, blue.
    auto rawEntries = [&](quint32 stripOffset) {
        return QList<T::Entry>{
            T::longs(254, {0}), T::longs(256, {quint32(claimedWidth ? claimedWidth : width)}), T::longs(257, {quint32(height)}),
            T::shorts(258, {16}), T::shorts(259, {1}), T::shorts(262, {32803}), T::longs(273, {stripOffset}),
            T::shorts(277, {1}), T::longs(278, {quint32(height)}), T::longs(279, {rawBytes}),
            T::shorts(284, {1}), T::shorts(33421, {2, 2}), T::bytes(33422, QByteArray("\x00\x01\x01\x02", 4)),
            T::longs(50717, {65535})};
    };
    // Camera names, DNG version and colour data, which go into the first directory with or without
    // a preview. The 18 numbers of tag 50721 are nine fractions that form the identity matrix,
    // 10000/10000 being 1 and 0/1 being 0.
    auto commonEntries = [&]() {
        return QList<T::Entry>{T::ascii(271, "Kova"), T::ascii(272, "Test Camera"),
                               T::bytes(50706, QByteArray("\x01\x04\x00\x00", 4)),
                               T::bytes(50707, QByteArray("\x01\x01\x00\x00", 4)), T::ascii(50708, "Kova Test Camera"),
                               T::rationals(50721, 10, {10000, 10000, 0, 1, 0, 1, 0, 1, 10000, 10000, 0, 1, 0, 1, 0, 1, 10000, 10000}),
                               T::rationals(50728, 5, {1, 2, 1, 1, 1, 2}), T::shorts(50778, {21})};
    };

    // Layout: header, IFD(s) with their out-of-line values, then image data.
    QByteArray out("II*\0\x08\0\0\0", 8);
    auto writeIfd = [&out](QList<T::Entry> entries, quint32 nextIfd, QList<int>* patchAt = nullptr) {
        // TIFF wants the entries of a directory in ascending tag order, and the callers join their
        // lists without regard to it.
        std::sort(entries.begin(), entries.end(), [](const T::Entry& a, const T::Entry& b) { return a.tag < b.tag; });
        const quint32 ifdStart = quint32(out.size());
        // The long values start right behind the directory: two bytes of count, twelve per entry
        // and four for the next directory's offset. With 22 entries at offset 8 this is 8 + 2 +
        // 264 + 4 = 278.
        quint32 extra = ifdStart + 2 + quint32(entries.size()) * 12 + 4;
        QByteArray table;
        QByteArray values;
        const quint16 count = quint16(entries.size());
        table.append(reinterpret_cast<const char*>(&count), 2);
        for (const T::Entry& e : entries) {
            table.append(reinterpret_cast<const char*>(&e.tag), 2);
            table.append(reinterpret_cast<const char*>(&e.type), 2);
            table.append(reinterpret_cast<const char*>(&e.count), 4);
            // A value of up to four bytes stands in the entry itself, padded with zeros behind it;
            // a longer one goes into values and the entry holds its offset.
            if (e.data.size() <= 4) {
                // Notes where the strip offset and the sub-directory offset stand in the file. The
                // entries are sorted, so when both occur the position of tag 273 comes before that
                // of 330.
                if (patchAt && (e.tag == 273 || e.tag == 330))
                    patchAt->append(int(ifdStart + quint32(table.size())));
                table.append(e.data.leftJustified(4, '\0'));
            } else {
                const quint32 at = extra + quint32(values.size());
                table.append(reinterpret_cast<const char*>(&at), 4);
                values.append(e.data);
                // Fills up to an even length, so the next value and whatever follows the directory
                // begin on an even offset.
                if (values.size() % 2)
                    values.append('\0');
            }
        }
        table.append(reinterpret_cast<const char*>(&nextIfd), 4);
        out.append(table);
        out.append(values);
    };
    auto patch = [&out](int at, quint32 value) { memcpy(out.data() + at, &value, 4); };

    QList<int> patches;
    if (preview.isNull()) {
        writeIfd(rawEntries(0) + commonEntries(), 0, &patches);
        // The raw begins where the file now ends, so the patch must come before the append. With
        // an empty raw the offset points at the very end, where the caller adds the bytes.
        patch(patches.at(0), quint32(out.size()));
        out.append(raw);
        return out;
    }
    QList<T::Entry> first{T::longs(254, {1}), T::longs(256, {quint32(previewSize.width())}),
                          T::longs(257, {quint32(previewSize.height())}), T::shorts(258, {8, 8, 8}), T::shorts(259, {7}),
                          T::shorts(262, {6}), T::longs(273, {0}), T::shorts(277, {3}),
                          T::longs(278, {quint32(previewSize.height())}), T::longs(279, {quint32(jpeg.size())}),
                          T::longs(330, {0})};
    // The next-directory offset is 0, so the raw's directory is reached only through tag 330. Both
    // offsets in this directory are still 0 and are filled in below.
    writeIfd(first + commonEntries(), 0, &patches);
    const int previewStripAt = patches.at(0);
    const int subIfdAt = patches.at(1);
    patches.clear();
    // The sub-directory is written next, so its offset is the present length of the file. The
    // position was saved before patches was cleared for the second directory.
    patch(subIfdAt, quint32(out.size()));
    writeIfd(rawEntries(0), 0, &patches);
    const int rawStripAt = patches.at(0);
    // Each offset is taken just before its data is appended, first the JPEG, then the raw. The raw
    // has to come last, since writeDngWithBlankRaw lengthens the file to make room for it.
    patch(previewStripAt, quint32(out.size()));
    out.append(jpeg);
    patch(rawStripAt, quint32(out.size()));
    out.append(raw);
    return out;
}

// A 16-bit RGGB raw of `width` x `height` with the DNG tags LibRaw needs; with `preview`, a
// JPEG preview is the first IFD and the raw its sub-IFD. `claimedWidth` overrides the raw's
// stated width (to claim more than the data holds); `claimedPreview` the size the preview's IFD
// and frame header state.
inline QByteArray makeDng(int width, int height, const QImage& preview = QImage(), int claimedWidth = 0,
                          const QSize& claimedPreview = QSize())
{
    QByteArray raw;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Varies along the diagonals and between even and odd columns, so the raw is not flat.
            // The values run from 4000 to 30000, within 16 bits: x = 3 and y = 2 give 4000 + 5 *
            // 3000 + 8000 = 27000.
            const quint16 v = quint16(4000 + ((x + y) % 7) * 3000 + ((x % 2) ? 8000 : 0));
            raw.append(reinterpret_cast<const char*>(&v), 2);
        }
    return dngLayout(width, height, raw, quint32(raw.size()), preview, claimedWidth, claimedPreview);
}

// A DNG as makeDng writes it whose raw is a hole in the file (black, taking no disk): a raw of
// tens of megapixels in a moment.
inline bool writeDngWithBlankRaw(const QString& path, int width, int height, const QImage& preview = QImage())
{
    // Two bytes per sample, in 32 bits as the strip's length tag is: 9800 x 7346 gives 143981600.
    // The product must stay below 4 GiB.
    const quint32 rawBytes = quint32(width) * quint32(height) * 2;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // The order matters: once the layout is written, the file's size is the offset at which the
    // raw was said to start, and the resize adds exactly the promised bytes, which read as zero. A
    // failed step skips the rest and gives false.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && file.write(dngLayout(width, height, QByteArray(), rawBytes, preview, 0, QSize())) > 0
           && file.resize(file.size() + rawBytes);
}

} // namespace stilltest
