/*
 * Carries a reliable byte stream over datagrams, with acknowledgements, retransmission, a
 * congestion window and pacing. Outgoing bytes wait in sendBuffer, segmentSendBuffer cuts them
 * into retransmitQueue, pickSegments copies out what may go now, and onAckDatagram drops what the
 * peer has confirmed. On the receiving side, onDataDatagram puts bytes in order and either returns
 * an acknowledgement at once or arms one for takeDelayedAck. All state lives in the Transport the
 * caller passes in; nothing here locks it or touches a socket. Time stamps are steady nanoseconds,
 * with 0 meaning "not yet", while round-trip values and waits are milliseconds.
 */
#include "relay/direct/transport.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

namespace portix {
namespace {

// Counts held chunks, not bytes.
constexpr size_t kOutOfOrderLimit = 4096;
constexpr int kMaxAckRanges = 4;
constexpr int64_t kDelayedAckNs = 10 * 1000000LL;
constexpr int32_t kDupAckLossMark = 16;
constexpr int32_t kImmediateGapAcks = 16;
constexpr int32_t kInOrderPerAck = 4;
// buildAck sets windowLow once the free window falls under the low mark. takeWindowUpdate then
// waits until unread data is down to the update mark, so one low spell gives one update and not
// one per read.
constexpr size_t kWindowLowMark = 262144;
constexpr size_t kWindowUpdateMark = 524288;
constexpr int32_t kRtoFloor = 400;
constexpr int32_t kRtoCeiling = 2000;
constexpr int32_t kMinRttFloor = 30;
constexpr int32_t kEarlyMinimum = 300;
constexpr int32_t kLossReactionSrtt = 120;
constexpr int64_t kIdleNs = 30LL * 1000000000LL;
constexpr uint32_t kBurstMax = 18944;
constexpr uint32_t kRateWindowMinBytes = 16384;
constexpr int64_t kRateWindowMinMs = 80;

int64_t elapsedMs(int64_t now, int64_t stamp) { return (now - stamp) / 1000000; }

void write32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t read32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
        | (static_cast<uint32_t>(p[3]) << 24);
}

// The 48-bit stream offset is kept as a 32-bit low part and a 16-bit high part. Unsigned wrap
// shows as a smaller low part: 0xFFFFFFF0 plus 0x20 gives 0x10 and carries one into high.
void advance(uint32_t& low, uint16_t& high, uint32_t by)
{
    const uint32_t old = low;
    low += by;
    if (low < old)
        ++high;
}

// A stored rate below the floor counts as not yet set and is read as the starting rate.
uint32_t effectivePacing(uint32_t rate) { return rate < kPacingFloor ? kPacingStart : rate; }

// The window and ranges are read from the current state at this moment, even when value was stored
// earlier by a delayed acknowledgement.
AckToSend makeAck(Transport& t, uint32_t value, uint32_t epoch)
{
    AckToSend ack;
    ack.present = true;
    ack.value = value;
    ack.epoch = epoch;
    ack.length = buildAck(t, ack.body);
    return ack;
}

// Smooths one round-trip sample into srtt and rttvar and derives the retransmit timeout. A first
// sample of 200 ms gives srtt 200, rttvar 100 and rto 200 + 4 * 100 = 600 ms. Samples outside 1 to
// 2000 ms change nothing.
void takeSample(Transport& t, int64_t sampleMs)
{
    if (sampleMs < 1 || sampleMs > 2000)
        return;
    const int32_t s = static_cast<int32_t>(sampleMs);
    ++t.rttSamples;
    // Among the first four samples, one above 120 ms may not set the base round trip; it still
    // feeds srtt below.
    if (t.rttSamples > 4 || s <= 120) {
        if (t.minRtt == 0 || s < t.minRtt)
            t.minRtt = s;
    }
    // The floor keeps multiples of minRtt meaningful on very short paths: the queue check in
    // onAckDatagram compares srtt with 3 * minRtt, so it cannot trigger at 90 ms or less.
    if (t.minRtt > 0 && t.minRtt < kMinRttFloor)
        t.minRtt = kMinRttFloor;
    if (t.srtt == 0) {
        t.srtt = s;
        t.rttvar = s / 2;
    } else {
        // The deviation is measured against the old srtt, so rttvar has to be updated before srtt.
        const int32_t diff = s > t.srtt ? s - t.srtt : t.srtt - s;
        t.rttvar = (3 * t.rttvar + diff) / 4;
        t.srtt = (7 * t.srtt + s) / 8;
    }
    int32_t rto = t.srtt + 4 * std::max(t.rttvar, 1);
    if (t.minRtt > 0 && rto < 2 * t.minRtt)
        rto = 2 * t.minRtt;
    t.rto = std::min(std::max(rto, kRtoFloor), kRtoCeiling);
}

} // namespace

int64_t steadyNowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

size_t unreadBytes(const Transport& t) { return t.recvBuffer.size() - t.recvReadOffset; }

bool transportIdle(const Transport& t, int64_t now)
{
    return t.retransmitQueue.empty() && t.sendBuffer.empty() && unreadBytes(t) == 0
        && (t.lastDataTime == 0 || now - t.lastDataTime > kIdleNs);
}

// Counts each segment sent at least once, including those marked sacked or lost. Window room
// therefore returns only when the cumulative acknowledgement removes a segment from the queue.
uint32_t bytesInFlight(const Transport& t)
{
    uint32_t total = 0;
    for (const Segment& s : t.retransmitQueue) {
        if (s.sendCount > 0)
            total += static_cast<uint32_t>(s.data.size());
    }
    return total;
}

// Writes the acknowledgement body: type byte 1, four bytes of window, a range count, then start
// and end offsets of data held beyond the gap. With chunks 2000-2500, 2500-3000 and 4000-4100
// held, it writes 2000-3000 and 4000-4100 and returns 22. The caller's buffer needs 6 + 8 * 4 = 38
// bytes. It may set windowLow but does not clear it.
uint16_t buildAck(Transport& t, uint8_t* out)
{
    const size_t unread = unreadBytes(t);
    uint32_t window = 0;
    // Unread data can pass the limit, because onDataDatagram checks before it appends; the window
    // is then reported as 0 instead of underflowing.
    if (unread >= kReceiveBufferLimit) {
        t.windowLow = true;
    } else {
        window = static_cast<uint32_t>(kReceiveBufferLimit - unread);
        if (window < kWindowLowMark)
            t.windowLow = true;
    }
    int ranges = 0;
    if (!t.outOfOrder.empty()) {
        std::vector<std::pair<uint32_t, uint32_t>> entries;
        entries.reserve(t.outOfOrder.size());
        // Distances from recvNext sort correctly across the 32-bit wrap. With recvNext 0xFFFFFF00,
        // chunks at 0xFFFFFF80 and 0x10 become 0x80 and 0x110, where the raw offsets would sort
        // the other way round.
        for (const auto& entry : t.outOfOrder)
            entries.emplace_back(entry.first - t.recvNext, static_cast<uint32_t>(entry.second.size()));
        std::sort(entries.begin(), entries.end());
        bool open = false;
        uint32_t start = 0, end = 0;
        for (const auto& entry : entries) {
            if (open && entry.first == end) {
                end += entry.second;
                continue;
            }
            if (open) {
                write32(out + 6 + 8 * ranges, t.recvNext + start);
                write32(out + 10 + 8 * ranges, t.recvNext + end);
                if (++ranges == kMaxAckRanges) {
                    // Closing the range here keeps the block after the loop from writing a fifth
                    // one.
                    open = false;
                    break;
                }
            }
            open = true;
            start = entry.first;
            end = entry.first + entry.second;
        }
        if (open && ranges < kMaxAckRanges) {
            write32(out + 6 + 8 * ranges, t.recvNext + start);
            write32(out + 10 + 8 * ranges, t.recvNext + end);
            ++ranges;
        }
    }
    out[0] = 1;
    write32(out + 1, window);
    out[5] = static_cast<uint8_t>(ranges);
    return static_cast<uint16_t>(6 + 8 * ranges);
}

// Finds the high part of a 32-bit offset by taking the position nearest to recvNext, which holds
// for distances under 2^31. With recvNext 0xFFFFFF00 and high 2, offset 0x100 lies 0x200 ahead,
// past the wrap, so the result is 3.
uint16_t inferOffsetHigh(const Transport& t, uint32_t v)
{
    const uint32_t exp = t.recvNext;
    const uint16_t hi = t.recvNextHigh;
    if (static_cast<int32_t>(v - exp) >= 0)
        return v < exp ? static_cast<uint16_t>(hi + 1) : hi;
    return v > exp ? static_cast<uint16_t>(hi - 1) : hi;
}

// Stores one received payload and decides when to acknowledge it. The returned AckToSend is left
// at its default when the acknowledgement is only armed; takeDelayedAck must then be polled to
// deliver it.
AckToSend onDataDatagram(Transport& t, uint32_t offset, const uint8_t* payload, uint16_t length, uint32_t epoch,
                         int64_t now)
{
    bool duplicate = seqBefore(offset, t.recvNext);
    bool inOrder = false;
    bool gap = false;
    // With the buffer full the payload is dropped, even if it is next in order, and the sender has
    // to repeat it. Clearing duplicate keeps this case from forcing an immediate acknowledgement.
    if (unreadBytes(t) >= kReceiveBufferLimit) {
        t.windowLow = true;
        duplicate = false;
    } else if (offset == t.recvNext) {
        t.recvBuffer.insert(t.recvBuffer.end(), payload, payload + length);
        advance(t.recvNext, t.recvNextHigh, length);
        // Held chunks join only when their start equals recvNext exactly. That works because the
        // sender keeps the boundaries of segments it has sent: requeueUnsent takes back only
        // unsent ones.
        for (auto it = t.outOfOrder.find(t.recvNext); it != t.outOfOrder.end(); it = t.outOfOrder.find(t.recvNext)) {
            t.recvBuffer.insert(t.recvBuffer.end(), it->second.begin(), it->second.end());
            advance(t.recvNext, t.recvNextHigh, static_cast<uint32_t>(it->second.size()));
            t.outOfOrder.erase(it);
        }
        t.outOfOrderSinceInOrder = 0;
        inOrder = true;
    } else if (!duplicate) {
        ++t.outOfOrderSinceInOrder;
        gap = true;
        // A chunk that is already held, or that exceeds the limit, is not stored but still counts
        // as a gap for the acknowledgement below.
        if (t.outOfOrder.size() < kOutOfOrderLimit && t.outOfOrder.find(offset) == t.outOfOrder.end())
            t.outOfOrder.emplace(offset, std::vector<uint8_t>(payload, payload + length));
    }
    // Payloads of 64 bytes or less do not refresh the idle clock that transportIdle reads.
    if (length > 64)
        t.lastDataTime = now;
    // The first 16 arrivals beyond a gap are acknowledged at once, enough repeats for a sender
    // running this code to reach kDupAckLossMark. Later ones fall back to the delayed path until
    // in-order data resets the count.
    const bool ackNow = (gap && t.outOfOrderSinceInOrder <= kImmediateGapAcks) || duplicate || t.pumpIdleWait;
    t.pendingAckOffset = t.recvNext;
    t.pendingAckEpoch = epoch;
    if (inOrder)
        ++t.inOrderSinceAck;
    if (ackNow || t.inOrderSinceAck >= kInOrderPerAck) {
        t.ackPending = false;
        t.inOrderSinceAck = 0;
        return makeAck(t, t.pendingAckOffset, t.pendingAckEpoch);
    }
    // Only the first waiting datagram sets the deadline; later ones do not push it back.
    if (!t.ackPending) {
        t.ackPending = true;
        t.ackDeadline = now + kDelayedAckNs;
    }
    return AckToSend();
}

// Reads the peer's window and received ranges. onAckDatagram calls it after moving sendUnacked, so
// the ranges are matched against what is still queued.
void parseAck(Transport& t, uint32_t ack, const uint8_t* body, uint16_t length)
{
    if (length < 6 || body[0] != 1 || seqBefore(ack, t.sendUnacked))
        return;
    const uint32_t window = read32(body + 1);
    t.peerWindowKnown = true;
    // The window is kept as an absolute end offset, so it stays right as sendNext moves. A window
    // smaller than one full segment is treated as zero.
    t.peerWindowEnd = ack + window;
    t.peerZeroWindow = window < kSegmentPayload;
    const int n = body[5];
    // The window above has already been applied; a bad range count discards only the ranges.
    if (n > kMaxAckRanges || length < 6 + 8 * n)
        return;
    for (int i = 0; i < n; ++i) {
        const uint32_t start = read32(body + 6 + 8 * i);
        const uint32_t end = read32(body + 10 + 8 * i);
        for (Segment& s : t.retransmitQueue) {
            // The queue is in offset order with unsent segments at the back, so the first segment
            // of either kind ends the search.
            if (s.sendCount == 0 || !seqBefore(s.offset, end))
                break;
            const uint32_t segEnd = s.offset + static_cast<uint32_t>(s.data.size());
            // A segment must lie wholly inside the range. Range 2000-3000 covers segment 2000-2500
            // but not 2900-3100.
            if (!seqBefore(s.offset, start) && !seqBefore(end, segEnd))
                s.sacked = true;
        }
    }
}

// Applies a cumulative acknowledgement: removes confirmed segments, then grows or shrinks the
// window, or counts a repeat. An offset outside sendUnacked to sendNext is ignored whole, its
// window and ranges included.
void onAckDatagram(Transport& t, uint32_t ack, const uint8_t* body, uint16_t length, int64_t now)
{
    if (seqBefore(ack, t.sendUnacked) || seqBefore(t.sendNext, ack))
        return;
    const uint32_t before = t.sendUnacked;
    while (!t.retransmitQueue.empty()) {
        const Segment& oldest = t.retransmitQueue.front();
        const uint32_t end = oldest.offset + static_cast<uint32_t>(oldest.data.size());
        if (seqBefore(ack, end))
            break;
        // Only segments sent once are timed; after a resend it is unclear which copy was
        // acknowledged.
        if (oldest.sendCount == 1) {
            const int64_t sent = oldest.firstSendTime != 0 ? oldest.firstSendTime : oldest.sendTime;
            takeSample(t, elapsedMs(now, sent));
        }
        t.retransmitQueue.pop_front();
    }
    // An acknowledgement ending inside a segment leaves that segment queued, so it does not count
    // as progress.
    t.sendUnacked = t.retransmitQueue.empty() ? t.sendNext : t.retransmitQueue.front().offset;
    if (t.sendUnacked != before) {
        const uint32_t acked = t.sendUnacked - before;
        t.lastAckProgress = now;
        updateDeliveryRate(t, acked, now);
        // A queue building up on the path (srtt well above the base) stops growth.
        if (t.minRtt > 0 && t.srtt > 3 * t.minRtt) {
            if (t.cwnd > kCwndMin)
                t.cwnd = std::max(t.cwnd - t.cwnd / 8, kCwndMin);
        } else {
            // The window grows by the bytes acknowledged, so a fully acknowledged window doubles
            // it. The sum is 64-bit so that it cannot wrap before the limit applies.
            t.cwnd = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(t.cwnd) + acked, kCwndMax));
        }
        t.dupAcks = 0;
        t.lossReacted = false;
    } else if (!t.retransmitQueue.empty()) {
        // The equality test makes one run of repeats react once; progress resets the count.
        // Clearing inFlight lets pickSegments resend the oldest segment whatever its age.
        if (++t.dupAcks == kDupAckLossMark) {
            t.retransmitQueue.front().inFlight = false;
            onLoss(t);
        }
    }
    parseAck(t, ack, body, length);
}

AckToSend takeDelayedAck(Transport& t, int64_t now)
{
    if (!t.ackPending || now < t.ackDeadline)
        return AckToSend();
    t.ackPending = false;
    t.inOrderSinceAck = 0;
    return makeAck(t, t.pendingAckOffset, t.pendingAckEpoch);
}

AckToSend takeWindowUpdate(Transport& t, bool pipeUp, uint32_t epoch)
{
    if (!t.windowLow || !pipeUp || unreadBytes(t) > kWindowUpdateMark)
        return AckToSend();
    // Cleared before the acknowledgement is built, because buildAck may set it again.
    t.windowLow = false;
    return makeAck(t, t.recvNext, epoch);
}

// Backs off after a loss: the pacing rate drops by a quarter and the window by half, each down to
// its minimum. The rate measurement restarts so bytes from before the loss do not count.
void onLoss(Transport& t)
{
    if (t.pacingRate > kPacingFloor)
        t.pacingRate = std::max(t.pacingRate - t.pacingRate / 4, kPacingFloor);
    t.deliveryRate = std::min(t.deliveryRate, t.pacingRate);
    t.rateBytes = 0;
    t.rateStart = 0;
    const uint32_t halved = std::max(t.cwnd / 2, kCwndMin);
    if (halved < t.cwnd) {
        t.cwnd = halved;
        // Unsent segments were cut for the larger window, so their bytes go back to be cut again.
        requeueUnsent(t);
    }
}

// Works from the newest segment backwards, so each insert at the front restores the byte order.
// Segments already sent stay, since the peer may hold their offsets.
void requeueUnsent(Transport& t)
{
    while (!t.retransmitQueue.empty() && t.retransmitQueue.back().sendCount == 0) {
        Segment& newest = t.retransmitQueue.back();
        const uint32_t length = static_cast<uint32_t>(newest.data.size());
        const uint32_t old = t.sendNext;
        t.sendNext -= length;
        // This is the borrow matching the carry in advance: 0x100 minus 0x200 wraps to 0xFFFFFF00,
        // a larger value, so high drops by one.
        if (t.sendNext > old)
            --t.sendNextHigh;
        t.sendBuffer.insert(t.sendBuffer.begin(), newest.data.begin(), newest.data.end());
        t.retransmitQueue.pop_back();
    }
}

// Measures delivered bytes per second over windows of at least 80 ms and 16384 bytes, then raises
// the pacing rate if the path kept up. For example, 100,000 bytes in 100 ms is a sample of
// 1,000,000.
void updateDeliveryRate(Transport& t, uint32_t acked, int64_t now)
{
    if (acked == 0)
        return;
    if (t.rateStart == 0)
        t.rateStart = now;
    t.rateBytes += acked;
    const int64_t ms = elapsedMs(now, t.rateStart);
    if (ms < kRateWindowMinMs || t.rateBytes < kRateWindowMinBytes)
        return;
    const uint64_t sample = std::min<uint64_t>(static_cast<uint64_t>(t.rateBytes) * 1000 / ms, kPacingCeiling);
    // The estimate rises at once but falls by an eighth of the difference: 800,000 with a sample
    // of 400,000 becomes 750,000.
    if (t.deliveryRate == 0 || sample > t.deliveryRate)
        t.deliveryRate = static_cast<uint32_t>(sample);
    else
        t.deliveryRate = static_cast<uint32_t>((7ULL * t.deliveryRate + sample) / 8);
    const uint64_t r = effectivePacing(t.pacingRate);
    const uint64_t expected = std::max<uint64_t>(r * ms / 1000, kRateWindowMinBytes);
    // Growth needs about 8/9 of what the rate allows. At 1,000,000 bytes per second over 100 ms,
    // 100,000 are expected and 88,889 are enough.
    if (static_cast<uint64_t>(t.rateBytes) + t.rateBytes / 8 >= expected && r < kPacingCeiling) {
        uint64_t cap = 0;
        if (t.minRtt > 0 && t.cwnd != 0) {
            const uint64_t base = std::max<int32_t>(t.minRtt, 40);
            // The cap is one congestion window per base round trip: 64,000 bytes over 50 ms allow
            // 1,280,000 bytes per second.
            cap = std::min<uint64_t>(static_cast<uint64_t>(t.cwnd) * 1000 / base, kPacingCeiling);
            cap = std::max<uint64_t>(cap, kPacingFloor);
        }
        // From the starting rate the pacing jumps straight to the cap. Later steps add a quarter
        // but at least 65536, so 200,000 becomes 265,536 unless a higher cap cuts it.
        if (cap > r && r == kPacingStart) {
            t.pacingRate = static_cast<uint32_t>(cap);
        } else {
            uint64_t next = r + std::max<uint64_t>(r / 4, 65536);
            if (cap > r)
                next = std::min(next, cap);
            t.pacingRate = static_cast<uint32_t>(std::min<uint64_t>(next, kPacingCeiling));
        }
    }
    t.rateBytes = 0;
    t.rateStart = now;
}

void resetTransport(Transport& t)
{
    // The pending acknowledgement's offset, epoch and deadline are read only while one
    // is armed, so they may keep stale values.
    const uint32_t pendingOffset = t.pendingAckOffset;
    const uint32_t pendingEpoch = t.pendingAckEpoch;
    const int64_t deadline = t.ackDeadline;
    t = Transport();
    t.pendingAckOffset = pendingOffset;
    t.pendingAckEpoch = pendingEpoch;
    t.ackDeadline = deadline;
}

// ---- sending side ----------------------------------------------------------------------

uint32_t burstBytes(uint32_t cwnd) { return std::min(std::max(cwnd / 8, kSegmentPayload), kBurstMax); }

// Gives the time over which one congestion window is spread. It is the longest of srtt, the base
// round trip (80 ms until measured), 40 ms and window over rate: 64,000 bytes at 640,000 per
// second need 100 ms.
uint32_t pacingPeriodMs(const Transport& t)
{
    const int64_t base = t.minRtt > 0 ? t.minRtt : 80;
    int64_t p = std::max<int64_t>(std::max<int64_t>(t.srtt, base), 40);
    const uint64_t r = effectivePacing(t.pacingRate);
    if (t.cwnd != 0 && r != 0)
        p = std::max<int64_t>(p, std::max<int64_t>(1, static_cast<int64_t>(static_cast<uint64_t>(t.cwnd) * 1000 / r)));
    return static_cast<uint32_t>(p);
}

// Gives each burst its share of the period: 8,000 of 64,000 bytes over 100 ms make a gap of 12 ms.
// The result is at least 1, which pickSegments needs because it divides by it.
int32_t pacingGapMs(const Transport& t)
{
    if (t.cwnd == 0)
        return 20;
    const uint64_t gap = static_cast<uint64_t>(pacingPeriodMs(t)) * burstBytes(t.cwnd) / t.cwnd;
    return static_cast<int32_t>(std::max<uint64_t>(gap, 1));
}

// Gives the age at which the oldest segment may be resent before the full timeout. With srtt 100
// it is 300 ms; with srtt 400 and rto 440 it is 440 ms.
int32_t earlyRetransmitMs(const Transport& t)
{
    if (t.srtt <= 0)
        return t.rto > 0 ? t.rto : 500;
    int32_t threshold = std::max(t.srtt + t.srtt / 2, kEarlyMinimum);
    if (t.rto > 0)
        threshold = std::min(threshold, t.rto);
    return std::max(threshold, t.srtt);
}

// Moves bytes from sendBuffer into the queue, keeping at most one burst unsent. It has to run
// before pickSegments, which looks only at the queue.
void segmentSendBuffer(Transport& t)
{
    uint32_t inflight = 0;
    uint32_t unsent = 0;
    for (const Segment& s : t.retransmitQueue)
        (s.sendCount > 0 ? inflight : unsent) += static_cast<uint32_t>(s.data.size());
    const uint32_t burst = burstBytes(t.cwnd);
    uint32_t allowance = UINT32_MAX;
    if (t.peerWindowKnown) {
        if (seqBefore(t.sendNext, t.peerWindowEnd))
            allowance = t.peerWindowEnd - t.sendNext;
        else
            allowance = (inflight == 0 && unsent == 0) ? kSegmentPayload : 0;
    }
    while (!t.sendBuffer.empty()) {
        if (inflight + unsent >= t.cwnd || unsent >= burst)
            break;
        uint32_t take = std::min(t.cwnd - inflight - unsent, burst - unsent);
        take = std::min(take, allowance);
        take = std::min<uint32_t>(take, static_cast<uint32_t>(std::min<size_t>(t.sendBuffer.size(), kSegmentPayload)));
        if (take == 0)
            break;
        Segment segment;
        segment.offset = t.sendNext;
        segment.offsetHigh = t.sendNextHigh;
        segment.data.assign(t.sendBuffer.begin(), t.sendBuffer.begin() + take);
        t.sendBuffer.erase(t.sendBuffer.begin(), t.sendBuffer.begin() + take);
        t.retransmitQueue.push_back(std::move(segment));
        advance(t.sendNext, t.sendNextHigh, take);
        unsent += take;
        allowance -= take;
    }
}

namespace {

// Records a send and copies the segment for the caller, so later queue changes do not affect the
// copy. sendTime restarts on each send, while firstSendTime keeps the first.
void markSent(Transport& t, Segment& s, int64_t now, std::vector<ChosenSegment>& chosen, uint32_t& bytes)
{
    bytes += static_cast<uint32_t>(s.data.size());
    s.sendTime = now;
    if (s.firstSendTime == 0)
        s.firstSendTime = now;
    s.inFlight = true;
    ++s.sendCount;
    if (s.data.size() > 64)
        t.lastDataTime = now;
    ChosenSegment copy;
    copy.offset = s.offset;
    copy.offsetHigh = s.offsetHigh;
    copy.data = s.data;
    chosen.push_back(std::move(copy));
}

} // namespace

// Chooses what to send now: due retransmissions first, then unsent segments, under one byte
// budget. The budget is checked before each segment, so the last one may overrun it.
std::vector<ChosenSegment> pickSegments(Transport& t, int64_t now, bool& busy)
{
    std::vector<ChosenSegment> chosen;
    uint64_t budget = burstBytes(t.cwnd);
    if (t.lastBurstTime != 0) {
        const int64_t gap = pacingGapMs(t);
        const int64_t late = elapsedMs(now, t.lastBurstTime);
        // A late call catches up on missed bursts: with a gap of 12 ms, 30 ms late gives two
        // bursts. Beyond 4 * 12 + 20 = 68 ms the pause counts as idle and earns a single burst.
        if (late > gap && late <= 4 * gap + 20)
            budget *= static_cast<uint64_t>(std::min<int64_t>(late / gap, 4));
    }
    int32_t threshold = earlyRetransmitMs(t);
    const int64_t sinceAck = t.lastAckProgress != 0 ? elapsedMs(now, t.lastAckProgress) : threshold;
    bool allowMulti = t.dupAcks > 0 || sinceAck >= threshold;
    // A closed window limits resending to one segment per call, and only after the full timeout.
    if (t.peerZeroWindow) {
        threshold = t.rto;
        allowMulti = false;
    }
    uint32_t bytes = 0;
    bool first = true;
    for (size_t i = 0; i < t.retransmitQueue.size(); ++i) {
        Segment& s = t.retransmitQueue[i];
        if (s.sendCount == 0 || s.sacked)
            continue;
        if (bytes >= budget)
            break;
        const int64_t age = elapsedMs(now, s.sendTime);
        const bool due = !s.inFlight || age >= threshold;
        if (!due) {
            if (allowMulti)
                continue;
            // Without allowMulti only the oldest missing segment is considered, so the scan ends
            // here.
            break;
        }
        // Reacts once per stall, as lossReacted is cleared only by progress or a reset. With srtt
        // under 120 ms an expired timer resends without shrinking the window.
        if (first && s.inFlight && age >= t.rto && !t.lossReacted && !t.peerZeroWindow && t.srtt >= kLossReactionSrtt
            && (t.lastAckProgress == 0 || sinceAck >= t.rto)) {
            t.lossReacted = true;
            onLoss(t); // may take never-sent segments off the back, never this one
        }
        first = false;
        // Looked up again by index, because onLoss may have shortened the queue.
        markSent(t, t.retransmitQueue[i], now, chosen, bytes);
        if (!allowMulti)
            break;
    }
    for (Segment& s : t.retransmitQueue) {
        if (s.inFlight || s.sendCount != 0)
            continue;
        if (bytes >= budget)
            break;
        markSent(t, s, now, chosen, bytes);
    }
    bool pendingUnsent = false;
    bool moreDue = false;
    for (const Segment& s : t.retransmitQueue) {
        if (s.sendCount == 0 && !s.inFlight)
            pendingUnsent = true;
        else if (allowMulti && s.inFlight && !s.sacked && elapsedMs(now, s.sendTime) >= threshold)
            moreDue = true;
    }
    if (!chosen.empty())
        t.lastBurstTime = now;
    // Tells the caller to come back after one pacing gap instead of waiting for a timer.
    busy = moreDue || pendingUnsent || (!chosen.empty() && bytesInFlight(t) < t.cwnd);
    return chosen;
}

// Works out how long the pump may sleep. With rto 400, an early limit of 300 and the oldest
// segment sent 250 ms ago, the wait is 50 ms. gated marks a wait set by pacing, to be passed on to
// pumpShouldWake.
PumpWait pumpWaitMs(const Transport& t, bool busy, int64_t now)
{
    PumpWait result;
    int64_t w = t.rto;
    bool lost = false;
    bool unsent = false;
    const int32_t early = earlyRetransmitMs(t);
    for (size_t i = 0; i < t.retransmitQueue.size(); ++i) {
        const Segment& s = t.retransmitQueue[i];
        if (s.sacked)
            continue;
        if (s.sendCount > 0 && !s.inFlight) {
            w = 1;
            lost = true;
            break;
        }
        if (s.sendCount == 0) {
            unsent = true;
            continue;
        }
        const int64_t limit = i == 0 ? std::min(early, t.rto) : t.rto;
        w = std::min(w, limit - elapsedMs(now, s.sendTime));
    }
    if (lost) {
        if (busy) {
            w = pacingGapMs(t);
            result.gated = true;
        }
    } else if (unsent || busy) {
        w = pacingGapMs(t);
        result.gated = true;
    }
    // A due acknowledgement shortens even a paced wait, and unread received data limits it to 5
    // ms.
    if (t.ackPending)
        w = std::min<int64_t>(w, (t.ackDeadline - now) / 1000000);
    if (unreadBytes(t) > 0 && w > 5)
        w = 5;
    else
        w = std::max<int64_t>(w, 1);
    result.ms = static_cast<int32_t>(w);
    return result;
}

// Decides whether a sleeping pump has reason to run early. While gated, segment age and window
// room are ignored so the pacing gap is kept; stopping, a due acknowledgement or a segment marked
// lost still wakes it.
bool pumpShouldWake(const Transport& t, bool gated, bool stopping, int64_t now)
{
    if (stopping)
        return true;
    if (t.ackPending && now >= t.ackDeadline)
        return true;
    bool unsent = false;
    const int32_t early = earlyRetransmitMs(t);
    for (size_t i = 0; i < t.retransmitQueue.size(); ++i) {
        const Segment& s = t.retransmitQueue[i];
        if (s.sacked)
            continue;
        if (s.sendCount > 0 && !s.inFlight)
            return true;
        if (s.sendCount == 0) {
            unsent = true;
            continue;
        }
        if (!gated) {
            const int64_t age = elapsedMs(now, s.sendTime);
            if ((i == 0 && age >= early) || age >= t.rto)
                return true;
        }
    }
    return !gated && !unsent && bytesInFlight(t) < t.cwnd;
}

} // namespace portix
