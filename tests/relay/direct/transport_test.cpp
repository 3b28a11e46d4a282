// The paced reliable transport on a fake clock: acknowledgements, round-trip time,
// window and rate rules, receive side, and the send scheduling.
#include <gtest/gtest.h>

#include "relay/direct/transport.h"

#include <cstring>
#include <vector>

using namespace portix;

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1000 * kMs; // a clock reading well after 0 ("never")

std::vector<uint8_t> bytes(size_t n, uint8_t fill = 0x61) { return std::vector<uint8_t>(n, fill); }

// An acknowledgement body with a window and ranges.
std::vector<uint8_t> ackBody(uint32_t window, const std::vector<std::pair<uint32_t, uint32_t>>& ranges = {},
                             uint8_t version = 1, int countOverride = -1)
{
    std::vector<uint8_t> body(6 + 8 * ranges.size());
    body[0] = version;
    std::memcpy(&body[1], &window, 4);
    body[5] = static_cast<uint8_t>(countOverride >= 0 ? countOverride : static_cast<int>(ranges.size()));
    for (size_t i = 0; i < ranges.size(); ++i) {
        std::memcpy(&body[6 + 8 * i], &ranges[i].first, 4);
        std::memcpy(&body[10 + 8 * i], &ranges[i].second, 4);
    }
    return body;
}

// Puts n bytes through cutting and picking; returns the segments sent.
std::vector<ChosenSegment> sendBytes(Transport& t, size_t n, int64_t now)
{
    const std::vector<uint8_t> data = bytes(n);
    t.sendBuffer.insert(t.sendBuffer.end(), data.begin(), data.end());
    segmentSendBuffer(t);
    bool busy = false;
    return pickSegments(t, now, busy);
}

void ack(Transport& t, uint32_t offset, int64_t now, const std::vector<uint8_t>& body = ackBody(1048576))
{
    onAckDatagram(t, offset, body.data(), static_cast<uint16_t>(body.size()), now);
}

// One segment of `len` bytes at the current send offset, sent at `sentAt` and acked at `ackAt`.
void sample(Transport& t, int64_t sentAt, int64_t ackAt, size_t len = 1000)
{
    sendBytes(t, len, sentAt);
    ack(t, t.sendNext, ackAt);
}

} // namespace

TEST(DirectTransport, FreshStateAndReset)
{
    Transport t;
    EXPECT_EQ(t.cwnd, 131072u);
    EXPECT_EQ(t.rto, 500);
    EXPECT_EQ(t.pacingRate, 3145728u);
    EXPECT_EQ(t.srtt, 0);
    EXPECT_EQ(t.minRtt, 0);
    EXPECT_EQ(t.deliveryRate, 0u);
    EXPECT_EQ(burstBytes(t.cwnd), 16384u);
    EXPECT_EQ(pacingPeriodMs(t), 80u);
    EXPECT_EQ(pacingGapMs(t), 10);
    sendBytes(t, 5000, kT0);
    t.cwnd = 500000;
    t.srtt = 90;
    resetTransport(t);
    EXPECT_EQ(t.cwnd, 131072u);
    EXPECT_EQ(t.srtt, 0);
    EXPECT_TRUE(t.retransmitQueue.empty());
    EXPECT_EQ(t.sendNext, 0u);
}

TEST(DirectTransport, RoundTripSamples)
{
    struct Case {
        std::vector<int> samples;
        int srtt, rttvar, minRtt, rto, count;
    };
    const std::vector<Case> cases = {
        {{100}, 100, 50, 100, 400, 1},         // 300 raised to the floor
        {{10}, 10, 5, 30, 400, 1},             // minRtt raised to 30
        {{150}, 150, 75, 0, 450, 1},           // over 120 ms: not admitted to minRtt yet
        {{150, 150, 150, 150, 150}, 150, 23, 150, 400, 5}, // the 5th is admitted
        {{0}, 0, 0, 0, 500, 0},                // out of range
        {{2500}, 0, 0, 0, 500, 0},
        {{100, 200}, 112, 62, 100, 400, 2},
    };
    for (const Case& c : cases) {
        Transport t;
        int64_t now = kT0;
        for (int s : c.samples) {
            sample(t, now, now + s * kMs);
            now += 3000 * kMs;
        }
        EXPECT_EQ(t.srtt, c.srtt) << c.samples.size() << " first " << c.samples[0];
        EXPECT_EQ(t.rttvar, c.rttvar) << c.samples[0];
        EXPECT_EQ(t.minRtt, c.minRtt) << c.samples[0];
        EXPECT_EQ(t.rto, c.rto) << c.samples[0];
        EXPECT_EQ(t.rttSamples, c.count) << c.samples[0];
    }
}

TEST(DirectTransport, RetransmittedSegmentsGiveNoSample)
{
    Transport t;
    sendBytes(t, 1000, kT0);
    t.retransmitQueue.front().inFlight = false;
    bool busy = false;
    pickSegments(t, kT0 + 50 * kMs, busy); // resent
    ASSERT_EQ(t.retransmitQueue.front().sendCount, 2);
    ack(t, t.sendNext, kT0 + 100 * kMs);
    EXPECT_EQ(t.rttSamples, 0);
    EXPECT_EQ(t.sendUnacked, t.sendNext);
}

TEST(DirectTransport, DuplicateAcknowledgementsMarkLossOnTheSixteenth)
{
    Transport t;
    t.cwnd = 400000;
    t.pacingRate = 4000000;
    sendBytes(t, 20000, kT0);
    const std::vector<uint8_t> body = ackBody(5000);
    for (int i = 1; i <= 15; ++i)
        ack(t, 0, kT0 + i * kMs, body);
    EXPECT_EQ(t.dupAcks, 15);
    EXPECT_TRUE(t.retransmitQueue.front().inFlight);
    EXPECT_EQ(t.cwnd, 400000u);
    EXPECT_TRUE(t.peerWindowKnown); // the bodies still count
    EXPECT_EQ(t.peerWindowEnd, 5000u);
    ack(t, 0, kT0 + 16 * kMs, body);
    EXPECT_FALSE(t.retransmitQueue.front().inFlight);
    EXPECT_EQ(t.cwnd, 200000u);
    EXPECT_EQ(t.pacingRate, 3000000u);
    ack(t, 0, kT0 + 17 * kMs, body);
    EXPECT_EQ(t.cwnd, 200000u);
    EXPECT_EQ(t.pacingRate, 3000000u);

    // Floors: the window never goes below 131072, pacing never below 1572864.
    Transport low;
    low.pacingRate = 1600000;
    sendBytes(low, 2000, kT0);
    for (int i = 0; i < 16; ++i)
        ack(low, 0, kT0 + kMs);
    EXPECT_EQ(low.cwnd, 131072u);
    EXPECT_EQ(low.pacingRate, 1572864u);
}

TEST(DirectTransport, WindowGrowthAndDelayBrake)
{
    struct Case {
        uint32_t cwnd;
        int32_t srtt;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {262144, 95, 229376},   // srtt above 3 x minRtt: shrink by an eighth
        {262144, 90, 263144},   // grow by the acknowledged 1000 bytes
        {131072, 95, 131072},   // never below the floor
        {1048576, 50, 1048576}, // never above the cap
    };
    for (const Case& c : cases) {
        Transport t;
        t.cwnd = c.cwnd;
        t.minRtt = 30;
        t.srtt = c.srtt;
        t.rttvar = 10;
        t.rttSamples = 10;
        sendBytes(t, 1000, kT0);
        // A sample of 0 ms keeps srtt as set.
        ack(t, t.sendNext, kT0);
        EXPECT_EQ(t.cwnd, c.expected) << c.cwnd << " " << c.srtt;
    }
}

TEST(DirectTransport, StaleAndFutureAcknowledgementsAreIgnored)
{
    Transport t;
    sendBytes(t, 3000, kT0);
    ack(t, 1184, kT0 + 20 * kMs);
    ASSERT_EQ(t.sendUnacked, 1184u);
    const uint32_t cwnd = t.cwnd;
    ack(t, 100, kT0 + 30 * kMs, ackBody(7));       // before sendUnacked
    ack(t, 999999, kT0 + 30 * kMs, ackBody(7));    // after sendNext
    EXPECT_EQ(t.cwnd, cwnd);
    EXPECT_EQ(t.dupAcks, 0);
    EXPECT_EQ(t.peerWindowEnd, 1184u + 1048576u);
}

TEST(DirectTransport, AcknowledgementBodies)
{
    struct Case {
        std::vector<uint8_t> body;
        bool windowTaken;
        bool anySacked;
    };
    const uint32_t segmentEnd = 1184;
    const std::vector<Case> cases = {
        {ackBody(50000, {{1184, 2368}}), true, true},
        {ackBody(50000, {{1184, 2368}}, 1, 5), true, false}, // n = 5: window only
        {ackBody(50000), true, false},                       // 6 bytes, n = 0
        {ackBody(50000, {{1184, 2368}}, 2), false, false},   // version 2: ignored
        {std::vector<uint8_t>{1, 0, 0, 0}, false, false},    // too short
        {[] { auto b = ackBody(50000, {{1184, 2368}}); b.pop_back(); return b; }(), true, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Transport t;
        sendBytes(t, 3000, kT0);
        onAckDatagram(t, 0, cases[i].body.data(), static_cast<uint16_t>(cases[i].body.size()), kT0 + kMs);
        EXPECT_EQ(t.peerWindowKnown, cases[i].windowTaken) << i;
        bool sacked = false;
        for (const Segment& s : t.retransmitQueue)
            sacked = sacked || s.sacked;
        EXPECT_EQ(sacked, cases[i].anySacked) << i;
        if (cases[i].anySacked) {
            EXPECT_FALSE(t.retransmitQueue[0].sacked);
            EXPECT_TRUE(t.retransmitQueue[1].sacked);
            EXPECT_EQ(t.retransmitQueue[1].offset, segmentEnd);
            EXPECT_FALSE(t.retransmitQueue[2].sacked); // ends after the range
        }
    }
    Transport zero;
    sendBytes(zero, 100, kT0);
    const auto small = ackBody(1183);
    onAckDatagram(zero, 0, small.data(), static_cast<uint16_t>(small.size()), kT0);
    EXPECT_TRUE(zero.peerZeroWindow);
}

TEST(DirectTransport, BuildAckRangesFromOutOfOrderData)
{
    Transport t;
    t.recvNext = 5000;
    auto put = [&](uint32_t rel, size_t len) { t.outOfOrder[5000 + rel] = bytes(len); };
    put(1184, 1184);
    put(2368, 1184);
    put(5920, 1184);
    uint8_t body[kAckBodyMax];
    ASSERT_EQ(buildAck(t, body), 22);
    uint32_t v[4];
    std::memcpy(v, body + 6, 16);
    EXPECT_EQ(v[0], 5000u + 1184);
    EXPECT_EQ(v[1], 5000u + 3552);
    EXPECT_EQ(v[2], 5000u + 5920);
    EXPECT_EQ(v[3], 5000u + 7104);
    uint32_t window;
    std::memcpy(&window, body + 1, 4);
    EXPECT_EQ(window, 1048576u);

    Transport six;
    for (uint32_t i = 0; i < 6; ++i)
        six.outOfOrder[1000 + i * 3000] = bytes(100);
    ASSERT_EQ(buildAck(six, body), 38);
    EXPECT_EQ(body[5], 4);
    std::memcpy(v, body + 6 + 8 * 3, 8);
    EXPECT_EQ(v[0], 10000u);

    // Offsets across the 32-bit wrap sort by their distance from recvNext.
    Transport wrap;
    wrap.recvNext = 0xFFFFFF00u;
    wrap.outOfOrder[0x00000100u] = bytes(16);
    wrap.outOfOrder[0xFFFFFF80u] = bytes(16);
    ASSERT_EQ(buildAck(wrap, body), 22);
    std::memcpy(v, body + 6, 8);
    EXPECT_EQ(v[0], 0xFFFFFF80u);
}

TEST(DirectTransport, ReceiveSideAcknowledgesGapsAndDuplicatesAtOnce)
{
    Transport t;
    int64_t now = kT0;
    const auto seg = bytes(1184);
    // Three in order arm one delayed acknowledgement; the fourth sends it.
    for (int i = 0; i < 3; ++i) {
        const AckToSend a = onDataDatagram(t, t.recvNext, seg.data(), 1184, 1, now + i * kMs);
        EXPECT_FALSE(a.present);
    }
    EXPECT_TRUE(t.ackPending);
    EXPECT_EQ(t.ackDeadline, now + 10 * kMs);
    const AckToSend fourth = onDataDatagram(t, t.recvNext, seg.data(), 1184, 1, now + 5 * kMs);
    ASSERT_TRUE(fourth.present);
    EXPECT_EQ(fourth.value, 4 * 1184u);
    EXPECT_FALSE(t.ackPending);

    // A duplicate is acknowledged at once.
    EXPECT_TRUE(onDataDatagram(t, 0, seg.data(), 1184, 1, now).present);

    // Sixteen segments ahead are acknowledged at once, the 17th arms the delayed one.
    for (int i = 1; i <= 17; ++i) {
        const AckToSend a = onDataDatagram(t, t.recvNext + i * 1184, seg.data(), 1184, 1, now);
        EXPECT_EQ(a.present, i <= 16) << i;
    }
    EXPECT_TRUE(t.ackPending);
    // The hole filled: all of it is delivered in order.
    onDataDatagram(t, t.recvNext, seg.data(), 1184, 1, now);
    EXPECT_EQ(t.recvNext, (4 + 18) * 1184u);
    EXPECT_TRUE(t.outOfOrder.empty());
    EXPECT_EQ(t.recvBuffer.size(), (4 + 18) * 1184u);

    // The delayed acknowledgement comes due after 10 ms.
    Transport d;
    onDataDatagram(d, 0, seg.data(), 1184, 7, now);
    EXPECT_FALSE(takeDelayedAck(d, now + 9 * kMs).present);
    const AckToSend due = takeDelayedAck(d, now + 10 * kMs);
    ASSERT_TRUE(due.present);
    EXPECT_EQ(due.epoch, 7u);
    EXPECT_EQ(due.value, 1184u);
}

TEST(DirectTransport, FullReceiveBufferDropsDataUntilTheWindowUpdate)
{
    Transport t;
    t.recvBuffer.assign(kReceiveBufferLimit, 0);
    const auto seg = bytes(1000);
    const AckToSend a = onDataDatagram(t, 0, seg.data(), 1000, 1, kT0);
    EXPECT_EQ(t.recvNext, 0u);
    EXPECT_TRUE(t.windowLow);
    EXPECT_FALSE(takeWindowUpdate(t, true, 1).present); // nothing drained yet
    (void)a;
    t.recvReadOffset = kReceiveBufferLimit - 524288;
    EXPECT_FALSE(takeWindowUpdate(t, false, 1).present); // no tunnel running
    const AckToSend update = takeWindowUpdate(t, true, 3);
    ASSERT_TRUE(update.present);
    EXPECT_EQ(update.epoch, 3u);
    uint32_t window;
    std::memcpy(&window, update.body + 1, 4);
    EXPECT_EQ(window, 524288u);
}

TEST(DirectTransport, HighOffsetBitsAcrossTheWrap)
{
    struct Case {
        uint32_t recvNext;
        uint16_t high;
        uint32_t value;
        uint16_t expected;
    };
    const std::vector<Case> cases = {
        {0xFFFFFF00u, 0, 0x00000010u, 1}, // ahead, wrapped
        {0x00000010u, 1, 0xFFFFFF00u, 0}, // behind, before the wrap
        {0x00001000u, 3, 0x00002000u, 3},
        {0x00002000u, 3, 0x00001000u, 3},
    };
    for (const Case& c : cases) {
        Transport t;
        t.recvNext = c.recvNext;
        t.recvNextHigh = c.high;
        EXPECT_EQ(inferOffsetHigh(t, c.value), c.expected) << c.value;
    }
    // Sending across 2^32 carries into the high bits, and acknowledgements still work.
    Transport s;
    s.sendNext = s.sendUnacked = 0xFFFFFC00u;
    const auto sent = sendBytes(s, 3000, kT0);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].offsetHigh, 0);
    EXPECT_EQ(sent[1].offsetHigh, 1);
    EXPECT_EQ(s.sendNextHigh, 1);
    ack(s, s.sendNext, kT0 + 40 * kMs);
    EXPECT_TRUE(s.retransmitQueue.empty());
    EXPECT_EQ(s.sendUnacked, s.sendNext);
}

TEST(DirectTransport, DeliveryRateAndPacingGrowth)
{
    struct Case {
        int32_t minRtt;
        uint32_t bytes;
        int64_t ms;
        uint32_t pacing;
        uint32_t delivery;
    };
    const std::vector<Case> cases = {
        {50, 300000, 100, 3932160, 3000000},
        {20, 300000, 100, 3276800, 3000000},
        {50, 200000, 100, 3145728, 2000000}, // not pacing-limited: rate unchanged
    };
    for (const Case& c : cases) {
        Transport t;
        t.minRtt = c.minRtt;
        updateDeliveryRate(t, 1, kT0); // opens the window
        updateDeliveryRate(t, c.bytes - 1, kT0 + c.ms * kMs);
        EXPECT_EQ(t.pacingRate, c.pacing) << c.minRtt << " " << c.bytes;
        EXPECT_EQ(t.deliveryRate, c.delivery);
        EXPECT_EQ(t.rateBytes, 0u);
        EXPECT_EQ(t.rateStart, kT0 + c.ms * kMs);
    }
    // Windows of 79 ms or below 16384 bytes keep accumulating.
    Transport t;
    updateDeliveryRate(t, 100000, kT0);
    updateDeliveryRate(t, 100000, kT0 + 79 * kMs);
    EXPECT_EQ(t.rateBytes, 200000u);
    Transport few;
    updateDeliveryRate(few, 16383, kT0);
    updateDeliveryRate(few, 0, kT0 + 500 * kMs);
    EXPECT_EQ(few.deliveryRate, 0u);
}

TEST(DirectTransport, SegmentingWithinTheWindows)
{
    Transport t;
    const auto sent = sendBytes(t, 5000, kT0);
    ASSERT_EQ(sent.size(), 5u);
    const uint32_t offsets[] = {0, 1184, 2368, 3552, 4736};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(sent[i].offset, offsets[i]);
        EXPECT_EQ(sent[i].data.size(), i < 4 ? 1184u : 264u);
    }
    // A closed peer window lets one probe segment through while nothing is in flight.
    Transport closed;
    closed.peerWindowKnown = true;
    closed.peerWindowEnd = 0;
    closed.sendBuffer.assign(5000, 1);
    segmentSendBuffer(closed);
    ASSERT_EQ(closed.retransmitQueue.size(), 1u);
    EXPECT_EQ(closed.retransmitQueue[0].data.size(), 1184u);
    closed.retransmitQueue[0].sendCount = 1;
    segmentSendBuffer(closed);
    EXPECT_EQ(closed.retransmitQueue.size(), 1u);
    // At most one burst of never-sent data waits.
    Transport burst;
    burst.sendBuffer.assign(100000, 1);
    segmentSendBuffer(burst);
    uint32_t unsent = 0;
    for (const Segment& s : burst.retransmitQueue)
        unsent += static_cast<uint32_t>(s.data.size());
    EXPECT_EQ(unsent, 16384u);
}

TEST(DirectTransport, LateWakeBudget)
{
    struct Case {
        int lateMs;
        uint32_t bursts;
    };
    for (const Case c : std::vector<Case>{{25, 2}, {30, 3}, {45, 4}, {60, 4}, {61, 1}, {5, 1}}) {
        Transport t; // burst 16384, gap 10 ms
        t.lastBurstTime = kT0;
        // More than four bursts of never-sent segments, so the budget decides.
        for (int i = 0; i < 60; ++i) {
            Segment s;
            s.offset = t.sendNext;
            s.data.assign(1184, 1);
            t.sendNext += 1184;
            t.retransmitQueue.push_back(s);
        }
        bool busy = false;
        const auto chosen = pickSegments(t, kT0 + c.lateMs * kMs, busy);
        uint32_t total = 0;
        for (const auto& s : chosen)
            total += static_cast<uint32_t>(s.data.size());
        const uint32_t budget = 16384 * c.bursts;
        EXPECT_GE(total, budget) << c.lateMs;
        EXPECT_LT(total, budget + 1184) << c.lateMs;
        EXPECT_TRUE(busy);
    }
}

TEST(DirectTransport, EarlyRetransmitThreshold)
{
    struct Case {
        int32_t srtt, rto, expected;
    };
    for (const Case c : std::vector<Case>{{100, 400, 300}, {400, 500, 500}, {0, 500, 500}, {0, 0, 500}, {250, 2000, 375}}) {
        Transport t;
        t.srtt = c.srtt;
        t.rto = c.rto;
        EXPECT_EQ(earlyRetransmitMs(t), c.expected) << c.srtt << "/" << c.rto;
    }
}

TEST(DirectTransport, RetransmissionPassAndTimeoutLossReaction)
{
    // Last advancing acknowledgement 50 ms ago and no duplicates: one retransmission only.
    Transport t;
    t.srtt = 100;
    t.rto = 400;
    sendBytes(t, 4 * 1184, kT0);
    t.lastAckProgress = kT0 + 350 * kMs;
    bool busy = false;
    auto chosen = pickSegments(t, kT0 + 400 * kMs, busy);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].offset, 0u);
    // After a duplicate acknowledgement every due segment goes.
    t.dupAcks = 1;
    chosen = pickSegments(t, kT0 + 401 * kMs, busy);
    EXPECT_EQ(chosen.size(), 3u);

    struct Case {
        int32_t srtt;
        bool reacts;
    };
    for (const Case c : std::vector<Case>{{80, false}, {150, true}}) {
        Transport u;
        u.srtt = c.srtt;
        u.rto = 500;
        u.cwnd = 400000;
        sendBytes(u, 2000, kT0);
        u.lastAckProgress = kT0 - 100 * kMs;
        pickSegments(u, kT0 + 500 * kMs, busy);
        EXPECT_EQ(u.lossReacted, c.reacts) << c.srtt;
        EXPECT_EQ(u.cwnd, c.reacts ? 200000u : 400000u);
        EXPECT_EQ(u.retransmitQueue[0].sendCount, 2);
        // Only once until an acknowledgement advances.
        pickSegments(u, kT0 + 1100 * kMs, busy);
        EXPECT_EQ(u.cwnd, c.reacts ? 200000u : 400000u);
    }
}

TEST(DirectTransport, PumpWaitAndWake)
{
    Transport t;
    EXPECT_EQ(pumpWaitMs(t, false, kT0).ms, 500);
    EXPECT_FALSE(pumpWaitMs(t, false, kT0).gated);
    // Received bytes waiting for the pipe: at most 5 ms.
    t.recvBuffer.assign(10, 1);
    EXPECT_EQ(pumpWaitMs(t, false, kT0).ms, 5);
    t.recvBuffer.clear();
    // Busy or unsent data: the pacing gap, gated.
    const PumpWait busy = pumpWaitMs(t, true, kT0);
    EXPECT_EQ(busy.ms, 10);
    EXPECT_TRUE(busy.gated);
    // A segment in flight for 100 ms: wake when the early threshold (rto 500) comes.
    sendBytes(t, 1000, kT0);
    EXPECT_EQ(pumpWaitMs(t, false, kT0 + 100 * kMs).ms, 400);
    EXPECT_TRUE(pumpShouldWake(t, false, false, kT0 + 100 * kMs)); // the window has room
    EXPECT_FALSE(pumpShouldWake(t, true, false, kT0 + 600 * kMs)); // gated: timers wait
    t.cwnd = 1000;                                                 // the window is full
    EXPECT_FALSE(pumpShouldWake(t, false, false, kT0 + 100 * kMs));
    EXPECT_TRUE(pumpShouldWake(t, false, false, kT0 + 500 * kMs));
    EXPECT_TRUE(pumpShouldWake(t, true, true, kT0)); // stopping
    t.retransmitQueue[0].inFlight = false;        // lost
    EXPECT_EQ(pumpWaitMs(t, false, kT0).ms, 1);
    EXPECT_TRUE(pumpShouldWake(t, true, false, kT0));
    // A delayed acknowledgement shortens the sleep.
    Transport a;
    a.ackPending = true;
    a.ackDeadline = kT0 + 7 * kMs;
    EXPECT_EQ(pumpWaitMs(a, false, kT0).ms, 7);
    EXPECT_TRUE(pumpShouldWake(a, true, false, kT0 + 7 * kMs));
}

TEST(DirectTransport, LossRequeuesNeverSentSegments)
{
    Transport t;
    t.cwnd = 400000;
    sendBytes(t, 1184, kT0); // one sent
    t.sendBuffer.assign(3000, 2);
    segmentSendBuffer(t); // cut, never sent
    ASSERT_EQ(t.retransmitQueue.size(), 4u);
    const uint32_t before = t.sendNext;
    onLoss(t);
    EXPECT_EQ(t.retransmitQueue.size(), 1u);
    EXPECT_EQ(t.sendNext, before - 3000);
    EXPECT_EQ(t.sendBuffer.size(), 3000u);
    EXPECT_EQ(t.sendBuffer.front(), 2);
}
