/*
 * Encrypts and authenticates data with ChaCha20-Poly1305 and computes SHA-256 hashes and HMACs,
 * using only code in this file. Sealing encrypts in place and then tags the ciphertext; opening
 * computes the tag first and decrypts only on a match. Poly1305 and SHA-256 both take input in
 * pieces through feedBlocks, which carries a partial block in the state between calls, so a state
 * must be initialised, updated any number of times and finished once. SHA-256 blocks go to a
 * portable or a processor-assisted routine, chosen once per process. The self-tests compare the
 * results with known answers.
 */
#include "relay/direct/crypto.h"

#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Says only that the compiler can build the SHA instructions; whether the processor has them is
// asked at run time by shaNiCpuFlags.
#define PORTIX_HAVE_SHANI 1
#endif

namespace portix {
namespace {

// Builds the word byte by byte, so p needs no alignment and the result is the same on any host
// byte order: 01 02 03 04 gives 0x04030201.
uint32_t load32le(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
        | (static_cast<uint32_t>(p[3]) << 24);
}

void store32le(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void store64le(uint8_t* p, uint64_t v)
{
    store32le(p, static_cast<uint32_t>(v));
    store32le(p + 4, static_cast<uint32_t>(v >> 32));
}

// The most significant byte comes first, as SHA-256 wants: 01 02 03 04 gives 0x01020304.
uint32_t load32be(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8)
        | static_cast<uint32_t>(p[3]);
}

void store32be(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// For both rotations n must be 1 to 31: with 0 the other shift would be by 32, which is undefined
// for a 32-bit value.
uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
uint32_t rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

// ---- ChaCha20 --------------------------------------------------------------------------

constexpr uint32_t kChaChaConstants[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// Expands to several statements and evaluates its arguments repeatedly, so pass plain array
// elements and never use it as the body of an unbraced if or loop. The last line has no semicolon
// because the call supplies it.
#define PORTIX_QR(a, b, c, d)                                                                                          \
    a += b;                                                                                                            \
    d = rotl(d ^ a, 16);                                                                                               \
    c += d;                                                                                                            \
    b = rotl(b ^ c, 12);                                                                                               \
    a += b;                                                                                                            \
    d = rotl(d ^ a, 8);                                                                                                \
    c += d;                                                                                                            \
    b = rotl(b ^ c, 7)

// Produces one 64-byte keystream block as 16 words. The input is four constant words, eight key
// words, the block counter and three nonce words, so a different counter under the same key and
// nonce gives a different block.
void chachaWords(const ChaCha20Key& key, uint32_t counter, const uint8_t nonce[12], uint32_t out[16])
{
    uint32_t input[16];
    for (int i = 0; i < 4; ++i)
        input[i] = kChaChaConstants[i];
    for (int i = 0; i < 8; ++i)
        input[4 + i] = key.words[i];
    input[12] = counter;
    input[13] = load32le(nonce);
    input[14] = load32le(nonce + 4);
    input[15] = load32le(nonce + 8);
    uint32_t x[16];
    std::memcpy(x, input, sizeof x);
#pragma GCC unroll 10
    // Each pass is two rounds, 20 in all: the first four calls mix the columns of the 4 by 4
    // state, the last four its diagonals. The order of the two groups matters.
    for (int round = 0; round < 10; ++round) {
        PORTIX_QR(x[0], x[4], x[8], x[12]);
        PORTIX_QR(x[1], x[5], x[9], x[13]);
        PORTIX_QR(x[2], x[6], x[10], x[14]);
        PORTIX_QR(x[3], x[7], x[11], x[15]);
        PORTIX_QR(x[0], x[5], x[10], x[15]);
        PORTIX_QR(x[1], x[6], x[11], x[12]);
        PORTIX_QR(x[2], x[7], x[8], x[13]);
        PORTIX_QR(x[3], x[4], x[9], x[14]);
    }
    // Adding the input back is what keeps the block from being run backwards to the key; the
    // rounds alone are reversible.
    for (int i = 0; i < 16; ++i)
        out[i] = x[i] + input[i];
}

#undef PORTIX_QR

// ---- SHA-256 ---------------------------------------------------------------------------

alignas(16) constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Starting state shared by sha256Init and by the comparison in shaNiUsable.
constexpr uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Asks the processor for every instruction set that sha256BlocksShaNi is compiled with; a missing
// one would stop the process with an illegal instruction.
bool shaNiCpuFlags()
{
#ifdef PORTIX_HAVE_SHANI
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 0 returns the highest leaf the processor knows. Below 7 there is no leaf 7 to read the
    // SHA bit from.
    if (!__get_cpuid(0, &a, &b, &c, &d) || a < 7)
        return false;
    __get_cpuid(1, &a, &b, &c, &d);
    // Bits 9 and 19 are SSSE3 and SSE4.1, needed for the byte shuffles and the blends around the
    // SHA instructions.
    if (!(c & (1u << 9)) || !(c & (1u << 19)))
        return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 29)) != 0;
#else
    return false;
#endif
}

bool decideShaNi()
{
    // Initialised once even when several threads arrive together. shaNiUsable must call the two
    // block routines directly: going through sha256Blocks would re-enter this initialisation while
    // it is still running.
    static bool decided = shaNiUsable();
    return decided;
}

// Expects lower-case hex of exactly 2 * n digits. A shorter string fails at its terminator, before
// anything past it is read, and the final test rejects a longer one.
bool hexEquals(const uint8_t* bytes, size_t n, const char* hex)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        if (hex[2 * i] != digits[bytes[i] >> 4] || hex[2 * i + 1] != digits[bytes[i] & 15])
            return false;
    }
    return hex[2 * n] == '\0';
}

// The streaming half of an update: tops up the block a previous call left partly filled,
// hands whole blocks to `blocks(data, count)` straight from the input and keeps the tail.
template <size_t BlockSize, typename Blocks>
void feedBlocks(uint8_t* buffer, size_t& filled, const uint8_t* data, size_t length, Blocks blocks)
{
    // On entry and on return filled is below BlockSize. With 64-byte blocks, filled 60 and 140 new
    // bytes, 4 complete the buffer, 128 go through as two whole blocks and 8 are left in the
    // buffer.
    if (filled > 0) {
        size_t take = BlockSize - filled;
        if (take > length)
            take = length;
        std::memcpy(buffer + filled, data, take);
        filled += take;
        data += take;
        length -= take;
        // The input ran out before the block was full; going on would process stale buffer bytes.
        if (filled < BlockSize)
            return;
        blocks(buffer, 1);
        filled = 0;
    }
    // Whole blocks are read where they lie, so large inputs are not copied through the buffer.
    if (length >= BlockSize) {
        blocks(data, length / BlockSize);
        data += length - length % BlockSize;
        length %= BlockSize;
    }
    // Here the buffer is empty, so the tail goes to its start. With no tail nothing is copied,
    // which lets sha256(nullptr, 0) pass through without touching the pointer.
    if (length > 0) {
        std::memcpy(buffer, data, length);
        filled = length;
    }
}

} // namespace

// Converts the key bytes to words once, so that each block can use them directly.
ChaCha20Key chacha20KeyLoad(const uint8_t key[32])
{
    ChaCha20Key k;
    for (int i = 0; i < 8; ++i)
        k.words[i] = load32le(key + 4 * i);
    return k;
}

std::array<uint8_t, 64> chacha20Block(const ChaCha20Key& key, uint32_t counter, const uint8_t nonce[12])
{
    uint32_t words[16];
    chachaWords(key, counter, nonce, words);
    std::array<uint8_t, 64> out{};
    for (int i = 0; i < 16; ++i)
        store32le(out.data() + 4 * i, words[i]);
    return out;
}

// Works in place, and the same call both encrypts and decrypts, since XOR with the same stream
// undoes itself. From counter 1, 130 bytes use blocks 1 and 2 whole and the first 2 bytes of block
// 3.
void chacha20Xor(const ChaCha20Key& key, uint32_t counter, const uint8_t nonce[12], uint8_t* data, size_t length)
{
    uint32_t words[16];
    // Whole blocks word by word; the last partial block byte by byte.
    while (length >= 64) {
        chachaWords(key, counter++, nonce, words);
        for (int i = 0; i < 16; ++i)
            store32le(data + 4 * i, load32le(data + 4 * i) ^ words[i]);
        data += 64;
        length -= 64;
    }
    if (length > 0) {
        // The unused rest of this block is thrown away, so a message cannot be continued by a
        // second call after a partial block.
        const std::array<uint8_t, 64> stream = chacha20Block(key, counter, nonce);
        for (size_t i = 0; i < length; ++i)
            data[i] ^= stream[i];
    }
}

// ---- Poly1305 (26-bit limbs, 64-bit products) -------------------------------------------

Poly1305State poly1305Init(const uint8_t key[32])
{
    Poly1305State st;
    // Splits the first 16 key bytes into limbs starting at bits 0, 26, 52, 78 and 104. Limb 1, for
    // instance, starts at byte 3 plus 2 bits. The masks also clear the bits that Poly1305 requires
    // to be zero in r, which is why they differ from one another.
    st.r[0] = load32le(key) & 0x3ffffff;
    st.r[1] = (load32le(key + 3) >> 2) & 0x3ffff03;
    st.r[2] = (load32le(key + 6) >> 4) & 0x3ffc0ff;
    st.r[3] = (load32le(key + 9) >> 6) & 0x3f03fff;
    st.r[4] = (load32le(key + 12) >> 8) & 0x00fffff;
    // The second half of the key is only added at the very end, in poly1305Finish. The accumulator
    // h starts at zero from the struct's own initialisers.
    for (int i = 0; i < 4; ++i)
        st.s[i] = load32le(key + 16 + 4 * i);
    return st;
}

// For each 16-byte block computes h = (h + block) * r modulo 2^130 - 5. Bytes beyond the last
// multiple of 16 are ignored, so callers pass whole blocks.
void poly1305Blocks(Poly1305State& st, const uint8_t* m, size_t bytes, uint32_t highBit)
{
    // A full block counts as having an extra 1 bit at position 128. Limb 4 starts at bit 104, so
    // that is its bit 24.
    const uint32_t hibit = highBit ? (1u << 24) : 0;
    const uint64_t r0 = st.r[0], r1 = st.r[1], r2 = st.r[2], r3 = st.r[3], r4 = st.r[4];
    // Products that land at 2^130 or above wrap round multiplied by 5, because 2^130 equals 5
    // modulo the prime.
    const uint64_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
    uint32_t h0 = st.h[0], h1 = st.h[1], h2 = st.h[2], h3 = st.h[3], h4 = st.h[4];
    while (bytes >= 16) {
        h0 += load32le(m) & 0x3ffffff;
        h1 += (load32le(m + 3) >> 2) & 0x3ffffff;
        h2 += (load32le(m + 6) >> 4) & 0x3ffffff;
        h3 += (load32le(m + 9) >> 6) & 0x3ffffff;
        h4 += (load32le(m + 12) >> 8) | hibit;
        // The r and s values are 64-bit, so each product is computed in 64 bits. With h limbs
        // little over 27 bits and multipliers under 29, five products fit with room to spare.
        const uint64_t d0 = h0 * r0 + h1 * s4 + h2 * s3 + h3 * s2 + h4 * s1;
        uint64_t d1 = h0 * r1 + h1 * r0 + h2 * s4 + h3 * s3 + h4 * s2;
        uint64_t d2 = h0 * r2 + h1 * r1 + h2 * r0 + h3 * s4 + h4 * s3;
        uint64_t d3 = h0 * r3 + h1 * r2 + h2 * r1 + h3 * r0 + h4 * s4;
        uint64_t d4 = h0 * r4 + h1 * r3 + h2 * r2 + h3 * r1 + h4 * r0;
        // Carries run from limb to limb, each keeping 26 bits and handing the rest on.
        uint32_t c = static_cast<uint32_t>(d0 >> 26);
        h0 = static_cast<uint32_t>(d0) & 0x3ffffff;
        d1 += c;
        c = static_cast<uint32_t>(d1 >> 26);
        h1 = static_cast<uint32_t>(d1) & 0x3ffffff;
        d2 += c;
        c = static_cast<uint32_t>(d2 >> 26);
        h2 = static_cast<uint32_t>(d2) & 0x3ffffff;
        d3 += c;
        c = static_cast<uint32_t>(d3 >> 26);
        h3 = static_cast<uint32_t>(d3) & 0x3ffffff;
        d4 += c;
        c = static_cast<uint32_t>(d4 >> 26);
        h4 = static_cast<uint32_t>(d4) & 0x3ffffff;
        // What leaves the top limb is a multiple of 2^130 and so comes back into the lowest limb
        // times 5.
        h0 += c * 5;
        c = h0 >> 26;
        h0 &= 0x3ffffff;
        // h1 may end slightly over 26 bits. The next block has room for that, and poly1305Finish
        // settles it.
        h1 += c;
        m += 16;
        bytes -= 16;
    }
    st.h[0] = h0;
    st.h[1] = h1;
    st.h[2] = h2;
    st.h[3] = h3;
    st.h[4] = h4;
}

// The tag depends on the bytes alone, not on how they are cut into calls. Blocks passed from here
// are full, hence the high bit of 1.
void poly1305Update(Poly1305State& st, const uint8_t* data, size_t length)
{
    feedBlocks<16>(st.buffer, st.filled, data, length,
                   [&st](const uint8_t* blocks, size_t count) { poly1305Blocks(st, blocks, count * 16, 1); });
}

// Uses up the state: the final reduction is not written back to st.h, so start a new message with
// poly1305Init.
Tag16 poly1305Finish(Poly1305State& st)
{
    // A short last block carries its own end marker: with 5 bytes left, buffer[5] becomes 1 and
    // bytes 6 to 15 become 0. The high bit passed is therefore 0. filled is below 16 here, so the
    // marker always fits.
    if (st.filled > 0) {
        st.buffer[st.filled] = 1;
        for (size_t i = st.filled + 1; i < 16; ++i)
            st.buffer[i] = 0;
        poly1305Blocks(st, st.buffer, 16, 0);
        st.filled = 0;
    }
    uint32_t h0 = st.h[0], h1 = st.h[1], h2 = st.h[2], h3 = st.h[3], h4 = st.h[4];
    // Starts at h1, the limb the block loop may leave over 26 bits, and goes once round through
    // the top limb.
    uint32_t c = h1 >> 26;
    h1 &= 0x3ffffff;
    h2 += c;
    c = h2 >> 26;
    h2 &= 0x3ffffff;
    h3 += c;
    c = h3 >> 26;
    h3 &= 0x3ffffff;
    h4 += c;
    c = h4 >> 26;
    h4 &= 0x3ffffff;
    h0 += c * 5;
    c = h0 >> 26;
    h0 &= 0x3ffffff;
    h1 += c;

    // h - p, kept by mask when it did not go negative.
    uint32_t g0 = h0 + 5;
    c = g0 >> 26;
    g0 &= 0x3ffffff;
    uint32_t g1 = h1 + c;
    c = g1 >> 26;
    g1 &= 0x3ffffff;
    uint32_t g2 = h2 + c;
    c = g2 >> 26;
    g2 &= 0x3ffffff;
    uint32_t g3 = h3 + c;
    c = g3 >> 26;
    g3 &= 0x3ffffff;
    // Adding 5 and taking away 2^130 together subtract the prime. If h was smaller than the prime,
    // this limb wraps below zero and its top bit is set.
    const uint32_t g4 = h4 + c - (1u << 26);
    // Top bit set gives 1 - 1 = 0, which keeps h; top bit clear gives 0 - 1, all ones, which takes
    // g. Choosing by mask avoids a branch that depends on secret data.
    uint32_t mask = (g4 >> 31) - 1;
    const uint32_t keep = ~mask;
    h0 = (h0 & keep) | (g0 & mask);
    h1 = (h1 & keep) | (g1 & mask);
    h2 = (h2 & keep) | (g2 & mask);
    h3 = (h3 & keep) | (g3 & mask);
    h4 = (h4 & keep) | (g4 & mask);

    // Packs five 26-bit limbs into four 32-bit words: w0 takes all of h0 and the low 6 bits of h1,
    // w1 the other 20 bits of h1 and 12 of h2. Bits from 128 up are dropped.
    const uint32_t w0 = h0 | (h1 << 26);
    const uint32_t w1 = (h1 >> 6) | (h2 << 20);
    const uint32_t w2 = (h2 >> 12) | (h3 << 14);
    const uint32_t w3 = (h3 >> 18) | (h4 << 8);
    // Adds the second key half as one 128-bit number. f >> 32 carries into the next word, and the
    // carry out of the last is discarded.
    uint64_t f = static_cast<uint64_t>(w0) + st.s[0];
    Tag16 tag{};
    store32le(tag.data(), static_cast<uint32_t>(f));
    f = static_cast<uint64_t>(w1) + st.s[1] + (f >> 32);
    store32le(tag.data() + 4, static_cast<uint32_t>(f));
    f = static_cast<uint64_t>(w2) + st.s[2] + (f >> 32);
    store32le(tag.data() + 8, static_cast<uint32_t>(f));
    f = static_cast<uint64_t>(w3) + st.s[3] + (f >> 32);
    store32le(tag.data() + 12, static_cast<uint32_t>(f));
    return tag;
}

// ---- AEAD ------------------------------------------------------------------------------

Tag16 aeadTag(const ChaCha20Key& key, const uint8_t nonce[12], const uint8_t* aad, size_t aadLength,
              const uint8_t* cipher, size_t cipherLength)
{
    // Block 0 of the keystream supplies the one-time Poly1305 key, of which the first 32 bytes are
    // used. Data is encrypted from block 1, so the two never share stream bytes.
    const std::array<uint8_t, 64> block = chacha20Block(key, 0, nonce);
    Poly1305State st = poly1305Init(block.data());
    static const uint8_t zeros[16] = {};
    poly1305Update(st, aad, aadLength);
    // Fills up to a block boundary: 12 bytes of aad get 4 zeros, 32 bytes get none. The ciphertext
    // then starts on a fresh block.
    if (aadLength % 16)
        poly1305Update(st, zeros, 16 - aadLength % 16);
    poly1305Update(st, cipher, cipherLength);
    if (cipherLength % 16)
        poly1305Update(st, zeros, 16 - cipherLength % 16);
    // The two byte counts close the input, so moving bytes between aad and ciphertext, or adding
    // zeros to either, changes the tag.
    uint8_t lengths[16];
    store64le(lengths, aadLength);
    store64le(lengths + 8, cipherLength);
    poly1305Update(st, lengths, 16);
    return poly1305Finish(st);
}

bool tagsEqual(const uint8_t* a, const uint8_t* b)
{
    // Collects differences instead of stopping at the first, so the time taken does not show how
    // many leading bytes matched.
    uint8_t diff = 0;
    for (int i = 0; i < 16; ++i)
        diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// A nonce must not be used twice with the same key: both messages would be XORed with the same
// stream, and the one-time tag key would repeat.
void aeadSeal(const ChaCha20Key& key, const uint8_t nonce[12], const uint8_t* aad, size_t aadLength, uint8_t* data,
              size_t length, uint8_t tagOut[16])
{
    chacha20Xor(key, 1, nonce, data, length);
    const Tag16 tag = aeadTag(key, nonce, aad, aadLength, data, length);
    std::memcpy(tagOut, tag.data(), 16);
}

bool aeadOpen(const ChaCha20Key& key, const uint8_t nonce[12], const uint8_t* aad, size_t aadLength, uint8_t* data,
              size_t length, const uint8_t tag[16])
{
    // data still holds the ciphertext, which is what aeadSeal tagged, so this must come before the
    // XOR below.
    const Tag16 expected = aeadTag(key, nonce, aad, aadLength, data, length);
    if (!tagsEqual(expected.data(), tag))
        return false;
    chacha20Xor(key, 1, nonce, data, length);
    return true;
}

// ---- SHA-256 ---------------------------------------------------------------------------

void sha256BlocksPortable(uint32_t state[8], const uint8_t* data, size_t blocks)
{
    uint32_t w[64];
    while (blocks-- > 0) {
        for (int i = 0; i < 16; ++i)
            w[i] = load32be(data + 4 * i);
        // Extends the 16 message words to 64, each built from the words 2, 7, 15 and 16 places
        // back.
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
                 h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const uint32_t ch = (e & f) ^ (~e & g);
            const uint32_t t1 = h + S1 + ch + kSha256K[i] + w[i];
            const uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = S0 + maj;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adds the result to the state the block started from, which chains each block to those
        // before it.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
        data += 64;
    }
}

#ifdef PORTIX_HAVE_SHANI
__attribute__((target("sha,sse4.1,ssse3"))) void sha256BlocksShaNi(uint32_t state[8], const uint8_t* data,
                                                                      size_t blocks)
{
    // Shuffle mask that reverses the bytes within each 32-bit word, doing the work of load32be for
    // four words at once.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The SHA instructions want the eight state words grouped as ABEF and CDGH instead of in
    // order. The comments at the line ends give each register from its highest word to its lowest.
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));        // DCBA
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)); // HGFE
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                                            // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);                                      // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                              // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                   // CDGH
    while (blocks-- > 0) {
        const __m128i abefSave = state0;
        const __m128i cdghSave = state1;
        __m128i w[16];
#pragma GCC unroll 16
        // Each step does four rounds, 64 in all. The first four steps load the message and the
        // others derive four new schedule words from the previous sixteen.
        for (int i = 0; i < 16; ++i) {
            if (i < 4) {
                w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
            } else {
                const __m128i partial = _mm_sha256msg1_epu32(w[i - 4], w[i - 3]);
                // Shifting the pair by one word picks out the four words seven places back, which
                // neither message instruction adds by itself.
                const __m128i added = _mm_add_epi32(partial, _mm_alignr_epi8(w[i - 1], w[i - 2], 4));
                w[i] = _mm_sha256msg2_epu32(added, w[i - 1]);
            }
            // This is an aligned load, so kSha256K must keep its 16-byte alignment.
            __m128i msg = _mm_add_epi32(w[i], _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * i)));
            // Does two rounds with the low two words of msg and returns the new ABEF; the old ABEF
            // serves as the new CDGH, so the two registers swap roles. The shuffle then brings
            // down the high two words, and the second call swaps the roles back.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        }
        state0 = _mm_add_epi32(state0, abefSave);
        state1 = _mm_add_epi32(state1, cdghSave);
        data += 64;
    }
    // Puts the words back in A to H order, so both block routines leave the same layout in state.
    tmp = _mm_shuffle_epi32(state0, 0x1B);       // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);    // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0); // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);    // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}
#else
// Keeps the function callable on other processors. sha256Blocks does not choose it there, as
// shaNiCpuFlags returns false.
void sha256BlocksShaNi(uint32_t state[8], const uint8_t* data, size_t blocks)
{
    sha256BlocksPortable(state, data, blocks);
}
#endif

// Goes beyond the processor's flags: the fast routine must also give the portable one's result.
// The flag test has to come first, since running the routine without support would crash.
bool shaNiUsable()
{
    if (!shaNiCpuFlags())
        return false;
    uint8_t buffer[192];
    // The cast wraps modulo 256, so i = 0 gives 7 and i = 1 gives -118, stored as 138. All 192
    // bytes differ.
    for (int i = 0; i < 192; ++i)
        buffer[i] = static_cast<uint8_t>(7 - 125 * i);
    uint32_t portable[8];
    uint32_t accelerated[8];
    std::memcpy(portable, kSha256Init, sizeof portable);
    std::memcpy(accelerated, kSha256Init, sizeof accelerated);
    // Three blocks in one call also test that the state is carried properly from block to block.
    sha256BlocksPortable(portable, buffer, 3);
    sha256BlocksShaNi(accelerated, buffer, 3);
    return std::memcmp(portable, accelerated, sizeof portable) == 0;
}

bool shaNiInUse() { return decideShaNi(); }

void sha256Blocks(uint32_t words[8], const uint8_t* data, size_t blocks)
{
    if (decideShaNi())
        sha256BlocksShaNi(words, data, blocks);
    else
        sha256BlocksPortable(words, data, blocks);
}

// Required before the first update: a merely constructed state has all-zero words, not the SHA-256
// starting values.
void sha256Init(Sha256State& st)
{
    std::memcpy(st.words, kSha256Init, sizeof st.words);
    st.bits = 0;
    st.filled = 0;
}

void sha256Update(Sha256State& st, const uint8_t* data, size_t length)
{
    // Counts message bits only. The padding in sha256Final is written straight to the block, so it
    // does not disturb the total.
    st.bits += static_cast<uint64_t>(length) * 8;
    feedBlocks<64>(st.block, st.filled, data, length,
                   [&st](const uint8_t* blocks, size_t count) { sha256Blocks(st.words, blocks, count); });
}

Digest32 sha256Final(Sha256State& st)
{
    const uint64_t bits = st.bits;
    // filled is at most 63 between updates, so there is always room for this marker byte.
    st.block[st.filled++] = 0x80;
    // The last 8 bytes of the final block hold the length. With 55 bytes left over, the marker
    // makes 56 and one block is enough; with 56 it makes 57, so this block is zero-filled and the
    // length goes into another.
    if (st.filled > 56) {
        std::memset(st.block + st.filled, 0, 64 - st.filled);
        sha256Blocks(st.words, st.block, 1);
        st.filled = 0;
    }
    std::memset(st.block + st.filled, 0, 56 - st.filled);
    // Writes the bit count with its highest byte first: for "abc" it is 24, so the last byte is
    // 0x18 and the seven before it are 0.
    for (int i = 0; i < 8; ++i)
        st.block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    sha256Blocks(st.words, st.block, 1);
    Digest32 out{};
    for (int i = 0; i < 8; ++i)
        store32be(out.data() + 4 * i, st.words[i]);
    return out;
}

Digest32 sha256(const uint8_t* data, size_t length)
{
    Sha256State st;
    sha256Init(st);
    sha256Update(st, data, length);
    return sha256Final(st);
}

Digest32 hmacSha256(const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength)
{
    uint8_t block[64] = {};
    // A key over 64 bytes is replaced by its 32-byte hash; a shorter one is used as it is. Either
    // way the rest of the block stays zero.
    if (keyLength > 64) {
        const Digest32 hashed = sha256(key, keyLength);
        std::memcpy(block, hashed.data(), hashed.size());
    } else if (keyLength > 0) {
        std::memcpy(block, key, keyLength);
    }
    uint8_t pad[64];
    for (int i = 0; i < 64; ++i)
        pad[i] = block[i] ^ 0x36;
    // The inner hash covers the key pad and then the message; the outer one covers the other pad
    // and the inner digest. Each needs its own fresh state.
    Sha256State inner;
    sha256Init(inner);
    sha256Update(inner, pad, 64);
    sha256Update(inner, message, messageLength);
    const Digest32 innerDigest = sha256Final(inner);
    for (int i = 0; i < 64; ++i)
        pad[i] = block[i] ^ 0x5c;
    Sha256State outer;
    sha256Init(outer);
    sha256Update(outer, pad, 64);
    sha256Update(outer, innerDigest.data(), innerDigest.size());
    return sha256Final(outer);
}

// Tags a fixed 13-byte message: peerId in bytes 0 to 7 and epoch in 8 to 11, both low byte first,
// then letter. Whoever checks the tag must build exactly the same bytes. Fixed field widths mean
// no two sets of values give the same message.
Tag16 holeMac(const uint8_t macKey[32], uint64_t peerId, uint32_t epoch, uint8_t letter)
{
    uint8_t message[13];
    store64le(message, peerId);
    store32le(message + 8, epoch);
    message[12] = letter;
    const Digest32 full = hmacSha256(macKey, 32, message, sizeof message);
    Tag16 mac{};
    // Keeps the first 16 of the 32 HMAC bytes.
    std::memcpy(mac.data(), full.data(), 16);
    return mac;
}

bool aeadSelfTest()
{
    uint8_t keyBytes[32];
    for (int i = 0; i < 32; ++i)
        keyBytes[i] = static_cast<uint8_t>(0x80 + i);
    const ChaCha20Key key = chacha20KeyLoad(keyBytes);
    const uint8_t nonce[12] = {0x07, 0x00, 0x00, 0x00, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
    const uint8_t aad[12] = {0x50, 0x51, 0x52, 0x53, 0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7};
    static const char plain[] = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                                "future, sunscreen would be it.";
    static const char cipherHex[] =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
        "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
        "c64b6116";
    static const uint8_t expectedTag[16] = {0x1a, 0xe1, 0x0b, 0x59, 0x4f, 0x09, 0xe2, 0x6a,
                                            0x7e, 0x90, 0x2e, 0xcb, 0xd0, 0x60, 0x06, 0x91};
    // Leaves out the string's terminator, which is not part of the message.
    constexpr size_t n = sizeof plain - 1;
    uint8_t buffer[n];
    std::memcpy(buffer, plain, n);
    chacha20Xor(key, 1, nonce, buffer, n);
    Tag16 tag = aeadTag(key, nonce, aad, sizeof aad, buffer, n);
    if (!hexEquals(buffer, n, cipherHex) || std::memcmp(tag.data(), expectedTag, 16) != 0)
        return false;
    // Runs the same data through tagsEqual, so that the comparison aeadOpen relies on is seen to
    // accept a right tag.
    tag = aeadTag(key, nonce, aad, sizeof aad, buffer, n);
    if (!tagsEqual(tag.data(), expectedTag))
        return false;
    // A second XOR with the same key, counter and nonce must bring the plain text back.
    chacha20Xor(key, 1, nonce, buffer, n);
    if (std::memcmp(buffer, plain, n) != 0)
        return false;
    buffer[0] ^= 1;
    tag = aeadTag(key, nonce, aad, sizeof aad, buffer, n);
    // tagsEqual must also be able to refuse: the buffer no longer holds the bytes that expectedTag
    // belongs to.
    return !tagsEqual(tag.data(), expectedTag);
}

// The hashes here go through sha256Blocks, so they test whichever block routine this process has
// chosen.
bool cryptoSelfTest()
{
    const Digest32 empty = sha256(nullptr, 0);
    if (!hexEquals(empty.data(), 32, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"))
        return false;
    const Digest32 abc = sha256(reinterpret_cast<const uint8_t*>("abc"), 3);
    if (!hexEquals(abc.data(), 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"))
        return false;
    // A 20-byte key takes the zero-padded path in hmacSha256, not the one that hashes long keys.
    uint8_t key[20];
    std::memset(key, 0x0b, sizeof key);
    const Digest32 mac = hmacSha256(key, sizeof key, reinterpret_cast<const uint8_t*>("Hi There"), 8);
    if (!hexEquals(mac.data(), 32, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"))
        return false;
    return aeadSelfTest();
}

} // namespace portix
