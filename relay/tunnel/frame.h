#pragma once
// The relay frame: a 9-byte little-endian header (magic 0xD1A5, type, stream id,
// payload length up to 16384) followed by the payload.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace portix {

enum class FrameType : uint8_t {
    Open = 1,
    Data = 2,
    Eof = 3,
    Reset = 4,
    Window = 5,
    Ping = 6,
    Pong = 7,
    Peer = 8,
    Key = 9,
    Via = 10,
};

constexpr uint16_t kFrameMagic = 0xD1A5;
constexpr size_t kFrameHeaderSize = 9;
constexpr uint16_t kMaxFramePayload = 16384;

struct FrameHeader {
    uint16_t magic = 0;
    uint8_t type = 0;
    uint32_t sid = 0;
    uint16_t len = 0;
};

// Called on the reader thread; the payload is valid only during the call.
using FrameHandler = std::function<void(uint8_t type, uint32_t sid, const uint8_t* payload, uint16_t len)>;

const char* frameTypeName(uint8_t type);

FrameHeader decodeFrameHeader(const uint8_t* bytes);

// Header and payload in one buffer, ready to send.
std::vector<uint8_t> encodeFrame(uint8_t type, uint32_t sid, const uint8_t* payload, uint16_t len);

// Writes the 9 header bytes at `bytes`.
void writeFrameHeader(uint8_t* bytes, uint8_t type, uint32_t sid, uint16_t len);

// The close reason for a header with a wrong magic or an oversize length; empty when
// the header is acceptable.
std::string malformedFrameReason(const FrameHeader& header);

// Hands out the next n bytes of a byte stream as one contiguous block (n is at most a
// whole frame), valid until the next call; null when the stream ends or fails.
using FrameSource = std::function<const uint8_t*(size_t n)>;

// Reads frames from the source until it ends or a header is malformed; each frame goes
// to onFrame. Returns the malformed-frame reason, or an empty text when the source ended.
std::string readFrames(const FrameSource& take, const FrameHandler& onFrame);

} // namespace portix
