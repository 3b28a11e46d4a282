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
