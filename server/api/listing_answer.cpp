#include "server/api/listing_answer.h"

#include "server/api/json_text.h"
#include "server/api/page_json.h"

namespace {
// Room for one item besides its name and suffix.
constexpr int kItemBytes = 96;

// lowerSuffix for an ASCII name, without making text of it.
void appendAsciiSuffix(QByteArray* out, const QByteArray& name)
{
    const int dot = name.lastIndexOf('.');
    const int from = dot < 0 ? name.size() : dot + 1;
    char lower[256];
    const int size = name.size() - from;
    for (int index = 0; index < size; ++index) {
        const char byte = name.at(from + index);
        lower[index] = byte >= 'A' && byte <= 'Z' ? char(byte - 'A' + 'a') : byte;
    }
    appendJsonAsciiString(out, lower, size);
}

void appendItem(QByteArray* out, const FolderItem& item)
{
    out->append(item.isDir ? "{\"isDir\":true,\"mtime\":" : "{\"isDir\":false,\"mtime\":");
    char mtime[kIsoSecondsLength];
    appendJsonAsciiString(out, mtime, writeIsoSecondsUtc(item.mtime, mtime));
    out->append(",\"name\":");
    const bool ascii = item.isAsciiName() && item.name.size() <= 255;
    const QString decoded = ascii ? QString() : item.decodedName();
    if (ascii)
        appendJsonAsciiString(out, item.name.constData(), item.name.size());
    else
        appendJsonString(out, decoded);
    out->append(",\"size\":");
    appendJsonNumber(out, double(item.size));
    out->append(",\"suffix\":");
    if (ascii)
        appendAsciiSuffix(out, item.name);
    else
        appendJsonString(out, lowerSuffix(decoded));
    out->append('}');
}
} // namespace

QByteArray listingAnswer(const QString& path, const QVector<FolderItem>& items, int offset, int limit)
{
    const PageWindow window = pageWindow(items.size(), offset, limit);
    QByteArray out;
    int reserve = 128 + path.size() * 3;
    for (int index = window.offset; index < window.end; ++index)
        reserve += kItemBytes + 2 * items.at(index).name.size();
    out.reserve(reserve);
    out.append("{\"items\":[");
    for (int index = window.offset; index < window.end; ++index) {
        if (index > window.offset)
            out.append(',');
        appendItem(&out, items.at(index));
    }
    out.append("],\"itemsTotal\":");
    appendJsonNumber(&out, window.total);
    out.append(",\"limit\":");
    appendJsonNumber(&out, window.limit);
    out.append(",\"offset\":");
    appendJsonNumber(&out, window.offset);
    out.append(",\"ok\":true,\"path\":");
    appendJsonString(&out, path);
    out.append('}');
    return out;
}
