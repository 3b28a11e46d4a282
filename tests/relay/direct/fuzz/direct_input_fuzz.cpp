// libFuzzer target: untrusted bytes from the network reach the direct path's parsers
// exactly as the receive loop and the relay's PEER frames hand them over: datagram
// headers and their opening, HOLE and PROBE texts, PEER frames, and acknowledgement
// bodies fed to the transport. Built and run by scripts/fuzz-direct.sh.
#include "relay/direct/transport.h"
#include "relay/direct/wire.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace portix;
    static const PeerKeys keys = derivePeerKeys("fuzzing-peer-key");

    DatagramHeader header;
    if (parseDatagramHeader(data, size, header)) {
        uint8_t plain[kMaxDatagramPayload];
        openDatagram(keys.aeadKey, kLetterPeer, data, header, static_cast<uint16_t>(size), plain);
    }
    HoleFields hole;
    parseHoleText(data, size, hole);
    isProbeText(data, size);
    PeerFrame peer;
    parsePeerFrame(data, size, peer);

    // The same bytes as an acknowledgement body and as received data.
    Transport t;
    t.sendBuffer.assign(data, data + size);
    segmentSendBuffer(t);
    bool busy = false;
    pickSegments(t, 1000000000LL, busy);
    uint32_t ack = 0;
    if (size >= 4)
        std::memcpy(&ack, data, 4);
    const uint16_t length = static_cast<uint16_t>(size > 65535 ? 65535 : size);
    onAckDatagram(t, ack % (t.sendNext + 1), data, length, 1100000000LL);
    if (size > 0)
        onDataDatagram(t, ack, data, static_cast<uint16_t>(size > kMaxDatagramPayload ? kMaxDatagramPayload : size), 1,
                       1200000000LL);
    uint8_t body[kAckBodyMax];
    buildAck(t, body);
    return 0;
}
