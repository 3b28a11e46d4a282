#pragma once
// The text scanner that reads portix.json, its default and auth-sn.json. It searches
// rather than parses, so a damaged file still yields the keys that can be found.
#include <string>

namespace portix {

// Position of the value of the first "key" followed by ':' (at any depth), or npos.
size_t jsonFindValue(const std::string& text, const std::string& key);

// The string value of key with its escapes decoded; empty when absent or not a string.
std::string jsonGetString(const std::string& text, const std::string& key);

// true/false/1/0 at the value of key; fallback otherwise.
bool jsonGetBool(const std::string& text, const std::string& key, bool fallback);

// Decimal prefix (optional sign) of the text at the value of key; fallback when absent.
long long jsonGetNumberPrefix(const std::string& text, const std::string& key, long long fallback);

// Decimal prefix of a text ("12ab" -> 12, "x" -> 0), as atoi reads it.
long long decimalPrefix(const std::string& text, size_t position = 0);

// The value of one hexadecimal digit, either letter case; -1 for any other character.
int hexDigitValue(char c);

// A JSON string literal for text, quotes included, with every character escaped as needed.
std::string jsonQuote(const std::string& text);

} // namespace portix
