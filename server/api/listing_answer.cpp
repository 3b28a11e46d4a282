#include "server/api/listing_answer.h"

#include "server/api/json_text.h"
#include "server/api/page_json.h"
#include "server/storage/parallel_for.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace {

// lowerSuffix for an ASCII name, without making text of it.
void appendAsciiSuffix(QByteArray* out, const char* name, int size)
{
    int from = size;
    while (from > 0 && name[from - 1] != '.')
        --from;
    if (from == 0)
        from = size; // no dot: no suffix
    char lower[256];
    const int length = size - from;
    for (int index = 0; index < length; ++index) {
        const char byte = name[from + index];
        lower[index] = byte >= 'A' && byte <= 'Z' ? char(byte - 'A' + 'a') : byte;
    }
    appendJsonAsciiString(out, lower, length);
}

void appendItem(QByteArray* out, const FolderItems& folder, const FolderItem& item)
{
    out->append(item.isDir ? "{\"isDir\":true,\"mtime\":" : "{\"isDir\":false,\"mtime\":");
    char mtime[kIsoSecondsLength];
    appendJsonAsciiString(out, mtime, writeIsoSecondsUtc(item.mtime, mtime));
    out->append(",\"name\":");
    const bool ascii = folder.isAsciiName(item) && item.nameSize <= 255;
    const QString decoded = ascii ? QString() : folder.decodedName(item);
    if (ascii)
        appendJsonAsciiString(out, folder.nameOf(item), item.nameSize);
    else
        appendJsonString(out, decoded);
    out->append(",\"size\":");
    appendJsonNumber(out, double(item.size));
    out->append(",\"suffix\":");
    if (ascii)
        appendAsciiSuffix(out, folder.nameOf(item), item.nameSize);
    else
        appendJsonString(out, lowerSuffix(decoded));
    out->append('}');
}
} // namespace

namespace {
// A large window's items are written on several threads, this many each time: the answer of a
// folder of 300,000 entries is some 30 MB, and each fresh page of it costs a fault.
constexpr int kItemsPerStretch = 4096;
constexpr int kWritingThreads = 4;
// Room for a stretch of usual names, so that it seldom grows.
constexpr int kStretchBytes = kItemsPerStretch * 128;

// The items [first, last) as they stand in the array, a comma before each but the window's first.
void appendStretch(QByteArray* out, const FolderItems& folder, int windowStart, int first, int last)
{
    for (int index = first; index < last; ++index) {
        if (index > windowStart)
            out->append(',');
        appendItem(out, folder, folder.items.at(index));
    }
}
} // namespace

QByteArray listingAnswer(const QString& path, const FolderItems& folder, int offset, int limit)
{
    const PageWindow window = pageWindow(folder.items.size(), offset, limit);
    QByteArray head("{\"items\":[");
    QByteArray tail("],\"itemsTotal\":");
    appendJsonNumber(&tail, window.total);
    tail.append(",\"limit\":");
    appendJsonNumber(&tail, window.limit);
    tail.append(",\"offset\":");
    appendJsonNumber(&tail, window.offset);
    tail.append(",\"ok\":true,\"path\":");
    appendJsonString(&tail, path);
    tail.append('}');

    // The stretches are written on several threads, then each copied to its place in the one
    // answer: the answer's fresh memory is filled by all of them at once.
    const int shown = std::max(0, window.end - window.offset);
    const int stretches = (shown + kItemsPerStretch - 1) / kItemsPerStretch;
    QVector<QByteArray> pieces(stretches);
    QByteArray* piecesData = pieces.data(); // detached here, before any thread writes
    forEachOnThreads(stretches, kWritingThreads, [&](int stretch) {
        const int first = window.offset + stretch * kItemsPerStretch;
        const int last = std::min(window.end, first + kItemsPerStretch);
        QByteArray piece;
        piece.reserve(kStretchBytes);
        appendStretch(&piece, folder, window.offset, first, last);
        piecesData[stretch] = piece;
    });
    std::vector<qint64> starts(size_t(stretches) + 1, head.size());
    for (int stretch = 0; stretch < stretches; ++stretch)
        starts[size_t(stretch) + 1] = starts[size_t(stretch)] + pieces.at(stretch).size();
    const qint64 size = starts.back() + tail.size();
    if (size > std::numeric_limits<int>::max())
        throw std::bad_alloc(); // larger than any answer can be: the job answers 500
    QByteArray out(int(size), Qt::Uninitialized);
    char* bytes = out.data();
    std::memcpy(bytes, head.constData(), size_t(head.size()));
    forEachOnThreads(stretches, kWritingThreads, [&](int stretch) {
        QByteArray& piece = piecesData[stretch];
        std::memcpy(bytes + starts[size_t(stretch)], piece.constData(), size_t(piece.size()));
        piece = QByteArray(); // its memory goes back while the others are copied
    });
    std::memcpy(bytes + starts.back(), tail.constData(), size_t(tail.size()));
    return out;
}
