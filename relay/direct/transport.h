#pragma once
// The paced reliable byte stream carried by a peer's datagrams: stream offsets, the
// retransmission queue, acknowledgements with selective ranges, round-trip time, the
// congestion window, delivery-rate driven pacing, and the sending side's scheduling.
// Every function expects its caller to hold the peer's mutex; none sends anything.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace portix {

constexpr uint32_t kSegmentPayload = 1184;
constexpr uint32_t kCwndMin = 131072;
constexpr uint32_t kCwndMax = 1048576;
constexpr uint32_t kPacingStart = 3145728;
constexpr uint32_t kPacingFloor = 1572864;
constexpr uint32_t kPacingCeiling = 12582912;
constexpr size_t kReceiveBufferLimit = 1048576;
constexpr size_t kAckBodyMax = 38;

// Monotonic nanoseconds; 0 means never.
int64_t steadyNowNs();

struct Segment {
    uint32_t offset = 0;
    std::vector<uint8_t> data;
    int64_t sendTime = 0;
    int64_t firstSendTime = 0;
    bool inFlight = false;
    bool sacked = false;
    int32_t sendCount = 0;
    uint16_t offsetHigh = 0;
};

struct Transport {
    uint32_t sendNext = 0;
    uint32_t sendUnacked = 0;
    uint32_t recvNext = 0;
    uint16_t sendNextHigh = 0;
    uint16_t recvNextHigh = 0;
    bool peerWindowKnown = false;
    uint32_t peerWindowEnd = 0;
    bool peerZeroWindow = false;
    bool windowLow = false;
    int64_t lastDataTime = 0;
    int64_t lastBurstTime = 0;
    bool pumpIdleWait = false;
    std::deque<Segment> retransmitQueue;
    std::map<uint32_t, std::vector<uint8_t>> outOfOrder;
    std::deque<uint8_t> sendBuffer;
    std::vector<uint8_t> recvBuffer;
    size_t recvReadOffset = 0;
    uint32_t cwnd = kCwndMin;
    int32_t dupAcks = 0;
    bool lossReacted = false;
    int32_t srtt = 0;
    int32_t rttvar = 0;
    int32_t minRtt = 0;
    int32_t rttSamples = 0;
    int64_t lastAckProgress = 0;
    int32_t rto = 500;
    uint32_t deliveryRate = 0;
    uint32_t pacingRate = kPacingStart;
    uint32_t rateBytes = 0;
    int64_t rateStart = 0;
    int32_t inOrderSinceAck = 0;
    int32_t outOfOrderSinceInOrder = 0;
    bool ackPending = false;
    uint32_t pendingAckOffset = 0;
    uint32_t pendingAckEpoch = 0;
    int64_t ackDeadline = 0;
};

// An acknowledgement to send as a kind-2 datagram (offset high bits always 0).
struct AckToSend {
    bool present = false;
    uint32_t value = 0;
    uint32_t epoch = 0;
    uint8_t body[kAckBodyMax] = {};
    uint16_t length = 0;
};

struct ChosenSegment {
    uint32_t offset = 0;
    uint16_t offsetHigh = 0;
    std::vector<uint8_t> data;
};

struct PumpWait {
    int32_t ms = 1;
    bool gated = false;
};

// a is before b in 32-bit serial arithmetic.
inline bool seqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

size_t unreadBytes(const Transport& t);
bool transportIdle(const Transport& t, int64_t now);

AckToSend onDataDatagram(Transport& t, uint32_t offset, const uint8_t* payload, uint16_t length, uint32_t epoch,
                         int64_t now);
uint16_t inferOffsetHigh(const Transport& t, uint32_t value);
void onAckDatagram(Transport& t, uint32_t ack, const uint8_t* body, uint16_t length, int64_t now);
uint16_t buildAck(Transport& t, uint8_t* out);
void parseAck(Transport& t, uint32_t ack, const uint8_t* body, uint16_t length);
AckToSend takeDelayedAck(Transport& t, int64_t now);
AckToSend takeWindowUpdate(Transport& t, bool pipeUp, uint32_t epoch);
void onLoss(Transport& t);
void requeueUnsent(Transport& t);
void updateDeliveryRate(Transport& t, uint32_t acked, int64_t now);
uint32_t bytesInFlight(const Transport& t);
void resetTransport(Transport& t);

// Sending side.
uint32_t burstBytes(uint32_t cwnd);
uint32_t pacingPeriodMs(const Transport& t);
int32_t pacingGapMs(const Transport& t);
int32_t earlyRetransmitMs(const Transport& t);
void segmentSendBuffer(Transport& t);
std::vector<ChosenSegment> pickSegments(Transport& t, int64_t now, bool& busy);
PumpWait pumpWaitMs(const Transport& t, bool busy, int64_t now);
bool pumpShouldWake(const Transport& t, bool gated, bool stopping, int64_t now);

} // namespace portix
