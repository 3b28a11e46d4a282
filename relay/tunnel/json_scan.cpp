/*
 * Finds values in JSON-like text by searching for the quoted key and a colon, without building a
 * tree. The getters all start from that search and then read only the value's first characters,
 * each with its own result for a missing or unsuitable value. Quoting goes the other way and is
 * left to the JSON library.
 */
#include "relay/tunnel/json_scan.h"

#include <cctype>
#include <climits>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace portix {
namespace {

size_t skipSpace(const std::string& text, size_t position)
{
    // The cast matters: isspace is undefined for negative values, which bytes above 0x7F become
    // where char is signed.
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position])))
        ++position;
    return position;
}

// Four hex digits at position, or -1.
long hex4(const std::string& text, size_t position)
{
    if (position + 4 > text.size())
        return -1;
    long value = 0;
    for (size_t i = 0; i < 4; ++i) {
        const int digit = hexDigitValue(text[position + i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Picks the shortest UTF-8 form: the lead byte carries the length and top bits, each following
// byte six more. U+00E9 becomes C3 A9.
void appendUtf8(std::string& out, unsigned long code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Decodes a \u escape starting at the 'u'; returns the position after it. A lone or
// malformed escape keeps the letter literally, as the other unknown escapes do.
size_t decodeUnicodeEscape(const std::string& text, size_t position, std::string& out)
{
    const long first = hex4(text, position + 1);
    if (first < 0) {
        out += 'u';
        return position + 1;
    }
    // Past the 'u' and its four digits.
    size_t next = position + 5;
    unsigned long code = static_cast<unsigned long>(first);
    if (first >= 0xD800 && first <= 0xDBFF && next + 1 < text.size() && text[next] == '\\' && text[next + 1] == 'u') {
        const long second = hex4(text, next + 2);
        if (second >= 0xDC00 && second <= 0xDFFF) {
            code = 0x10000 + ((static_cast<unsigned long>(first) - 0xD800) << 10) + (static_cast<unsigned long>(second) - 0xDC00);
            next += 6;
        }
    }
    appendUtf8(out, code);
    return next;
}

} // namespace

// A match without a colon after it is a string value, not a key, and is passed over: in
// {"a":"port","port":8} the search for port skips the first hit and returns the position of 8. The
// key is compared as raw text, so one written with escapes in the file is not found.
size_t jsonFindValue(const std::string& text, const std::string& key)
{
    const std::string quoted = "\"" + key + "\"";
    size_t from = 0;
    for (;;) {
        const size_t match = text.find(quoted, from);
        if (match == std::string::npos)
            return std::string::npos;
        size_t position = skipSpace(text, match + quoted.size());
        if (position < text.size() && text[position] == ':')
            return skipSpace(text, position + 1);
        from = match + 1;
    }
}

std::string jsonGetString(const std::string& text, const std::string& key)
{
    size_t position = jsonFindValue(text, key);
    if (position == std::string::npos || position >= text.size() || text[position] != '"')
        return std::string();
    std::string value;
    ++position;
    while (position < text.size() && text[position] != '"') {
        // A backslash as the very last character has nothing to escape and is kept as it is.
        if (text[position] != '\\' || position + 1 >= text.size()) {
            value += text[position++];
            continue;
        }
        const char escaped = text[position + 1];
        switch (escaped) {
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        // The decoder returns the next position itself, so this continues the while loop and skips
        // the += 2 below.
        case 'u': position = decodeUnicodeEscape(text, position + 1, value); continue;
        // Covers the escaped quote, backslash and slash, which stand for themselves.
        default: value += escaped; break;
        }
        position += 2;
    }
    // Text that ends before the closing quote still returns what was read.
    return value;
}

bool jsonGetBool(const std::string& text, const std::string& key, bool fallback)
{
    const size_t position = jsonFindValue(text, key);
    if (position == std::string::npos || position >= text.size())
        return fallback;
    // Only the beginning of the value is compared, so 10 reads as true through its first digit. A
    // quoted "true" starts with a quote and gives the fallback.
    if (text.compare(position, 4, "true") == 0)
        return true;
    if (text.compare(position, 5, "false") == 0)
        return false;
    if (text[position] == '1')
        return true;
    if (text[position] == '0')
        return false;
    return fallback;
}

long long decimalPrefix(const std::string& text, size_t position)
{
    position = skipSpace(text, position);
    bool negative = false;
    if (position < text.size() && (text[position] == '-' || text[position] == '+')) {
        negative = text[position] == '-';
        ++position;
    }
    long long value = 0;
    while (position < text.size() && std::isdigit(static_cast<unsigned char>(text[position]))) {
        // Below a tenth of the maximum, value * 10 + 9 still fits, which keeps the signed
        // arithmetic from overflowing. Later digits are only stepped over.
        if (value < LLONG_MAX / 10)
            value = value * 10 + (text[position] - '0');
        ++position;
    }
    return negative ? -value : value;
}

long long jsonGetNumberPrefix(const std::string& text, const std::string& key, long long fallback)
{
    const size_t position = jsonFindValue(text, key);
    // The fallback covers a missing key only. A value that does not start with a number gives 0,
    // and so does a quoted "80", since the scan stops at the quote.
    return position == std::string::npos ? fallback : decimalPrefix(text, position);
}

std::string jsonQuote(const std::string& text)
{
    // Bytes that are not UTF-8 become U+FFFD, so the result is always valid JSON.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The negative result lets hex4 tell a bad digit from a real 0.
int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace portix
