/*
 * Converts relay frames between their byte layout and header fields, and splits a byte stream into
 * frames. The read loop takes a header, decodes and checks it, then takes the payload and hands
 * both to the handler. Multi-byte fields go byte by byte, so the host's byte order does not
 * matter.
 */
#include "relay/tunnel/frame.h"

#include <cstdio>
#include <cstring>

namespace portix {

const char* frameTypeName(uint8_t type)
{
    // Indexed by the FrameType values, so the order must follow the enum; 0 has no type and shares
    // "?" with numbers past the end.
    static const char* const kNames[] = {"?",    "OPEN", "DATA", "EOF", "RESET", "WINDOW",
                                         "PING", "PONG", "PEER", "KEY", "VIA"};
    return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "?";
}

FrameHeader decodeFrameHeader(const uint8_t* bytes)
{
    FrameHeader header;
    // Low byte first: A5 D1 on the wire gives 0xD1A5.
    header.magic = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    header.type = bytes[2];
    header.sid = static_cast<uint32_t>(bytes[3]) | (static_cast<uint32_t>(bytes[4]) << 8)
        | (static_cast<uint32_t>(bytes[5]) << 16) | (static_cast<uint32_t>(bytes[6]) << 24);
    header.len = static_cast<uint16_t>(bytes[7] | (bytes[8] << 8));
    return header;
}

void writeFrameHeader(uint8_t* bytes, uint8_t type, uint32_t sid, uint16_t len)
{
    bytes[0] = static_cast<uint8_t>(kFrameMagic & 0xFF);
    bytes[1] = static_cast<uint8_t>(kFrameMagic >> 8);
    bytes[2] = type;
    for (int i = 0; i < 4; ++i)
        bytes[3 + i] = static_cast<uint8_t>(sid >> (8 * i));
    bytes[7] = static_cast<uint8_t>(len & 0xFF);
    bytes[8] = static_cast<uint8_t>(len >> 8);
}

std::vector<uint8_t> encodeFrame(uint8_t type, uint32_t sid, const uint8_t* payload, uint16_t len)
{
    std::vector<uint8_t> frame(kFrameHeaderSize + len);
    writeFrameHeader(frame.data(), type, sid, len);
    // A null payload with a nonzero len still yields a full-size frame, its payload left as zeros.
    if (len > 0 && payload)
        std::memcpy(frame.data() + kFrameHeaderSize, payload, len);
    return frame;
}

std::string malformedFrameReason(const FrameHeader& header)
{
    if (header.magic == kFrameMagic && header.len <= kMaxFramePayload)
        return std::string();
    char text[128];
    std::snprintf(text, sizeof text, "malformed frame (magic=0x%04X type=%u len=%u), peer may be an older build",
                  static_cast<unsigned>(header.magic), static_cast<unsigned>(header.type),
                  static_cast<unsigned>(header.len));
    return text;
}

std::string readFrames(const FrameSource& take, const FrameHandler& onFrame)
{
    for (;;) {
        const uint8_t* headerBytes = take(kFrameHeaderSize);
        if (!headerBytes)
            return std::string();
        // Decoded into a copy because the next take may invalidate the header bytes.
        const FrameHeader header = decodeFrameHeader(headerBytes);
        std::string malformed = malformedFrameReason(header);
        // Checked before the payload is taken, so a bad length is never requested. After a bad
        // header the next frame boundary is unknown, hence the loop ends. The type is not checked:
        // unknown ones reach the handler.
        if (!malformed.empty())
            return malformed;
        static const uint8_t kEmpty[1] = {0};
        // An empty frame takes nothing from the source and gets a non-null pointer, so null below
        // can only mean that the stream ended.
        const uint8_t* payload = header.len > 0 ? take(header.len) : kEmpty;
        if (!payload)
            return std::string();
        onFrame(header.type, header.sid, payload, header.len);
    }
}

} // namespace portix
