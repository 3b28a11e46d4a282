#include "common/kept_bytes_text.h"

#include <QTextCodec>
#include <QVector>

#include <algorithm>

namespace {
constexpr ushort kKeptBase = 0xDC00;

bool isKeptByte(ushort unit) { return unit >= 0xDC80 && unit <= 0xDCFF; }

// The length of the UTF-8 character starting at `at`, or 0 when the bytes there are none (a
// stray or overlong byte, a surrogate, past U+10FFFF); -1 when they could still become one but
// the bytes end first.
int utf8CharLength(const uchar* bytes, int at, int size, uint* decoded)
{
    const uchar lead = bytes[at];
    int length = 0;
    uint lowest = 0;
    *decoded = lead;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    uint point = lead & (0x7F >> length);
    for (int index = 1; index < length; ++index) {
        if (at + index >= size)
            return -1;
        const uchar next = bytes[at + index];
        if ((next & 0xC0) != 0x80)
            return 0;
        point = (point << 6) | (next & 0x3F);
        // Overlong, surrogate and too-large forms show in the first continuation byte already.
        if (index == 1 && ((length == 3 && lead == 0xE0 && next < 0xA0) || (length == 3 && lead == 0xED && next >= 0xA0)
                           || (length == 4 && lead == 0xF0 && next < 0x90) || (length == 4 && lead == 0xF4 && next >= 0x90)))
            return 0;
    }
    *decoded = point;
    return point >= lowest ? length : 0;
}

// Decodes `bytes`; with `pending`, an incomplete character at the end is left there for the
// next call instead of being kept byte by byte.
QString decodeKeeping(const QByteArray& bytes, QByteArray* pending)
{
    QString text;
    text.reserve(bytes.size());
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    const int size = bytes.size();
    for (int at = 0; at < size;) {
        uint point = 0;
        const int length = utf8CharLength(data, at, size, &point);
        if (length < 0 && pending) {
            *pending = bytes.mid(at);
            return text;
        }
        if (length <= 0) {
            text += QChar(ushort(kKeptBase + data[at]));
            ++at;
            continue;
        }
        // Each character on its own: QString::fromUtf8 would drop a U+FEFF it took for a mark.
        if (QChar::requiresSurrogates(point)) {
            text += QChar(QChar::highSurrogate(point));
            text += QChar(QChar::lowSurrogate(point));
        } else {
            text += QChar(ushort(point));
        }
        at += length;
    }
    if (pending)
        pending->clear();
    return text;
}

QByteArray encodeKeeping(const QChar* units, int size)
{
    QByteArray bytes;
    bytes.reserve(size);
    for (int at = 0; at < size; ++at) {
        const ushort unit = units[at].unicode();
        if (unit < 0x80) {
            bytes += char(unit);
        } else if (isKeptByte(unit)) {
            bytes += char(unit - kKeptBase);
        } else if (QChar::isHighSurrogate(unit) && at + 1 < size && units[at + 1].isLowSurrogate()) {
            bytes += QString(units + at, 2).toUtf8();
            ++at;
        } else if (QChar::isSurrogate(unit)) {
            bytes += '?';
        } else {
            bytes += QString(units + at, 1).toUtf8();
        }
    }
    return bytes;
}

// The process's local 8-bit codec: UTF-8 keeping stray bytes. State carries an incomplete
// character from one piece of a stream to the next.
class KeptBytesCodec : public QTextCodec {
public:
    QByteArray name() const override { return QByteArrayLiteral("UTF-8-kept-bytes"); }
    int mibEnum() const override { return -4080; }

protected:
    QString convertToUnicode(const char* in, int length, ConverterState* state) const override
    {
        QByteArray bytes;
        for (int index = 0; state && index < state->remainingChars && index < 3; ++index)
            bytes.append(char(state->state_data[index]));
        bytes.append(in, length);
        QByteArray pending;
        const QString text = decodeKeeping(bytes, state ? &pending : nullptr);
        if (state) {
            state->remainingChars = pending.size();
            for (int index = 0; index < pending.size(); ++index)
                state->state_data[index] = uint(uchar(pending.at(index)));
        }
        return text;
    }

    QByteArray convertFromUnicode(const QChar* in, int length, ConverterState*) const override
    {
        return encodeKeeping(in, length);
    }
};
} // namespace

QString keptBytesText(const QByteArray& bytes) { return decodeKeeping(bytes, nullptr); }

QByteArray keptBytesOf(const QString& text) { return encodeKeeping(text.constData(), text.size()); }

bool isControlOrNoncharacter(uint code)
{
    return code < 0x20 || code == 0x7f || (code >= 0xfdd0 && code <= 0xfdef) || (code & 0xfffe) == 0xfffe;
}

bool holdsControlOrNoncharacter(const QString& text)
{
    const QVector<uint> codes = text.toUcs4();
    return std::any_of(codes.begin(), codes.end(), [](uint code) { return isControlOrNoncharacter(code); });
}

namespace {
QString replacedForShowing(const QString& text, bool controlsToo)
{
    QString shown;
    shown.reserve(text.size());
    for (int index = 0; index < text.size(); ++index) {
        const QChar c = text.at(index);
        if (c.isHighSurrogate() && index + 1 < text.size() && text.at(index + 1).isLowSurrogate()) {
            const QChar low = text.at(index + 1);
            ++index;
            if (controlsToo && isControlOrNoncharacter(QChar::surrogateToUcs4(c, low))) {
                shown += QChar(QChar::ReplacementCharacter);
            } else {
                shown += c;
                shown += low;
            }
            continue;
        }
        const bool replaced = c.isSurrogate() || (controlsToo && isControlOrNoncharacter(c.unicode()));
        shown += replaced ? QChar(QChar::ReplacementCharacter) : c;
    }
    return shown;
}
} // namespace

QString shownText(const QString& text) { return replacedForShowing(text, false); }

QString shownXmlText(const QString& text) { return replacedForShowing(text, true); }

bool keepsItsBytes(const QString& text) { return keptBytesText(keptBytesOf(text)) == text; }

void keepBytesInLocalNames()
{
    // Qt keeps the codecs it is given for the life of the process.
    static KeptBytesCodec* const codec = new KeptBytesCodec;
    QTextCodec::setCodecForLocale(codec);
}
