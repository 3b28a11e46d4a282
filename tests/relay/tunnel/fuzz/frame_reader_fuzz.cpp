// libFuzzer target: arbitrary bytes from the relay go through the frame reader and the
// client's frame dispatcher, exactly as the tunnel's reader thread hands them over.
// Built and run by scripts/fuzz-relay.sh.
#include "relay/tunnel/client_config.h"
#include "relay/tunnel/frame.h"
#include "relay/tunnel/relay_session.h"
#include "relay/tunnel/tunnel.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

bool configure()
{
    portix::PortixClientCfg cfg;
    cfg.targetPort = 1; // nothing listens: a stream would fail fast
    portix::applyClientConfig(cfg);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool configured = configure();
    (void)configured;
    // Never started: frames the dispatcher queues (PONG, RESET) stay in the queue and
    // exercise its limit; nothing touches the network.
    auto tunnel = std::make_shared<portix::Tunnel>(portix::kInvalidSocket);
    size_t offset = 0;
    std::vector<uint8_t> piece;
    const auto take = [&](size_t n) -> const uint8_t* {
        if (size - offset < n)
            return nullptr;
        // A copy of exactly n bytes, so the sanitizer sees any read beyond the frame.
        piece.assign(data + offset, data + offset + n);
        offset += n;
        return piece.data();
    };
    const std::string malformed = portix::readFrames(take, [&](uint8_t type, uint32_t sid, const uint8_t* payload,
                                                                    uint16_t len) {
        if (len > portix::kMaxFramePayload)
            std::abort();
        if (type == static_cast<uint8_t>(portix::FrameType::Open))
            return; // opening a stream dials out and starts threads
        portix::onRelayFrame(tunnel, type, sid, payload, len);
    });
    if (!malformed.empty() && malformed.rfind("malformed frame (magic=0x", 0) != 0)
        std::abort();
    tunnel->close();
    return 0;
}
