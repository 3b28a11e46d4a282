#pragma once
// Wire formats of the direct path: sealed P2P2 datagrams, HOLE and PROBE texts, the
// relay's PEER frame, and the per-peer keys derived from a peer key.
#include "relay/direct/crypto.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include <netinet/in.h>

namespace portix {

constexpr size_t kDatagramHeaderSize = 32;
constexpr size_t kDatagramTagSize = 16;
constexpr size_t kMaxDatagramPayload = 1184;
constexpr size_t kMaxDatagramSize = kDatagramHeaderSize + kMaxDatagramPayload + kDatagramTagSize;
constexpr uint8_t kKindData = 1;
constexpr uint8_t kKindAck = 2;
constexpr uint8_t kLetterSelf = 'S';
constexpr uint8_t kLetterPeer = 'R';

struct DatagramHeader {
    uint8_t kind = 0;
    uint16_t length = 0; // payload + tag
    uint32_t value = 0;
    uint64_t peerId = 0;
    uint32_t epoch = 0;
    uint64_t sequence = 0;
    size_t payloadLength() const { return length - kDatagramTagSize; }
};

// The checks every received datagram passes before a peer is looked up.
bool parseDatagramHeader(const uint8_t* data, size_t size, DatagramHeader& header);

// Builds and seals one datagram into out (room for kMaxDatagramSize); its size, or 0
// when the payload is too long.
size_t sealDatagram(const ChaCha20Key& key, uint8_t letter, uint8_t kind, uint32_t value, uint64_t peerId,
                    uint32_t epoch, uint64_t sequence, const uint8_t* payload, size_t payloadLength,
                    uint16_t offsetHigh, uint8_t* out);

// Verifies the tag over a copy of the ciphertext and only then decrypts it into
// plainOut (room for the payload). False leaves plainOut unspecified.
bool openDatagram(const ChaCha20Key& key, uint8_t letter, const uint8_t* data, const DatagramHeader& header,
                  uint16_t offsetHigh, uint8_t* plainOut);

struct PeerKeys {
    uint64_t id = 0;
    Digest32 macKey{};
    ChaCha20Key aeadKey;
};
PeerKeys derivePeerKeys(const std::string& peerKey);

std::string holeText(uint64_t peerId, uint32_t epoch, const Tag16& mac);

struct HoleFields {
    uint64_t peerId = 0;
    uint32_t epoch = 0;
    Tag16 mac{};
};
bool parseHoleText(const uint8_t* data, size_t size, HoleFields& fields);

// "PROBE" alone, or followed by LF, CR or a space.
bool isProbeText(const uint8_t* data, size_t size);

struct PeerFrame {
    std::string ip;
    bool v6 = false;
    sockaddr_in addr4{};
    sockaddr_in6 addr6{};
    std::string peerKey;
    bool haveLan = false;
    sockaddr_in lan{};
    std::string instanceId;
};
bool parsePeerFrame(const uint8_t* data, size_t size, PeerFrame& frame);

bool isPrivateIPv4(in_addr address);
bool parseAddr6(const std::string& text, int port, sockaddr_in6& out);
bool parseAddr4(const std::string& text, int port, sockaddr_in& out);

// Port k (0..63) of the spray window around the advertised port, 0 when outside 1..65535.
int sprayPort(int advertisedPort, int k);

} // namespace portix
