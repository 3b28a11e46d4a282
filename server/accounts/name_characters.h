#pragma once
#include <QString>

// Names people read on screen (accounts, groups, shares, files) must show every character they
// hold: a character that draws nothing or acts instead of showing would let "ad\u200Bmin" or
// "admin\uFE0F" pass for "admin". One rule, from Unicode's own properties (ICU): default
// ignorable code points, white space other than the plain space, controls, format characters,
// private use, surrogates, line and paragraph separators, variation selectors, and the blank
// patterns that draw nothing (U+2800). New names are refused with one; stored ones keep loading
// as they are, and the pages mark each one (they are given this same rule when the front end is
// built, see web/hidden_characters_table.cpp).
bool isHiddenCharacter(char32_t code);
bool hasHiddenCharacter(const QString& name);

// The characters no name may hold, whatever it names: the file rule's (C0 controls, DEL and the
// noncharacters U+FDD0..U+FDEF, U+xxFFFE, U+xxFFFF, which no WebDAV listing can carry) and the
// C1 controls. Share, member, group, album, person, device and site names are judged as given,
// before any trimming, which would quietly drop a trailing U+0085 or tab; a new one holding such
// a character is refused with the file rule's code, kUnwritableNameCode.
bool hasUnwritableNameCharacter(const QString& name);
inline constexpr char kUnwritableNameCode[] = "unsafe_path";
