/*
 * Finds characters in a name that cannot be seen or should not be written, using ICU's Unicode
 * data for the hidden ones and code ranges for control characters.
 */
#include "server/accounts/name_characters.h"

#include "common/kept_bytes_text.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace {
// Graphic by category, yet drawn as nothing at all.
bool isBlankPattern(char32_t code) { return code == 0x2800; }

bool isHiddenCategory(UChar32 code)
{
    switch (u_charType(code)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return true;
    default:
        return false;
    }
}
} // namespace

bool isHiddenCharacter(char32_t code)
{
    const auto c = static_cast<UChar32>(code);
    // The category alone misses some: U+3164 counts as a letter but is ignorable, and the no-break
    // space U+00A0 is white space other than the plain one.
    return isHiddenCategory(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)
        || u_hasBinaryProperty(c, UCHAR_VARIATION_SELECTOR) || (u_isUWhiteSpace(c) && code != U' ')
        || isBlankPattern(code);
}

bool hasHiddenCharacter(const QString& name)
{
    // By code unit pairs rather than toUcs4(), which would read a lone surrogate as U+FFFD.
    for (int i = 0; i < name.size(); ++i) {
        char32_t code = name.at(i).unicode();
        // U+1F600 is stored as D83D DE00; unless joined, each half would count as a surrogate and
        // the name as hidden. A lone half stays as it is and is reported.
        if (QChar::isHighSurrogate(code) && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(name.at(i), name.at(i + 1));
            ++i;
        }
        if (isHiddenCharacter(code))
            return true;
    }
    return false;
}

bool hasUnwritableNameCharacter(const QString& name)
{
    const auto isC1Control = [](QChar c) { return c.unicode() >= 0x80 && c.unicode() <= 0x9f; };
    return holdsControlOrNoncharacter(name) || std::any_of(name.begin(), name.end(), isC1Control);
}
