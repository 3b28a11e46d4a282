// The direct path's own ChaCha20-Poly1305, SHA-256 and HMAC against published vectors
// and against OpenSSL on random inputs.
#include <gtest/gtest.h>

#include "openssl_reference.h"
#include "relay/direct/crypto.h"

#include <cstring>
#include <random>

using namespace portix;
using namespace directtest;

namespace {

// Plaintext shared by the ChaCha20 and AEAD vector tests. It is 114 bytes long without its
// terminator, and both expected ciphertexts depend on every character, so changing the text breaks
// both tests.
const char kSunscreen[] = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
                          "sunscreen would be it.";

// Takes the generator by reference so that successive calls continue one sequence. The tests seed
// it with constants, so a failing round comes back with the same bytes on the next run. Each byte
// uses one draw and keeps its low eight bits; n = 0 gives an empty buffer.
Bytes randomBytes(std::mt19937& random, size_t n)
{
    Bytes out(n);
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(random());
    return out;
}

Bytes sha256Of(const Bytes& data)
{
    const Digest32 d = sha256(data.data(), data.size());
    return Bytes(d.begin(), d.end());
}

} // namespace

TEST(DirectCrypto, ChaCha20MatchesThePublishedEncryption)
{
    Bytes key(32);
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<uint8_t>(i);
    const Bytes nonce = fromHex("000000000000004a00000000");
    Bytes data = bytesOf(kSunscreen);
    // The cipher works in place, starting at block counter 1. The 114 bytes take all of block 1
    // and the first 50 bytes of block 2, so the vector also covers the step to the next counter.
    chacha20Xor(chacha20KeyLoad(key.data()), 1, nonce.data(), data.data(), data.size());
    EXPECT_EQ(toHex(data),
              "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e6"
              "5152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b"
              "8eedf2785e42874d");
}

TEST(DirectCrypto, ChaCha20PartialBlockUsesTheNextCounter)
{
    Bytes key(32, 7);
    const ChaCha20Key k = chacha20KeyLoad(key.data());
    const Bytes nonce(12, 3);
    // XOR with zeros leaves the bare keystream, which can then be compared with the output of
    // chacha20Block. At 65 bytes, indexes 0 to 63 come from counter 41 and index 64 is the first
    // byte of counter 42.
    Bytes data(65, 0);
    chacha20Xor(k, 41, nonce.data(), data.data(), data.size());
    const auto first = chacha20Block(k, 41, nonce.data());
    const auto second = chacha20Block(k, 42, nonce.data());
    EXPECT_EQ(0, std::memcmp(data.data(), first.data(), 64));
    EXPECT_EQ(data[64], second[0]);
}

TEST(DirectCrypto, Poly1305Vectors)
{
    struct Case {
        const char* key;
        const char* message;
        const char* tag;
    };
    // The strings are hex, so 32 digits are 16 bytes. A key is the multiplier r followed by the
    // final addend s, both little-endian: r2 + zero32 means r = 2, s = 0.
    const std::string ff(32, 'f');
    const std::string zero32(32, '0');
    const std::string r2 = "02" + std::string(30, '0');
    const std::string r1 = "01" + std::string(30, '0');
    // The edge cases sit around the modulus 2^130 - 5. With r = 2, s = 0 and sixteen ff bytes, the
    // block with its extra top bit is 2^129 - 1; doubled it is 2^130 - 2, which reduces to 3,
    // hence the tag 03 00... The last case ends at 2^130 - 6, one below the modulus, and must not
    // be reduced; its low 128 bits are fa ff...
    const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
        // The worked example.
        {{"85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b",
          toHex(bytesOf("Cryptographic Forum Research Group"))},
         "a8061dc1305136c6c22b8baf0c0127a9"},
        // Edge cases of the reduction.
        {{r2 + zero32, ff}, "03" + std::string(30, '0')},
        {{r2 + ff, "02" + std::string(30, '0')}, "03" + std::string(30, '0')},
        {{r1 + zero32, ff + "f0" + std::string(30, 'f') + "11" + std::string(30, '0')}, "05" + std::string(30, '0')},
        {{r1 + zero32, ff + "fb" + [] { std::string s; for (int i = 0; i < 15; ++i) s += "fe"; return s; }()
                           + [] { std::string s; for (int i = 0; i < 16; ++i) s += "01"; return s; }()},
         std::string(32, '0')},
        {{r2 + zero32, "fd" + std::string(30, 'f')}, "fa" + std::string(30, 'f')},
    };
    for (const auto& c : cases) {
        const Bytes key = fromHex(c.first.first);
        const Bytes message = fromHex(c.first.second);
        Poly1305State state = poly1305Init(key.data());
        poly1305Update(state, message.data(), message.size());
        const Tag16 tag = poly1305Finish(state);
        EXPECT_EQ(toHex(tag), c.second) << c.first.second;
    }
}

TEST(DirectCrypto, Poly1305MatchesOpenSslForAnySplit)
{
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        const Bytes key = randomBytes(random, 32);
        // Lengths run from 0 to 299. An empty message skips the feeding loop, so the tag is then
        // taken straight after init.
        const Bytes message = randomBytes(random, random() % 300);
        Poly1305State state = poly1305Init(key.data());
        // Fed in uneven pieces so the partial-block buffer is exercised.
        size_t at = 0;
        while (at < message.size()) {
            // Pieces are 1 to 37 bytes, cut to what is left. With 16-byte blocks, one piece can
            // complete a buffered block, hold whole blocks and leave a new tail. The added 1 keeps
            // a piece from being empty.
            const size_t n = std::min<size_t>(message.size() - at, 1 + random() % 37);
            poly1305Update(state, message.data() + at, n);
            at += n;
        }
        const Tag16 tag = poly1305Finish(state);
        EXPECT_EQ(toHex(tag), toHex(sslPoly1305(key.data(), message)));
    }
}

TEST(DirectCrypto, AeadMatchesThePublishedVectorAndSelfTest)
{
    Bytes key(32);
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<uint8_t>(0x80 + i);
    const ChaCha20Key k = chacha20KeyLoad(key.data());
    const Bytes nonce = fromHex("070000004041424344454647");
    const Bytes aad = fromHex("50515253c0c1c2c3c4c5c6c7");
    Bytes data = bytesOf(kSunscreen);
    uint8_t tag[16];
    // Sealing overwrites data with the ciphertext and puts the tag in its own buffer; the aeadOpen
    // call below needs both unchanged.
    aeadSeal(k, nonce.data(), aad.data(), aad.size(), data.data(), data.size(), tag);
    EXPECT_EQ(toHex(tag, 16), "1ae10b594f09e26a7e902ecbd0600691");
    // Comparing the first 16 ciphertext bytes is enough here, because the tag checked above is
    // computed over the whole ciphertext.
    EXPECT_EQ(toHex(data).substr(0, 32), "d31a8d34648e60db7b86afbc53ef7ec2");
    EXPECT_TRUE(aeadOpen(k, nonce.data(), aad.data(), aad.size(), data.data(), data.size(), tag));
    EXPECT_EQ(std::string(data.begin(), data.end()), kSunscreen);
    EXPECT_TRUE(aeadSelfTest());
    EXPECT_TRUE(cryptoSelfTest());
}

TEST(DirectCrypto, AeadOpenRefusesAFlippedTagBitAndLeavesTheData)
{
    const Bytes key(32, 9);
    const ChaCha20Key k = chacha20KeyLoad(key.data());
    const Bytes nonce(12, 1);
    Bytes data = bytesOf("some payload bytes");
    uint8_t tag[16];
    aeadSeal(k, nonce.data(), nullptr, 0, data.data(), data.size(), tag);
    const Bytes sealed = data;
    // Changes the top bit of the last tag byte, so a comparison that stops before byte 15 or masks
    // that bit would wrongly accept it.
    tag[15] ^= 0x80;
    EXPECT_FALSE(aeadOpen(k, nonce.data(), nullptr, 0, data.data(), data.size(), tag));
    // The buffer must still hold the ciphertext after a refusal: a caller never finds
    // unauthenticated plaintext in it.
    EXPECT_EQ(data, sealed);
}

TEST(DirectCrypto, AeadTagOfNothingCoversOnlyTheLengths)
{
    const Bytes key(32, 5);
    const ChaCha20Key k = chacha20KeyLoad(key.data());
    const Bytes nonce(12, 2);
    const Tag16 tag = aeadTag(k, nonce.data(), nullptr, 0, nullptr, 0);
    // Block counter 0 supplies the one-time Poly1305 key from its first 32 bytes; the payload
    // keystream starts at counter 1.
    const auto block = chacha20Block(k, 0, nonce.data());
    // With no associated data and no ciphertext there is nothing to pad, so the authenticated
    // input is just the two 8-byte lengths, 16 zero bytes.
    EXPECT_EQ(toHex(tag), toHex(sslPoly1305(block.data(), Bytes(16, 0))));
    EXPECT_EQ(toHex(tag), toHex(sslSeal(key.data(), nonce.data(), Bytes(), Bytes())));
}

TEST(DirectCrypto, AeadMatchesOpenSslOnRandomInputs)
{
    std::mt19937 random(5);
    for (int round = 0; round < 300; ++round) {
        const Bytes key = randomBytes(random, 32);
        const Bytes nonce = randomBytes(random, 12);
        // Associated data of 0 to 39 bytes and plaintext of 0 to 1299 bytes include empty inputs
        // and lengths off the 16-byte boundary, where the tag input needs zero padding.
        const Bytes aad = randomBytes(random, random() % 40);
        const Bytes plain = randomBytes(random, random() % 1300);
        const ChaCha20Key k = chacha20KeyLoad(key.data());
        Bytes data = plain;
        uint8_t tag[16];
        aeadSeal(k, nonce.data(), aad.data(), aad.size(), data.data(), data.size(), tag);
        // The OpenSSL helpers keep the tag directly behind the ciphertext, while aeadSeal returns
        // it separately, so the two are joined before comparing and opening.
        Bytes ours = data;
        ours.insert(ours.end(), tag, tag + 16);
        ASSERT_EQ(toHex(ours), toHex(sslSeal(key.data(), nonce.data(), aad, plain)));
        Bytes opened;
        ASSERT_TRUE(sslOpen(key.data(), nonce.data(), aad, ours.data(), ours.size(), opened));
        EXPECT_EQ(opened, plain);
    }
}

TEST(DirectCrypto, Sha256Vectors)
{
    // The lengths matter for padding. The 56-byte text leaves no room for the 0x80 byte and the
    // 8-byte length (56 + 1 + 8 = 65), so a second block is needed. One million bytes are exactly
    // 15625 blocks, so the padding gets a block of its own.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {Bytes(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {bytesOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {bytesOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {Bytes(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toHex(sha256Of(c.first)), c.second) << c.first.size();
}

// Both block functions, whichever the processor picks, agree with OpenSSL.
TEST(DirectCrypto, BothSha256BlockFunctionsMatchOpenSsl)
{
    std::mt19937 random(3);
    const bool accelerated = shaNiUsable();
    if (!accelerated)
        std::cout << "no SHA extensions here: only the portable block function is compared\n";
    // The accelerated function must be in use exactly when the processor supports it.
    EXPECT_EQ(shaNiInUse(), accelerated);
    for (int round = 0; round < 100; ++round) {
        const size_t blocks = 1 + random() % 9;
        const Bytes data = randomBytes(random, 64 * blocks);
        // The standard SHA-256 starting state. Both functions update the state in place, so each
        // gets its own copy.
        const uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        uint32_t portable[8], fast[8];
        std::memcpy(portable, init, sizeof init);
        std::memcpy(fast, init, sizeof init);
        sha256BlocksPortable(portable, data.data(), blocks);
        // Without the SHA extensions the fast function cannot be executed, so it is called only
        // behind this check.
        if (accelerated) {
            sha256BlocksShaNi(fast, data.data(), blocks);
            ASSERT_EQ(0, std::memcmp(portable, fast, sizeof fast));
        }
    }
    // The loop above compares the two block functions only with each other. This one ties the
    // function in use to OpenSSL, and adds padding and lengths of 0 to 699 bytes.
    for (int round = 0; round < 200; ++round) {
        const Bytes data = randomBytes(random, random() % 700);
        EXPECT_EQ(toHex(sha256Of(data)), toHex(sslSha256(data)));
    }
}

TEST(DirectCrypto, HmacVectorsAndKeyLengths)
{
    const std::vector<std::pair<std::pair<Bytes, Bytes>, std::string>> cases = {
        {{Bytes(20, 0x0b), bytesOf("Hi There")}, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {{bytesOf("Jefe"), bytesOf("what do ya want for nothing?")},
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {{Bytes(20, 0xaa), Bytes(50, 0xdd)}, "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {{Bytes(131, 0xaa), bytesOf("Test Using Larger Than Block-Size Key - Hash Key First")},
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        const Digest32 mac = hmacSha256(c.first.first.data(), c.first.first.size(), c.first.second.data(),
                                        c.first.second.size());
        EXPECT_EQ(toHex(mac), c.second);
    }
    std::mt19937 random(9);
    // The lengths surround the 64-byte block: shorter keys are zero-padded, 64 fits exactly, and
    // longer ones are hashed first. Zero covers an empty key.
    for (size_t keyLength : {0u, 1u, 63u, 64u, 65u, 200u}) {
        const Bytes key = randomBytes(random, keyLength);
        const Bytes message = randomBytes(random, 100);
        const Digest32 mac = hmacSha256(key.data(), key.size(), message.data(), message.size());
        EXPECT_EQ(toHex(mac), toHex(sslHmac(key, message))) << keyLength;
    }
    // A 65-byte key acts as its digest; a 64-byte key is used as it is.
    const Bytes key65 = randomBytes(random, 65);
    const Bytes digest = sslSha256(key65);
    const Bytes message = bytesOf("m");
    EXPECT_EQ(toHex(hmacSha256(key65.data(), 65, message.data(), 1)), toHex(sslHmac(digest, message)));
}

TEST(DirectCrypto, HoleMacDependsOnTheLetter)
{
    const Bytes key(32, 0x42);
    const Tag16 s = holeMac(key.data(), 1, 1, 'S');
    const Tag16 r = holeMac(key.data(), 1, 1, 'R');
    EXPECT_NE(toHex(s), toHex(r));
    // First 16 bytes of HMAC over id, epoch (both little-endian) and the letter.
    const Bytes message = fromHex("0100000000000000" "01000000" "53");
    // toHex gives two digits per byte, so 32 digits are the 16 bytes that holeMac keeps of the
    // 32-byte HMAC.
    EXPECT_EQ(toHex(s), toHex(sslHmac(key, message)).substr(0, 32));
}
