/*
 * Writes JSON strings and numbers straight into a byte buffer. Short ASCII text and whole numbers
 * are formatted by hand, and the rest is handed to QJsonDocument, so both routes must produce the
 * same bytes.
 */
#include "server/api/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace {
// Doubles below this print as whole numbers with no exponent.
constexpr double kExactIntegerLimit = 9007199254740992.0; // 2^53

// The value's text as QJsonDocument writes it inside an array: `[text]`.
QByteArray qtJsonText(const QJsonValue& value)
{
    // The value is wrapped in an array to make a document, then the brackets are cut off: 0.5
    // becomes "[0.5]", and the middle three bytes are kept.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

char hexDigit(uint value) { return char(value < 10 ? '0' + value : 'a' + value - 10); }
} // namespace

void appendJsonAsciiString(QByteArray* out, const char* bytes, int size)
{
    out->append('"');
    int plainFrom = 0;
    for (int index = 0; index < size; ++index) {
        const uchar byte = uchar(bytes[index]);
        if (byte >= 0x20 && byte != '"' && byte != '\\')
            continue;
        // Plain bytes are copied in runs, not singly. For a"b the quote at index 1 flushes "a",
        // the escape follows, and "b" goes out after the loop.
        out->append(bytes + plainFrom, index - plainFrom);
        plainFrom = index + 1;
        char escape[6] = {'\\', 0, 0, 0, 0, 0};
        int length = 2;
        switch (byte) {
        case '"': escape[1] = '"'; break;
        case '\\': escape[1] = '\\'; break;
        case '\b': escape[1] = 'b'; break;
        case '\f': escape[1] = 'f'; break;
        case '\n': escape[1] = 'n'; break;
        case '\r': escape[1] = 'r'; break;
        case '\t': escape[1] = 't'; break;
        default:
            escape[1] = 'u';
            escape[2] = '0';
            escape[3] = '0';
            escape[4] = hexDigit(byte >> 4);
            escape[5] = hexDigit(byte & 0xf);
            length = 6;
        }
        out->append(escape, length);
    }
    out->append(bytes + plainFrom, size - plainFrom);
    out->append('"');
}

void appendJsonString(QByteArray* out, const QString& text)
{
    char ascii[256];
    const int size = text.size();
    if (size <= int(sizeof ascii)) {
        const QChar* units = text.constData();
        int index = 0;
        for (; index < size && units[index].unicode() < 0x80; ++index)
            ascii[index] = char(units[index].unicode());
        if (index == size) {
            appendJsonAsciiString(out, ascii, size);
            return;
        }
    }
    // Longer or non-ASCII text: Qt's own escaping and UTF-8, whatever its rules for odd surrogates.
    out->append(qtJsonText(QJsonValue(text)));
}

void appendJsonNumber(QByteArray* out, double value)
{
    // Negative zero is left to Qt because an integer would lose its sign. NaN and infinity fail
    // the first comparison and go there too.
    if (std::fabs(value) < kExactIntegerLimit && value == std::floor(value) && !(value == 0 && std::signbit(value))) {
        char digits[24];
        int at = sizeof digits;
        qint64 rest = qint64(value);
        const bool negative = rest < 0;
        if (negative)
            rest = -rest;
        // Digits fill the buffer from its end, so -120 is stored as 0, 2, 1 and then the sign.
        // Testing after the step lets zero still produce one digit.
        do {
            digits[--at] = char('0' + rest % 10);
            rest /= 10;
        } while (rest > 0);
        if (negative)
            digits[--at] = '-';
        out->append(digits + at, int(sizeof digits) - at);
        return;
    }
    out->append(qtJsonText(QJsonValue(value)));
}
