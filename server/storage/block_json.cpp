#include "server/storage/block_json.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {
// Below this, QJsonDocument writes a number that holds an integer as a plain integer.
constexpr qint64 kLargestPlainInteger = (qint64(1) << 53) - 1;

// What QJsonDocument writes for a single value, without the brackets around it.
QByteArray qtJsonValue(const QJsonValue& value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// Printable ASCII without quote or backslash is written as it is; hashes and most paths are.
bool needsNoEscape(const QString& text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || u > 0x7e || u == '"' || u == '\\')
            return false;
    }
    return true;
}
} // namespace

void appendJsonNumber(QByteArray& out, qint64 value)
{
    if (value < -kLargestPlainInteger || value > kLargestPlainInteger) {
        out += qtJsonValue(double(value));
        return;
    }
    char digits[24];
    int at = int(sizeof digits);
    quint64 rest = value < 0 ? quint64(-value) : quint64(value);
    do {
        digits[--at] = char('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0)
        digits[--at] = '-';
    out.append(digits + at, int(sizeof digits) - at);
}

void appendJsonString(QByteArray& out, const QString& text)
{
    if (!needsNoEscape(text)) {
        out += qtJsonValue(text);
        return;
    }
    out += '"';
    for (const QChar c : text)
        out += char(c.unicode());
    out += '"';
}

void appendBlockJson(QByteArray& out, const BlockSignature& block)
{
    out += "{\"index\":";
    appendJsonNumber(out, block.index);
    out += ",\"offset\":";
    appendJsonNumber(out, block.offset);
    out += ",\"sha256\":";
    appendJsonString(out, block.sha256);
    out += ",\"size\":";
    appendJsonNumber(out, block.size);
    out += ",\"weak\":";
    appendJsonNumber(out, block.weak);
    out += '}';
}
