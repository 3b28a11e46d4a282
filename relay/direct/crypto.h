#pragma once
// The direct path's own primitives: ChaCha20-Poly1305 (RFC 8439), SHA-256 (FIPS 180-4)
// and HMAC-SHA256 (RFC 2104). No crypto library is loaded for the UDP path; these are
// checked by known answers every time the path starts.
#include <array>
#include <cstddef>
#include <cstdint>

namespace portix {

using Digest32 = std::array<uint8_t, 32>;
using Tag16 = std::array<uint8_t, 16>;

struct ChaCha20Key {
    uint32_t words[8] = {};
};

struct Poly1305State {
    uint32_t r[5] = {};
    uint32_t s[4] = {};
    uint32_t h[5] = {};
    uint8_t buffer[16] = {};
    size_t filled = 0;
};

struct Sha256State {
    uint32_t words[8] = {};
    uint64_t bits = 0;
    uint8_t block[64] = {};
    size_t filled = 0;
};

ChaCha20Key chacha20KeyLoad(const uint8_t key[32]);
std::array<uint8_t, 64> chacha20Block(const ChaCha20Key& key, uint32_t counter, const uint8_t nonce[12]);
void chacha20Xor(const ChaCha20Key& key, uint32_t counter, const uint8_t nonce[12], uint8_t* data, size_t length);

Poly1305State poly1305Init(const uint8_t key[32]);
void poly1305Update(Poly1305State& state, const uint8_t* data, size_t length);
void poly1305Blocks(Poly1305State& state, const uint8_t* blocks, size_t bytes, uint32_t highBit);
Tag16 poly1305Finish(Poly1305State& state);

Tag16 aeadTag(const ChaCha20Key& key, const uint8_t nonce[12], const uint8_t* aad, size_t aadLength,
              const uint8_t* cipher, size_t cipherLength);
void aeadSeal(const ChaCha20Key& key, const uint8_t nonce[12], const uint8_t* aad, size_t aadLength, uint8_t* data,
              size_t length, uint8_t tagOut[16]);
// The tag is checked before anything is decrypted; a mismatch leaves the data as it was.
bool aeadOpen(const ChaCha20Key& key, const uint8_t nonce[12], const uint8_t* aad, size_t aadLength, uint8_t* data,
              size_t length, const uint8_t tag[16]);
// All 16 bytes are always compared.
bool tagsEqual(const uint8_t* a, const uint8_t* b);

void sha256Init(Sha256State& state);
void sha256Update(Sha256State& state, const uint8_t* data, size_t length);
void sha256Blocks(uint32_t words[8], const uint8_t* data, size_t blocks);
void sha256BlocksPortable(uint32_t words[8], const uint8_t* data, size_t blocks);
// Only on processors with the SHA extensions.
void sha256BlocksShaNi(uint32_t words[8], const uint8_t* data, size_t blocks);
Digest32 sha256Final(Sha256State& state);
Digest32 sha256(const uint8_t* data, size_t length);
Digest32 hmacSha256(const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength);
Tag16 holeMac(const uint8_t macKey[32], uint64_t peerId, uint32_t epoch, uint8_t letter);

bool shaNiUsable();
// Which block function sha256Blocks uses (decided once per process).
bool shaNiInUse();
bool aeadSelfTest();
// The start-up known-answer tests, in order; false at the first failure.
bool cryptoSelfTest();

} // namespace portix
