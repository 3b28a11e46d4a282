/*
 * Runs OpenSSL hashing, HMAC, ChaCha20-Poly1305 and Poly1305 as one-shot calls over byte vectors,
 * with hex conversion for test data. The cipher and Poly1305 helpers create and free their own
 * context inside the call, so no state passes from one call to the next. What sslSeal returns can
 * go straight to sslOpen, which gives the plaintext back when the key, nonce and associated data
 * are the same.
 */
#pragma once
// OpenSSL as the independent reference for the direct path's own primitives, and as
// the phone stand-in's crypto (the phone side is written from the wire format alone).
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace directtest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Reads two digits at a time and ignores an odd last one: "0a1" gives the single byte 0x0a. A pair
// that does not start with a number makes std::stoul throw.
inline Bytes fromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string toHex(const uint8_t* data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

template <typename C> std::string toHex(const C& c) { return toHex(c.data(), c.size()); }

inline Bytes sslSha256(const Bytes& data)
{
    Bytes out(32);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

inline Bytes sslHmac(const Bytes& key, const Bytes& message)
{
    Bytes out(32);
    unsigned length = 32;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &length);
    return out;
}

// Ciphertext followed by the 16-byte tag.
inline Bytes sslSeal(const uint8_t key[32], const uint8_t nonce[12], const Bytes& aad, const Bytes& plain)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce);
    int length = 0;
    // A null output buffer tells OpenSSL that these bytes are associated data: authenticated but
    // not encrypted. They have to go in before any plaintext.
    if (!aad.empty())
        EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size()));
    Bytes out(plain.size() + 16);
    if (!plain.empty())
        EVP_EncryptUpdate(ctx, out.data(), &length, plain.data(), static_cast<int>(plain.size()));
    // The tag exists only after the final step, so it is fetched afterwards, into the 16 bytes
    // reserved behind the ciphertext.
    EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &length);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// False when the tag does not match.
inline bool sslOpen(const uint8_t key[32], const uint8_t nonce[12], const Bytes& aad, const uint8_t* sealed,
                    size_t sealedLength, Bytes& plain)
{
    if (sealedLength < 16)
        return false;
    const size_t n = sealedLength - 16;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, nonce);
    int length = 0;
    if (!aad.empty())
        EVP_DecryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size()));
    plain.assign(n, 0);
    if (n > 0)
        EVP_DecryptUpdate(ctx, plain.data(), &length, sealed, static_cast<int>(n));
    // The expected tag must be set before the final step, which does the comparison. The cast only
    // satisfies the void pointer parameter.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(sealed + n));
    // The plaintext was already written above, before this check, so callers must not use it when
    // the result is false.
    const bool ok = EVP_DecryptFinal_ex(ctx, plain.data() + n, &length) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

inline Bytes sslPoly1305(const uint8_t key[32], const Bytes& message)
{
    // OpenSSL offers Poly1305 as a signing key type, so the 32 bytes are wrapped as a private key
    // and the tag comes out as the signature.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_POLY1305, nullptr, key, 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSignUpdate(ctx, message.data(), message.size());
    Bytes tag(16);
    size_t length = 16;
    EVP_DigestSignFinal(ctx, tag.data(), &length);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return tag;
}

} // namespace directtest
