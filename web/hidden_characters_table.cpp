// Prints the characters the name rule (server/accounts/name_characters) calls hidden as the
// body of a JavaScript regular-expression class ("\u{0}-\u{1f}..."), so that the pages mark
// exactly what the service refuses. Run when the front end is bundled.
#include "server/accounts/name_characters.h"

#include <cstdio>

namespace {
void printRange(char32_t first, char32_t last)
{
    std::printf("\\u{%x}", unsigned(first));
    if (last != first)
        std::printf("-\\u{%x}", unsigned(last));
}
} // namespace

int main()
{
    constexpr char32_t kLastCode = 0x10FFFF;
    bool inRange = false;
    char32_t first = 0;
    for (char32_t code = 0; code <= kLastCode; ++code) {
        const bool hidden = isHiddenCharacter(code);
        if (hidden && !inRange)
            first = code;
        else if (!hidden && inRange)
            printRange(first, code - 1);
        inRange = hidden;
    }
    if (inRange)
        printRange(first, kLastCode);
    std::printf("\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
}
