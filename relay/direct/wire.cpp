/*
 * Builds and reads what travels on the direct path: encrypted binary datagrams, short text
 * messages for opening a path, and the frame that announces a peer's addresses. Both directions
 * use keys derived from one shared peer key. On receipt, parseDatagramHeader must succeed before
 * openDatagram runs, because the latter uses the header's lengths without checking them. Binary
 * integers are assembled byte by byte in little-endian order, so the host's byte order does not
 * matter. No state is kept between calls; sequence numbers and the offset's high bits come from
 * the caller.
 */
#include "relay/direct/wire.h"

#include "relay/tunnel/json_scan.h"

#include <arpa/inet.h>
#include <cstring>
#include <sstream>

namespace portix {
namespace {

const char kMagic[4] = {'P', '2', 'P', '2'};

uint64_t read64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

uint32_t read32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
        | (static_cast<uint32_t>(p[3]) << 24);
}

void write64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void write32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Twelve bytes: the letter, three zeros and the 64-bit sequence. The same letter and sequence must
// not be used twice under one key, since a repeated nonce breaks the cipher's secrecy and its
// tags.
void makeNonce(uint8_t letter, uint64_t sequence, uint8_t nonce[12])
{
    nonce[0] = letter;
    nonce[1] = nonce[2] = nonce[3] = 0;
    write64(nonce + 4, sequence);
}

// The header, plus the offset's upper 16 bits when they are not zero.
size_t makeAad(const uint8_t* header, uint16_t offsetHigh, uint8_t aad[34])
{
    // The high bits are authenticated but not transmitted, so the receiver has to work them out,
    // and a wrong value makes the tag check fail. An offsetHigh of 1 gives 34 bytes ending in 1,
    // 0.
    std::memcpy(aad, header, kDatagramHeaderSize);
    if (offsetHigh == 0)
        return kDatagramHeaderSize;
    aad[32] = static_cast<uint8_t>(offsetHigh);
    aad[33] = static_cast<uint8_t>(offsetHigh >> 8);
    return 34;
}

bool parseHex(const std::string& text, uint8_t* out, size_t bytes)
{
    if (text.size() != 2 * bytes)
        return false;
    for (size_t i = 0; i < bytes; ++i) {
        const int hi = hexDigitValue(text[2 * i]);
        const int lo = hexDigitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

void appendHex(std::string& out, const uint8_t* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
}

std::string trimTrailing(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Decimal 1..65535 and nothing else.
bool parsePort(const std::string& text, int& port)
{
    // Five digits at most keep value below 100000, so it cannot overflow. port is left alone on
    // failure.
    if (text.empty() || text.size() > 5)
        return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    port = value;
    return true;
}

} // namespace

bool parseDatagramHeader(const uint8_t* data, size_t size, DatagramHeader& header)
{
    if (size < kDatagramHeaderSize || std::memcmp(data, kMagic, 4) != 0)
        return false;
    header.kind = data[4];
    header.length = static_cast<uint16_t>(data[6] | (data[7] << 8));
    header.value = read32(data + 8);
    header.peerId = read64(data + 12);
    header.epoch = read32(data + 20);
    header.sequence = read64(data + 24);
    // length covers payload and tag. Testing it against the tag size first keeps the subtraction
    // below from wrapping; bytes after the stated length are tolerated.
    if (header.length < kDatagramTagSize || kDatagramHeaderSize + header.length > size)
        return false;
    return header.length - kDatagramTagSize <= kMaxDatagramPayload;
}

size_t sealDatagram(const ChaCha20Key& key, uint8_t letter, uint8_t kind, uint32_t value, uint64_t peerId,
                    uint32_t epoch, uint64_t sequence, const uint8_t* payload, size_t payloadLength,
                    uint16_t offsetHigh, uint8_t* out)
{
    // Returns 0 for an oversized payload, otherwise the full datagram size; out must have room for
    // header, payload and tag. A null payload is sent as payloadLength zero bytes.
    if (payloadLength > kMaxDatagramPayload)
        return 0;
    const uint16_t length = static_cast<uint16_t>(payloadLength + kDatagramTagSize);
    std::memcpy(out, kMagic, 4);
    out[4] = kind;
    out[5] = 0;
    out[6] = static_cast<uint8_t>(length);
    out[7] = static_cast<uint8_t>(length >> 8);
    write32(out + 8, value);
    write64(out + 12, peerId);
    write32(out + 20, epoch);
    write64(out + 24, sequence);
    uint8_t* body = out + kDatagramHeaderSize;
    if (payload)
        std::memcpy(body, payload, payloadLength);
    else
        std::memset(body, 0, payloadLength);
    uint8_t nonce[12];
    makeNonce(letter, sequence, nonce);
    uint8_t aad[34];
    // The header must be complete by now, because it is copied into the authenticated data. Only
    // data datagrams bind the offset's high bits.
    const size_t aadLength = makeAad(out, kind == kKindData ? offsetHigh : 0, aad);
    aeadSeal(key, nonce, aad, aadLength, body, payloadLength, body + payloadLength);
    return kDatagramHeaderSize + length;
}

bool openDatagram(const ChaCha20Key& key, uint8_t letter, const uint8_t* data, const DatagramHeader& header,
                  uint16_t offsetHigh, uint8_t* plainOut)
{
    // Decrypts in place inside plainOut, which needs payloadLength() bytes and may be used only
    // after a true result. The kind is not looked at here, so for anything but data the caller
    // must pass offsetHigh 0 to match sealDatagram.
    const size_t n = header.payloadLength();
    std::memcpy(plainOut, data + kDatagramHeaderSize, n);
    uint8_t nonce[12];
    makeNonce(letter, header.sequence, nonce);
    uint8_t aad[34];
    const size_t aadLength = makeAad(data, offsetHigh, aad);
    return aeadOpen(key, nonce, aad, aadLength, plainOut, n, data + kDatagramHeaderSize + n);
}

PeerKeys derivePeerKeys(const std::string& peerKey)
{
    const auto* key = reinterpret_cast<const uint8_t*>(peerKey.data());
    // HMAC with a separate label for each use keeps the three results independent; both sides must
    // use identical labels or their ids and keys differ.
    auto derive = [&](const char* label) {
        return hmacSha256(key, peerKey.size(), reinterpret_cast<const uint8_t*>(label), std::strlen(label));
    };
    PeerKeys keys;
    keys.id = read64(derive("portix-p2p-id-v1").data());
    keys.macKey = derive("portix-p2p-mac-v2");
    keys.aeadKey = chacha20KeyLoad(derive("portix-p2p-aead-v2").data());
    return keys;
}

std::string holeText(uint64_t peerId, uint32_t epoch, const Tag16& mac)
{
    uint8_t id[8];
    write64(id, peerId);
    std::string text = "HOLE ";
    // The id is written as its little-endian bytes, so id 1 appears as 0100000000000000;
    // parseHoleText reverses this.
    appendHex(text, id, 8);
    text += " " + std::to_string(epoch) + " ";
    appendHex(text, mac.data(), mac.size());
    return text;
}

bool parseHoleText(const uint8_t* data, size_t size, HoleFields& fields)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    std::istringstream in(text);
    std::string word, id, epoch, mac;
    if (!(in >> word >> id >> epoch >> mac))
        return false;
    if (epoch.empty() || epoch.size() > 10)
        return false;
    uint64_t value = 0;
    for (char c : epoch) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // Ten digits fit easily in 64 bits, so 4294967296 is seen at its true value and refused here.
    // The MAC is only decoded below; checking it is left to the caller.
    if (value > UINT32_MAX)
        return false;
    uint8_t idBytes[8];
    if (!parseHex(id, idBytes, 8) || !parseHex(mac, fields.mac.data(), 16))
        return false;
    fields.peerId = read64(idBytes);
    fields.epoch = static_cast<uint32_t>(value);
    return true;
}

bool isProbeText(const uint8_t* data, size_t size)
{
    if (size < 5 || std::memcmp(data, "PROBE", 5) != 0)
        return false;
    return size == 5 || data[5] == '\n' || data[5] == '\r' || data[5] == ' ';
}

bool isPrivateIPv4(in_addr address)
{
    const uint32_t a = ntohl(address.s_addr);
    // The middle test compares 12 bits: 172.16 to 172.31 all give 172 * 16 + 1 = 2753, while
    // 172.32 gives 2754.
    return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168);
}

bool parseAddr6(const std::string& text, int port, sockaddr_in6& out)
{
    if (port < 1 || port > 65535)
        return false;
    std::string host = text;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos)
            return false;
        host = host.substr(1, close - 1);
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr) != 1)
        return false;
    out = address;
    return true;
}

bool parseAddr4(const std::string& text, int port, sockaddr_in& out)
{
    if (port < 1 || port > 65535)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1)
        return false;
    out = address;
    return true;
}

bool parsePeerFrame(const uint8_t* data, size_t size, PeerFrame& frame)
{
    if (!data || size == 0)
        return false;
    std::istringstream in(trimTrailing(data, size));
    int port = 0;
    if (!(in >> frame.ip >> port >> frame.peerKey) || frame.peerKey.size() <= 7)
        return false;
    if (frame.ip.find(':') == std::string::npos) {
        frame.v6 = false;
        if (!parseAddr4(frame.ip, port, frame.addr4))
            return false;
    } else {
        frame.v6 = true;
        if (!parseAddr6(frame.ip, port, frame.addr6))
            return false;
    }
    std::string token;
    while (in >> token) {
        // A bad lan entry is skipped without failing the frame. haveLan is cleared first, so the
        // last lan token decides, even when it is malformed. Unknown tokens are ignored.
        if (token.compare(0, 4, "lan=") == 0) {
            frame.haveLan = false;
            const std::string value = token.substr(4);
            const size_t colon = value.rfind(':');
            int lanPort = 0;
            sockaddr_in lan{};
            if (colon == std::string::npos || colon == 0 || !parsePort(value.substr(colon + 1), lanPort)
                || !parseAddr4(value.substr(0, colon), lanPort, lan) || !isPrivateIPv4(lan.sin_addr))
                continue;
            frame.lan = lan;
            frame.haveLan = true;
        } else if (token.compare(0, 5, "inst=") == 0) {
            frame.instanceId = token.substr(5);
        }
    }
    return true;
}

int sprayPort(int advertisedPort, int k)
{
    // Skips the advertised port itself: for 40000, k 0 to 31 gives 39968 to 39999 and k 32 to 63
    // gives 40001 to 40032. A result outside 1 to 65535 becomes 0, meaning no port.
    const int port = advertisedPort + (k < 32 ? k - 32 : k - 31);
    return port >= 1 && port <= 65535 ? port : 0;
}

} // namespace portix
