/*
 * Works out from a HEIF file's boxes how many pixels its costliest item would take to decode,
 * without decoding it. heifMetaBox() cuts out the meta box, layoutOf() walks it and fills one
 * Layout with item types, references, properties and locations, and heifLargestDecodePixels()
 * measures the items from that. Child boxes may come in any order, because ids and property
 * indexes are resolved only after the walk. A malformed box clears Layout::ok, and a size that
 * cannot be known is -1, which decodeHeic() refuses.
 */
#include "server/media/heif_layout.h"

#include <QHash>
#include <QVector>
#include <QtEndian>

#include <algorithm>
#include <functional>

namespace {
// A 32-bit size and a four-letter type.
constexpr int kBoxHeader = 8;
// The same followed by one version byte and three flag bytes.
constexpr int kFullBoxHeader = 12;
// Past this many pixels a count only has to stay above every limit (and never overflow).
constexpr qint64 kCountCeiling = qint64(1) << 40;
// Two sides at this ceiling multiply to 2^40, the count ceiling, which is well inside a qint64.
constexpr qint64 kSideCeiling = qint64(1) << 20;

// A bounds-checked big-endian reader over part of the file; once a read goes past its end
// every later one fails too.
class BoxReader {
public:
    // Keeps a reference, so `data` must outlive the reader. Reads are checked against `to` alone,
    // so `to` must not lie past the end of `data`.
    BoxReader(const QByteArray& data, qint64 from, qint64 to) : data_(data), at_(from), end_(to) {}

    bool ok() const { return ok_; }
    qint64 at() const { return at_; }

    void skip(qint64 bytes)
    {
        // Compared with what is left instead of being added to at_ first, so a huge count cannot
        // overflow.
        if (!ok_ || bytes < 0 || bytes > end_ - at_)
            ok_ = false;
        else
            at_ += bytes;
    }

    // A failed read gives 0, so callers can read several fields and ask ok() once. A width of 0
    // reads nothing and succeeds, which readLocations() needs for absent fields; a width above 8
    // fails.
    quint64 uint(int bytes)
    {
        if (!ok_ || bytes < 0 || bytes > 8 || at_ + bytes > end_) {
            ok_ = false;
            return 0;
        }
        quint64 value = 0;
        for (int i = 0; i < bytes; ++i)
            value = (value << 8) | uchar(data_.at(int(at_ + i)));
        at_ += bytes;
        return value;
    }

private:
    const QByteArray& data_;
    qint64 at_;
    qint64 end_;
    bool ok_ = true;
};

// Calls `visit(type, payloadStart, end)` for each box in [from, to); false when they do not add up.
bool forEachBox(const QByteArray& data, qint64 from, qint64 to,
                const std::function<void(const QByteArray&, qint64, qint64)>& visit)
{
    qint64 at = from;
    while (at < to) {
        if (at + kBoxHeader > to)
            return false;
        qint64 size = qFromBigEndian<quint32>(data.constData() + at);
        qint64 header = kBoxHeader;
        // A size of 1 puts the real size in the eight bytes after the type; 0 means up to the end
        // of the range. With fewer than 16 bytes left, a size of 1 stays as it is and fails the
        // check below.
        if (size == 1 && at + 16 <= to) {
            size = qint64(qFromBigEndian<quint64>(data.constData() + at + 8));
            header = 16;
        } else if (size == 0) {
            size = to - at;
        }
        // A size smaller than its header would keep the walk from moving on properly. A 64-bit
        // size that turns negative as a qint64 is caught here too.
        if (size < header || size > to - at)
            return false;
        visit(data.mid(int(at) + 4, 4), at + header, at + size);
        at += size;
    }
    return true;
}

// Where an item's data lies: with method 0 `offset` counts from the start of the file, with method
// 1 from the idat payload inside the meta box.
struct Extent {
    int constructionMethod = 0;
    qint64 offset = 0;
    qint64 length = 0;
};

// The items and properties of one meta box, as far as sizes go.
struct Layout {
    QHash<quint32, QByteArray> itemTypes;
    QHash<quint32, QVector<quint32>> derivedFrom; // 'dimg' references: a grid's tiles in order
    QVector<QPair<quint64, quint64>> propertySizes; // 1-based in the box; (0, 0) for other properties
    QHash<int, QPair<qint64, qint64>> codingConfigs; // 1-based index of each hvcC: its payload's span
    // The property indexes ipma gives an item, in its order; 1-based like the two members above.
    QHash<quint32, QVector<int>> itemProperties;
    QHash<quint32, Extent> firstExtents;
    qint64 idatStart = -1;
    qint64 idatEnd = -1;
    bool ok = true;
};

// Collects item types from the infe boxes. The entry count is read only to step over it, as its
// width depends on the version; the walk itself goes by box sizes.
void readItemInfo(const QByteArray& meta, qint64 from, qint64 to, Layout* layout)
{
    BoxReader reader(meta, from, to);
    const int version = int(reader.uint(1));
    reader.uint(3);
    reader.uint(version == 0 ? 2 : 4); // entry count
    // The visitor may clear layout->ok while the right-hand side runs. C++17 evaluates that side
    // first, so &= sees the cleared flag and keeps it.
    layout->ok &= reader.ok() && forEachBox(meta, reader.at(), to, [&](const QByteArray& type, qint64 at, qint64 end) {
        if (type != "infe")
            return;
        BoxReader entry(meta, at, end);
        const int entryVersion = int(entry.uint(1));
        entry.uint(3);
        if (entryVersion < 2)
            return; // no item type before version 2: no picture
        const quint32 id = quint32(entry.uint(entryVersion == 2 ? 2 : 4));
        entry.uint(2); // protection index
        const quint64 type4 = entry.uint(4);
        if (!entry.ok()) {
            layout->ok = false;
            return;
        }
        // Turned back from a number into letters so that types compare as text: 0x68766331 becomes
        // "hvc1".
        QByteArray itemType(4, '\0');
        qToBigEndian<quint32>(quint32(type4), itemType.data());
        layout->itemTypes.insert(id, itemType);
    });
}

void readReferences(const QByteArray& meta, qint64 from, qint64 to, Layout* layout)
{
    BoxReader header(meta, from, to);
    const int version = int(header.uint(1));
    header.uint(3);
    const int idBytes = version == 0 ? 2 : 4;
    layout->ok &= header.ok() && forEachBox(meta, header.at(), to, [&](const QByteArray& type, qint64 at, qint64 end) {
        BoxReader entry(meta, at, end);
        const quint32 fromId = quint32(entry.uint(idBytes));
        const int count = int(entry.uint(2));
        QVector<quint32> ids;
        // The count has 16 bits, so a list holds at most 65535 ids, and the loop ends at the first
        // failed read.
        for (int i = 0; i < count && entry.ok(); ++i)
            ids.append(quint32(entry.uint(idBytes)));
        // Other kinds of reference are bounds-checked but not kept. A second dimg box of the same
        // item adds to its list.
        if (!entry.ok())
            layout->ok = false;
        else if (type == "dimg")
            layout->derivedFrom[fromId] += ids;
    });
}

void readProperties(const QByteArray& meta, qint64 from, qint64 to, Layout* layout)
{
    layout->ok &= forEachBox(meta, from, to, [&](const QByteArray& type, qint64 at, qint64 end) {
        if (type == "ipco") {
            // A property appends an entry whether or not its size matters, since ipma refers to
            // properties by position.
            layout->ok &= forEachBox(meta, at, end, [&](const QByteArray& property, qint64 pAt, qint64 pEnd) {
                BoxReader reader(meta, pAt, pEnd);
                QPair<quint64, quint64> size(0, 0);
                // This is the index the append below is about to fill. With hvcC first and ispe
                // second, the config gets index 1 and the size index 2.
                if (property == "hvcC")
                    layout->codingConfigs.insert(layout->propertySizes.size() + 1, qMakePair(pAt, pEnd));
                if (property == "ispe") {
                    reader.uint(4);
                    size.first = reader.uint(4);
                    size.second = reader.uint(4);
                    layout->ok &= reader.ok();
                }
                layout->propertySizes.append(size);
            });
        } else if (type == "ipma") {
            BoxReader reader(meta, at, end);
            const int version = int(reader.uint(1));
            const bool wide = reader.uint(3) & 1;
            const quint64 entries = reader.uint(4);
            for (quint64 i = 0; i < entries && reader.ok(); ++i) {
                const quint32 id = quint32(reader.uint(version < 1 ? 2 : 4));
                const int count = int(reader.uint(1));
                for (int j = 0; j < count && reader.ok(); ++j) {
                    const quint64 value = reader.uint(wide ? 2 : 1);
                    // The top bit marks a property as essential and is not part of the index: 0x82
                    // gives 2, and so does 0x8002 in the wide form.
                    layout->itemProperties[id].append(int(value & (wide ? 0x7FFF : 0x7F)));
                }
            }
            layout->ok &= reader.ok();
        }
    });
}

void readLocations(const QByteArray& meta, qint64 from, qint64 to, Layout* layout)
{
    BoxReader reader(meta, from, to);
    const int version = int(reader.uint(1));
    reader.uint(3);
    const int sizes = int(reader.uint(1));
    // Field widths in bytes, packed two to a byte: 0x44 means four-byte offsets and four-byte
    // lengths.
    const int offsetSize = sizes >> 4;
    const int lengthSize = sizes & 0xF;
    const int more = int(reader.uint(1));
    const int baseOffsetSize = more >> 4;
    // Version 0 has no extent index; a width of 0 turns its read in the loop below into a no-op.
    const int indexSize = version >= 1 ? (more & 0xF) : 0;
    const quint64 items = reader.uint(version < 2 ? 2 : 4);
    for (quint64 i = 0; i < items && reader.ok(); ++i) {
        Extent extent;
        const quint32 id = quint32(reader.uint(version < 2 ? 2 : 4));
        if (version >= 1)
            extent.constructionMethod = int(reader.uint(2) & 0xF);
        reader.uint(2); // data reference index
        const qint64 base = qint64(reader.uint(baseOffsetSize));
        const int extents = int(reader.uint(2));
        for (int e = 0; e < extents && reader.ok(); ++e) {
            reader.uint(indexSize);
            const qint64 offset = qint64(reader.uint(offsetSize));
            const qint64 length = qint64(reader.uint(lengthSize));
            // Later extents are read only to get to the next item.
            if (e == 0) {
                extent.offset = base + offset;
                extent.length = length;
            }
        }
        layout->firstExtents.insert(id, extent);
    }
    layout->ok &= reader.ok();
}

Layout layoutOf(const QByteArray& meta)
{
    Layout layout;
    // Starts past the meta box's own header, version and flags. The trailing `&& layout.ok` is
    // evaluated after the walk, so a failure noted inside a child box is not overwritten.
    layout.ok = forEachBox(meta, kFullBoxHeader, meta.size(), [&](const QByteArray& type, qint64 at, qint64 end) {
        if (type == "iinf")
            readItemInfo(meta, at, end, &layout);
        else if (type == "iref")
            readReferences(meta, at, end, &layout);
        else if (type == "iprp")
            readProperties(meta, at, end, &layout);
        else if (type == "iloc")
            readLocations(meta, at, end, &layout);
        else if (type == "idat") {
            layout.idatStart = at;
            layout.idatEnd = end;
        }
    }) && layout.ok;
    return layout;
}

// The pixels of an item's `ispe`; -1 without one.
qint64 itemPixels(const Layout& layout, quint32 id)
{
    // The first ispe with two non-zero sides counts; the (0, 0) of other properties is passed
    // over. A 4032 x 3024 item gives 12192768.
    for (const int index : layout.itemProperties.value(id)) {
        if (index >= 1 && index <= layout.propertySizes.size()) {
            const QPair<quint64, quint64> size = layout.propertySizes.at(index - 1);
            if (size.first > 0 && size.second > 0)
                return qint64(std::min<quint64>(size.first, kSideCeiling))
                       * qint64(std::min<quint64>(size.second, kSideCeiling));
        }
    }
    return -1;
}

// A bit reader over an HEVC parameter set with its emulation prevention bytes taken out.
class BitReader {
public:
    explicit BitReader(const QByteArray& nal)
    {
        int zeros = 0;
        for (const char byte : nal) {
            // A 3 after two zero bytes is stuffing: 00 00 03 01 is stored as 00 00 01. Left in, it
            // would shift the fields after it.
            if (zeros >= 2 && byte == 3) {
                zeros = 0;
                continue;
            }
            zeros = byte == 0 ? zeros + 1 : 0;
            bytes_.append(byte);
        }
    }

    bool ok() const { return ok_; }

    quint64 bits(int count)
    {
        // Most significant bit first. Past 64 bits the upper ones fall out of `value`, which does
        // no harm to the long runs spsPixels() merely skips.
        quint64 value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_ >= qint64(bytes_.size()) * 8) {
                ok_ = false;
                return 0;
            }
            value = (value << 1) | ((uchar(bytes_.at(int(at_ / 8))) >> (7 - at_ % 8)) & 1);
            ++at_;
        }
        return value;
    }

    // An unsigned Exp-Golomb number.
    quint64 golomb()
    {
        // Counts the zeros before the first 1, then reads as many bits again: 00101 has two zeros,
        // so the result is 3 + 1 = 4. A run of 32 zeros is refused, which keeps the shift in
        // range.
        int leading = 0;
        while (ok_ && bits(1) == 0 && leading < 32)
            ++leading;
        if (leading >= 32)
            ok_ = false;
        return ok_ ? (quint64(1) << leading) - 1 + bits(leading) : 0;
    }

private:
    QByteArray bytes_;
    qint64 at_ = 0;
    bool ok_ = true;
};

constexpr int kSpsNalType = 33;
constexpr int kConfigHeaderBytes = 23;

// The coded size a sequence parameter set gives, in pixels; -1 when it cannot be read.
qint64 spsPixels(const QByteArray& nal)
{
    BitReader reader(nal);
    reader.bits(16); // the NAL unit header
    reader.bits(4);  // video parameter set id
    const int subLayers = int(reader.bits(3));
    reader.bits(1);
    reader.bits(96); // general profile, tier and level
    // The flags of the sub-layers come first and their data after them, so they are kept for the
    // second loop.
    QVector<QPair<bool, bool>> present;
    for (int i = 0; i < subLayers; ++i) {
        const bool profile = reader.bits(1);
        const bool level = reader.bits(1);
        present.append(qMakePair(profile, level));
    }
    // The flag pairs are padded out to eight: two sub-layers leave 2 * 6 = 12 bits to skip.
    if (subLayers > 0)
        reader.bits(2 * (8 - subLayers));
    for (const auto& layer : present)
        reader.bits((layer.first ? 88 : 0) + (layer.second ? 8 : 0));
    reader.golomb(); // sequence parameter set id
    // Chroma format 3 has one more bit before the width; without this read both sides would come
    // out wrong.
    if (reader.golomb() == 3)
        reader.bits(1); // separate colour planes
    // The size before any cropping window is applied: a 1920 x 1080 picture is commonly coded as
    // 1920 x 1088.
    const quint64 width = reader.golomb();
    const quint64 height = reader.golomb();
    if (!reader.ok() || width == 0 || height == 0)
        return -1;
    return qint64(std::min<quint64>(width, kSideCeiling)) * qint64(std::min<quint64>(height, kSideCeiling));
}

// The largest coded size the sequence parameter sets of an item's hvcC give; -1 without one.
// The size is what the decoder works through, whatever the item's `ispe` says.
qint64 codedPixels(const QByteArray& meta, const Layout& layout, quint32 id, int* lengthBytes)
{
    qint64 largest = -1;
    for (const int index : layout.itemProperties.value(id)) {
        if (!layout.codingConfigs.contains(index))
            continue;
        const QPair<qint64, qint64> span = layout.codingConfigs.value(index);
        BoxReader reader(meta, span.first, span.second);
        // Skips 21 of the 23 header bytes. The last two are read: the width of the length field
        // before each coded unit, and the number of parameter set arrays.
        reader.skip(kConfigHeaderBytes - 2);
        *lengthBytes = int(reader.uint(1) & 3) + 1;
        const int arrays = int(reader.uint(1));
        for (int a = 0; a < arrays && reader.ok(); ++a) {
            const int type = int(reader.uint(1) & 0x3F);
            const int units = int(reader.uint(2));
            for (int u = 0; u < units && reader.ok(); ++u) {
                const int length = int(reader.uint(2));
                const qint64 at = reader.at();
                // Stepping over the unit first proves that `length` bytes lie inside the box
                // before they are cut out below.
                reader.skip(length);
                if (reader.ok() && type == kSpsNalType) {
                    const qint64 pixels = spsPixels(meta.mid(int(at), length));
                    // One unreadable set makes the whole item unknown, even if another gave a
                    // size.
                    if (pixels < 0)
                        return -1;
                    largest = std::max(largest, pixels);
                }
            }
        }
        if (!reader.ok())
            return -1;
    }
    return largest;
}

// Whether an item's coded data (its first extent in the file) carries a parameter set of its
// own, which would size the picture anew past what its hvcC says.
bool carriesParameterSet(const QByteArray& file, const Layout& layout, quint32 id, int lengthBytes)
{
    const Extent extent = layout.firstExtents.value(id);
    if (extent.constructionMethod != 0)
        return false;
    const qint64 end = std::min<qint64>(extent.offset + extent.length, file.size());
    for (qint64 at = extent.offset; at >= 0 && at < end;) {
        BoxReader reader(file, at, end);
        const qint64 length = qint64(reader.uint(lengthBytes));
        at = reader.at();
        if (!reader.ok() || length < 1 || at + length > end)
            return false;
        // The type is held in bits 1 to 6 of the unit's first byte: 0x42 >> 1 is 33, a sequence
        // parameter set.
        const int type = (uchar(file.at(int(at))) >> 1) & 0x3F;
        if (type == kSpsNalType)
            return true;
        at += length;
    }
    return false;
}

// The pixels a decode of one coded item works through: its `ispe`, or for an HEVC item the
// larger of that and its coded size; -1 for an HEVC item whose size cannot be known.
qint64 codedItemPixels(const QByteArray& file, const QByteArray& meta, const Layout& layout, quint32 id)
{
    const qint64 stated = itemPixels(layout, id);
    if (layout.itemTypes.value(id) != "hvc1")
        return stated;
    int lengthBytes = 4;
    const qint64 coded = codedPixels(meta, layout, id, &lengthBytes);
    if (coded < 0 || carriesParameterSet(file, layout, id, lengthBytes))
        return -1;
    // An ispe of 512 x 512 over a coded 4096 x 4096 counts as 16777216. A missing ispe is -1 and
    // loses to the coded size.
    return std::max(stated, coded);
}

// The output canvas a grid's own data gives, in pixels; -1 when it cannot be read.
qint64 gridCanvasPixels(const QByteArray& file, const QByteArray& meta, const Layout& layout, quint32 id)
{
    if (!layout.firstExtents.contains(id))
        return -1;
    const Extent extent = layout.firstExtents.value(id);
    // Method 1 positions are relative to idat, whose bounds are offsets in the meta box, so
    // buffer, start and end have to switch together.
    const QByteArray& data = extent.constructionMethod == 1 ? meta : file;
    const qint64 start = extent.constructionMethod == 1 ? layout.idatStart + extent.offset : extent.offset;
    const qint64 end = extent.constructionMethod == 1 ? layout.idatEnd : data.size();
    if (extent.constructionMethod > 1 || start < 0 || (extent.constructionMethod == 1 && layout.idatStart < 0))
        return -1;
    BoxReader reader(data, start, end);
    reader.uint(1); // version
    // The low flag bit selects 32-bit sides. The bytes 00 00 05 07 0F C0 0B D0 describe 6 rows of
    // 8 tiles on a 4032 x 3024 canvas.
    const bool wide = reader.uint(1) & 1;
    reader.uint(2); // rows and columns less one
    const qint64 width = qint64(reader.uint(wide ? 4 : 2));
    const qint64 height = qint64(reader.uint(wide ? 4 : 2));
    return reader.ok() ? std::min(width, kSideCeiling) * std::min(height, kSideCeiling) : -1;
}
} // namespace

QByteArray heifMetaBox(const QByteArray& file)
{
    QByteArray meta;
    // The first top-level meta box is taken. The cut begins eight bytes before its payload even
    // when the box had a 16-byte header, so layoutOf() finds the children at the same place either
    // way.
    forEachBox(file, 0, file.size(), [&](const QByteArray& type, qint64 at, qint64 end) {
        if (meta.isEmpty() && type == "meta")
            meta = file.mid(int(at - kBoxHeader), int(end - at + kBoxHeader));
    });
    return meta;
}

qint64 heifLargestDecodePixels(const QByteArray& file)
{
    const QByteArray meta = heifMetaBox(file);
    if (meta.isEmpty())
        return -1;
    const Layout layout = layoutOf(meta);
    if (!layout.ok)
        return -1;
    qint64 largest = 0;
    for (auto item = layout.itemTypes.cbegin(); item != layout.itemTypes.cend(); ++item) {
        const QVector<quint32> tiles = layout.derivedFrom.value(item.key());
        if (tiles.isEmpty()) {
            const qint64 pixels = codedItemPixels(file, meta, layout, item.key());
            // Items such as metadata have no size, and their -1 leaves `largest` as it was. An
            // HEVC item whose size is unknown fails the whole file.
            if (pixels < 0 && item.value() == "hvc1")
                return -1;
            largest = std::max(largest, pixels);
            continue;
        }
        // An item derived from others but not as a grid has no measure here, so the file is
        // refused.
        if (item.value() != "grid")
            return -1;
        const qint64 canvas = gridCanvasPixels(file, meta, layout, item.key());
        if (canvas < 0)
            return -1;
        qint64 tilePixels = 0;
        QHash<quint32, qint64> tileSizes; // each tile sized once, however often the grid names it
        for (const quint32 tile : tiles) {
            if (!tileSizes.contains(tile))
                tileSizes.insert(tile, codedItemPixels(file, meta, layout, tile));
            const qint64 pixels = tileSizes.value(tile);
            if (pixels < 0)
                return -1;
            // A tile named twice counts twice. Capping at each step keeps the sum from
            // overflowing, however long the list is.
            tilePixels = std::min(tilePixels + pixels, kCountCeiling);
        }
        // Tiles can cover more than the canvas: 48 tiles of 512 x 512 are 12582912 pixels against
        // 12192768 for 4032 x 3024, so the tiles decide.
        largest = std::max({largest, canvas, tilePixels});
    }
    return largest;
}
