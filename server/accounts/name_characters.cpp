#include "server/accounts/name_characters.h"

#include <QVector>

namespace {
// Characters of other categories that still draw nothing: the combining grapheme joiner and
// the Hangul fillers.
bool isBlankFiller(uint code)
{
    return code == 0x034F || code == 0x115F || code == 0x1160 || code == 0x3164 || code == 0xFFA0;
}

bool isHidden(uint code)
{
    switch (QChar::category(code)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return isBlankFiller(code);
    }
}
} // namespace

bool hasHiddenCharacter(const QString& name)
{
    const QVector<uint> codes = name.toUcs4();
    for (const uint code : codes) {
        if (isHidden(code))
            return true;
    }
    return false;
}
