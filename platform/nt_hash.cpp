/*
 * Re-encodes a password, digests it and prints the digest as hex. utf16le produces the bytes, md4
 * pads its own copy of them and works through it in 64-byte blocks, and ntHash formats the sixteen
 * bytes that come back. Nothing is kept between calls, so the result depends on the text alone; an
 * empty password is hashed like any other.
 */
#include "platform/nt_hash.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace platform {
namespace {

// UTF-8 to UTF-16LE; a byte that starts no valid sequence stands for itself (Latin-1).
std::vector<uint8_t> utf16le(const std::string& text)
{
    std::vector<uint8_t> out;
    auto unit = [&](uint32_t value) {
        out.push_back(static_cast<uint8_t>(value & 0xff));
        out.push_back(static_cast<uint8_t>(value >> 8));
    };
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<uint8_t>(text[i]);
        // Zero marks a byte that cannot lead a sequence (0x80 to 0xbf, or 0xf8 and up) and makes
        // `valid` false below.
        const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        uint32_t code = length == 1 ? lead : length == 2 ? (lead & 0x1f) : length == 3 ? (lead & 0x0f) : (lead & 0x07);
        bool valid = length > 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            valid = (next & 0xc0) == 0x80;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20ac.
            code = (code << 6) | (next & 0x3f);
        }
        if (!valid) {
            unit(lead);
            // Only one byte is consumed, so the byte after a broken lead is tried as a lead
            // itself.
            ++i;
            continue;
        }
        // Needs a surrogate pair: U+1F600 leaves 0xf600, which gives 0xd83d and 0xde00.
        if (code >= 0x10000) {
            code -= 0x10000;
            unit(0xd800 | (code >> 10));
            unit(0xdc00 | (code & 0x3ff));
        } else {
            unit(code);
        }
        i += length;
    }
    return out;
}

uint32_t rotate(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// RFC 1320.
void md4(std::vector<uint8_t> message, uint8_t digest[16])
{
    const uint64_t bits = static_cast<uint64_t>(message.size()) * 8;
    message.push_back(0x80);
    // Stops at 56 to leave eight bytes for the bit count: 55 bytes of text fit one block, 56 need
    // two.
    while (message.size() % 64 != 56)
        message.push_back(0);
    for (int k = 0; k < 8; ++k)
        message.push_back(static_cast<uint8_t>(bits >> (8 * k)));
    uint32_t a0 = 0x67452301, b0 = 0xefcdab89, c0 = 0x98badcfe, d0 = 0x10325476;
    for (size_t block = 0; block < message.size(); block += 64) {
        uint32_t x[16];
        for (int k = 0; k < 16; ++k) {
            const uint8_t* p = &message[block + 4 * k];
            x[k] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        }
        uint32_t a = a0, b = b0, c = c0, d = d0;
        auto f = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
        auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
        auto h = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
        static const int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
        static const int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
        for (int k = 0; k < 16; ++k) {
            const uint32_t t = rotate(a + f(b, c, d) + x[k], s1[k % 4]);
            // The order matters: each word takes its neighbour's old value before that neighbour
            // is overwritten.
            a = d, d = c, c = b, b = t;
        }
        for (int k = 0; k < 16; ++k) {
            // Walks the words by column: 0, 4, 8, 12, 1, 5 and so on.
            const int index = (k % 4) * 4 + k / 4;
            const uint32_t t = rotate(a + g(b, c, d) + x[index] + 0x5a827999, s2[k % 4]);
            a = d, d = c, c = b, b = t;
        }
        for (int k = 0; k < 16; ++k) {
            const uint32_t t = rotate(a + h(b, c, d) + x[order3[k]] + 0x6ed9eba1, s3[k % 4]);
            a = d, d = c, c = b, b = t;
        }
        a0 += a, b0 += b, c0 += c, d0 += d;
    }
    const uint32_t words[4] = {a0, b0, c0, d0};
    for (int k = 0; k < 16; ++k)
        digest[k] = static_cast<uint8_t>(words[k / 4] >> (8 * (k % 4)));
}

} // namespace

std::string ntHash(const std::string& utf8Password)
{
    uint8_t digest[16];
    md4(utf16le(utf8Password), digest);
    std::string hex;
    // Two digits and the terminating null.
    char pair[3];
    for (const uint8_t byte : digest) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        hex += pair;
    }
    return hex;
}

} // namespace platform
