#pragma once
// Where a relayed caller reaches the core service from. The relay client speaks for every phone
// from loopback. A phone the relay client knows by its own tunnel (the direct path) gets a
// loopback address of its own in 127.2.0.0/16, derived from its peer id, so that the core's
// rules per client address (the sign-in throttle among them) hold per phone and one phone
// cannot lock another out; the streams of the relay server's tunnel, which names no phone,
// share 127.0.0.2. Relayed callers borrow no trust from loopback.
#include <cstdint>
#include <string>

namespace relaysource {

// IPv4 addresses in host order.
constexpr uint32_t kBlock = 0x7F020000u; // 127.2.0.0/16
constexpr uint32_t kBlockMask = 0xFFFF0000u;
constexpr uint32_t kShared = 0x7F000002u; // 127.0.0.2

inline bool isRelayed(uint32_t v4) { return v4 == kShared || (v4 & kBlockMask) == kBlock; }

// The address of the phone named by `identity`: the same identity always gets the same
// address, two identities rarely share one. The last byte is never 0 or 255.
inline uint32_t addressFor(uint64_t identity)
{
    // splitmix64's finaliser: every bit of the identity moves the address.
    uint64_t z = identity + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return kBlock | (uint32_t((z >> 8) & 0xFF) << 8) | uint32_t(1 + z % 254);
}

inline std::string text(uint32_t v4)
{
    return std::to_string(v4 >> 24) + "." + std::to_string((v4 >> 16) & 0xFF) + "." + std::to_string((v4 >> 8) & 0xFF)
        + "." + std::to_string(v4 & 0xFF);
}

} // namespace relaysource
