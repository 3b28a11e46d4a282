/*
 * Plays the phone against a client under test: PhoneKeys derives the keys and seals or opens
 * datagrams, and PhoneStandIn runs the exchange on a background thread. Received datagrams go from
 * loop through handle to onAck or onData, which rebuilds the byte stream that decodeFrames cuts
 * into frames. In the other direction, sendFrame queues bytes and pump cuts them into segments,
 * keeping them until they are acknowledged. Test threads and the loop share this state under one
 * mutex, which the private helpers called from loop and handle expect to be held already.
 */
#pragma once
// The phone's side of the direct path, written from the wire formats with OpenSSL's
// crypto: HOLE texts with the letter R, P2P2 datagrams sealed with R nonces, a simple
// reliable receiver and sender (cumulative acknowledgements, retransmission on a
// timer), and the relay frames on top of the byte stream (PING answered with PONG).
#include "openssl_reference.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace directtest {

using Clock = std::chrono::steady_clock;

// Integers go out with the lowest byte first, whatever the host order: 0x01020304 is written as 04
// 03 02 01.
inline void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
        | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

struct PhoneKeys {
    uint64_t id = 0;
    Bytes macKey;
    Bytes aeadKey;

    // One peer key yields three independent values, because each HMAC runs over a different label.
    // The id is the first 8 bytes of its HMAC read as a little-endian number; the other 24 are
    // dropped.
    explicit PhoneKeys(const std::string& peerKey)
    {
        const Bytes key = bytesOf(peerKey);
        id = get64(sslHmac(key, bytesOf("portix-p2p-id-v1")).data());
        macKey = sslHmac(key, bytesOf("portix-p2p-mac-v2"));
        aeadKey = sslHmac(key, bytesOf("portix-p2p-aead-v2"));
    }

    std::string hole(uint32_t epoch, char letter = 'R') const
    {
        // The MAC covers 13 bytes: the id in 8, the epoch in 4 and the letter in 1. The letter
        // does not appear in the text itself, so a verifier has to supply the one it expects. Only
        // the first 16 bytes of the MAC are sent, as 32 hex digits.
        Bytes message(13);
        put64(message.data(), id);
        put32(message.data() + 8, epoch);
        message[12] = static_cast<uint8_t>(letter);
        const Bytes mac = sslHmac(macKey, message);
        Bytes idBytes(8);
        put64(idBytes.data(), id);
        return "HOLE " + toHex(idBytes) + " " + std::to_string(epoch) + " " + toHex(mac.data(), 16);
    }

    // A datagram as the phone seals it (letter R); high = offset bits above 32.
    Bytes seal(uint8_t kind, uint32_t value, uint32_t epoch, uint64_t sequence, const Bytes& payload,
               uint16_t high = 0, char letter = 'R') const
    {
        // Header layout: magic at 0, kind at 4, length at 6, value at 8, id at 12, epoch at 20 and
        // sequence at 24. Byte 5 stays zero.
        Bytes header(32, 0);
        std::memcpy(header.data(), "P2P2", 4);
        header[4] = kind;
        // The length counts the tag too: a payload of 1184 bytes gives 1200, stored as B0 04.
        const uint16_t length = static_cast<uint16_t>(payload.size() + 16);
        header[6] = static_cast<uint8_t>(length);
        header[7] = static_cast<uint8_t>(length >> 8);
        put32(&header[8], value);
        put64(&header[12], id);
        put32(&header[20], epoch);
        put64(&header[24], sequence);
        Bytes aad = header;
        // The upper offset bits are not in the header, only in the associated data, so a receiver
        // that assumes other bits fails to open the datagram. Offset 0x100000005 travels as value
        // 5 with high 1, and 01 00 is appended to the authenticated header.
        if (high != 0) {
            aad.push_back(static_cast<uint8_t>(high));
            aad.push_back(static_cast<uint8_t>(high >> 8));
        }
        // The letter keeps the two directions apart under one shared key. Within a direction the
        // sequence must not repeat, since ChaCha20-Poly1305 must not use a nonce twice with the
        // same key.
        uint8_t nonce[12] = {static_cast<uint8_t>(letter), 0, 0, 0};
        put64(nonce + 4, sequence);
        const Bytes sealed = sslSeal(aeadKey.data(), nonce, aad, payload);
        header.insert(header.end(), sealed.begin(), sealed.end());
        return header;
    }

    // Opens a datagram the client sealed (letter S); false when it does not authenticate.
    bool open(const uint8_t* data, size_t size, uint16_t high, Bytes& payload) const
    {
        // The smallest datagram is the 32-byte header plus a 16-byte tag around an empty payload.
        if (size < 48)
            return false;
        const uint16_t length = static_cast<uint16_t>(data[6] | (data[7] << 8));
        if (32u + length > size)
            return false;
        Bytes aad(data, data + 32);
        // Only kind 1 carries a stream offset, so the upper bits are left out for other kinds even
        // when the caller passes some.
        if (high != 0 && data[4] == 1) {
            aad.push_back(static_cast<uint8_t>(high));
            aad.push_back(static_cast<uint8_t>(high >> 8));
        }
        uint8_t nonce[12] = {'S', 0, 0, 0};
        std::memcpy(nonce + 4, data + 24, 8);
        return sslOpen(aeadKey.data(), nonce, aad, data + 32, length, payload);
    }
};

// Builds a 9-byte header followed by the payload: two fixed bytes, the type, the sid in four bytes
// and the size in two, lowest byte first. A size of 300 becomes 2C 01; payloads must stay within
// 65535 bytes to fit.
inline std::string frameBytes(uint8_t type, uint32_t sid, const std::string& payload = std::string())
{
    std::string out(9, '\0');
    out[0] = static_cast<char>(0xA5);
    out[1] = static_cast<char>(0xD1);
    out[2] = static_cast<char>(type);
    for (int i = 0; i < 4; ++i)
        out[3 + i] = static_cast<char>(sid >> (8 * i));
    out[7] = static_cast<char>(payload.size() & 0xFF);
    out[8] = static_cast<char>(payload.size() >> 8);
    return out + payload;
}

struct PhoneFrame {
    uint8_t type = 0;
    uint32_t sid = 0;
    std::string payload;
};

// A phone on one UDP socket. Once started it answers HOLEs from the client, runs the
// transport when the client's datagrams arrive, and decodes the client's frames.
struct PhoneOptions {
    // When off, a type 6 frame is still recorded in frames_; only the type 7 reply is left out.
    bool answerPings = true;
    // Off for bulk transfers: DATA frames are only counted.
    bool keepPayloads = true;
    // Drops every datagram the phone would send while set (to make it fall silent).
    std::atomic<bool>* mute = nullptr;
    // Drops what the phone would send over IPv4 while set.
    std::atomic<bool>* muteV4 = nullptr;
    // Drops what the phone would send over IPv6 while set.
    std::atomic<bool>* muteV6 = nullptr;
    // A second socket on this IPv6 address (a dual-stack phone); empty for none.
    std::string alsoV6;
};

// Test threads may call the public methods while the loop runs. The mute flags are held by
// pointer, so they have to outlive this object.
class PhoneStandIn {
public:
    using Options = PhoneOptions;

    PhoneStandIn(const std::string& peerKey, const char* bindAddress = "127.0.0.1", Options options = PhoneOptions())
        : keys_(peerKey)
        , options_(options)
    {
        // An address with ':' is IPv6.
        v6_ = std::strchr(bindAddress, ':') != nullptr;
        fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Zeroed storage large enough for either address family. The port stays 0, so bind lets
        // the system choose one, and getsockname then writes the chosen port back here.
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (v6_) {
            auto& a = reinterpret_cast<sockaddr_in6&>(local);
            a.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, bindAddress, &a.sin6_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
            port_ = ntohs(a.sin6_port);
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(local);
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, bindAddress, &a.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
            port_ = ntohs(a.sin_port);
        }
        const int size = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        if (!options_.alsoV6.empty()) {
            fd6_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, options_.alsoV6.c_str(), &a.sin6_addr);
            ::bind(fd6_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t alength = sizeof a;
            ::getsockname(fd6_, reinterpret_cast<sockaddr*>(&a), &alength);
            port6_ = ntohs(a.sin6_port);
        }
        // Started last, because the loop uses the sockets and options set up above.
        thread_ = std::thread([this] { loop(); });
    }
    ~PhoneStandIn()
    {
        // The loop sees the flag after its poll of at most 5 ms and ends. The sockets are closed
        // only after the join, so the thread never polls a closed descriptor.
        stop_ = true;
        thread_.join();
        ::close(fd_);
        if (fd6_ >= 0)
            ::close(fd6_);
    }
    int port6() const { return port6_; }

    const PhoneKeys& keys() const { return keys_; }
    int port() const { return port_; }
    // A new epoch starts a new stream in both directions, as on the client.
    void setEpoch(uint32_t epoch)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        epoch_ = epoch;
        // Both offsets restart at 0, but seq_ runs on: the keys do not depend on the epoch, so
        // restarting it would repeat nonces. Frames already decoded and the per-stream totals are
        // kept.
        recvNext_ = sendNext_ = 0;
        ahead_.clear();
        stream_.clear();
        outgoing_.clear();
        unacked_.clear();
    }
    uint32_t epoch() const { return epoch_; }

    // Where the client's punch socket is; HOLEs go there every 200 ms while set.
    void target(const sockaddr_storage& client)
    {
        // This address is not final: handle replaces it with the source of any later datagram that
        // opens and carries the current epoch.
        std::lock_guard<std::mutex> lock(mutex_);
        client_ = client;
        haveClient_ = true;
    }
    void sendRaw(const Bytes& datagram)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sendLocked(datagram);
    }
    void sendRawText(const std::string& text) { sendRaw(bytesOf(text)); }

    // Frames to the client over the reliable stream.
    void sendFrame(uint8_t type, uint32_t sid, const std::string& payload = std::string())
    {
        // Only queues the bytes; the loop sends them on a following pass. They wait here while no
        // client address is known, and setEpoch discards whatever is still queued.
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string bytes = frameBytes(type, sid, payload);
        outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
    }

    std::vector<PhoneFrame> frames()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    // Searches all frames kept so far, so one that arrived before the call matches at once, and
    // the same frame can satisfy several waits. The match function runs with mutex_ held and must
    // not call methods of this object that lock it. DATA frames cannot match when keepPayloads is
    // off.
    bool waitFrame(const std::function<bool(const PhoneFrame&)>& match, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const PhoneFrame& f : frames_)
                if (match(f))
                    return true;
            return false;
        });
    }
    // Bytes of DATA frames for a stream, and whether EOF came.
    std::string streamData(uint32_t sid, bool* eof = nullptr)
    {
        // Joins the kept payloads in arrival order; with keepPayloads off the result is empty, and
        // streamBytes gives the amount instead.
        std::lock_guard<std::mutex> lock(mutex_);
        std::string data;
        bool ended = false;
        for (const PhoneFrame& f : frames_) {
            if (f.sid == sid && f.type == 2)
                data += f.payload;
            if (f.sid == sid && f.type == 3)
                ended = true;
        }
        if (eof)
            *eof = ended;
        return data;
    }
    // Counted DATA bytes of a stream (kept or not), and whether its EOF came.
    uint64_t streamBytes(uint32_t sid)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return streamBytes_[sid];
    }
    bool streamEnded(uint32_t sid)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return streamEnded_[sid];
    }
    int holesFromClient() const { return holes_.load(); }
    int probesFromClient() const { return probes_.load(); }
    int datagramsFromClient() const { return datagrams_.load(); }
    uint64_t streamBytesReceived()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts in-order bytes of the current epoch, frame headers included, so it is larger than
        // the sum of the DATA payloads.
        return recvNext_;
    }
    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

private:
    struct Out {
        uint64_t offset;
        Bytes data;
        Clock::time_point sent;
        int sends = 0;
    };

    void sendLocked(const Bytes& datagram)
    {
        // A muted datagram is dropped silently, yet pump still treats its segment as sent. It
        // stays unacknowledged and is resent every 300 ms, so the stream recovers once the mute
        // ends.
        if (!haveClient_ || (options_.mute && options_.mute->load()))
            return;
        const bool toV6 = client_.ss_family == AF_INET6;
        if (!toV6 && options_.muteV4 && options_.muteV4->load())
            return;
        if (toV6 && options_.muteV6 && options_.muteV6->load())
            return;
        // Without a second socket everything leaves through the first one. The address length
        // below has to match the client's family.
        const int fd = toV6 && fd6_ >= 0 ? fd6_ : fd_;
        ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&client_),
                 toV6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    }

    void loop()
    {
        uint8_t buffer[4096];
        // Set one second back so that the first HOLE is due as soon as a client address is known.
        auto lastHole = Clock::now() - std::chrono::seconds(1);
        while (!stop_) {
            pollfd entries[2] = {{fd_, POLLIN, 0}, {fd6_, POLLIN, 0}};
            // The 5 ms timeout bounds how long queued frames, resends and the stop flag wait when
            // nothing arrives. The second entry is polled only when its socket exists.
            if (::poll(entries, fd6_ >= 0 ? 2 : 1, 5) > 0) {
                for (const pollfd& entry : entries) {
                    if (entry.fd < 0 || !(entry.revents & POLLIN))
                        continue;
                    sockaddr_storage from{};
                    socklen_t length = sizeof from;
                    const ssize_t n =
                        ::recvfrom(entry.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                    if (n > 0)
                        handle(from, buffer, static_cast<size_t>(n));
                }
            }
            // Taken only after receiving, because handle locks the same mutex itself and
            // std::mutex cannot be locked twice by one thread.
            std::lock_guard<std::mutex> lock(mutex_);
            if (haveClient_ && Clock::now() - lastHole > std::chrono::milliseconds(200)) {
                sendLocked(bytesOf(keys_.hole(epoch_)));
                lastHole = Clock::now();
            }
            pump();
        }
    }

    void handle(const sockaddr_storage& from, const uint8_t* data, size_t n)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (n >= 5 && std::memcmp(data, "PROBE", 5) == 0) {
            ++probes_;
            return;
        }
        if (n >= 5 && std::memcmp(data, "HOLE ", 5) == 0) {
            ++holes_;
            texts_.emplace_back(reinterpret_cast<const char*>(data), n);
            // A HOLE only fills in an address while none is known; later moves come from datagrams
            // that open.
            if (!haveClient_) {
                client_ = from;
                haveClient_ = true;
            }
            return;
        }
        if (n < 48 || std::memcmp(data, "P2P2", 4) != 0)
            return;
        const uint32_t value = get32(data + 8);
        const uint32_t epoch = get32(data + 20);
        // Rebuilds the upper offset bits by taking the 64-bit offset nearest to recvNext_ whose
        // low half is value. With recvNext_ 0xFFFFFFF0 and value 0x10 the signed difference is
        // 0x20, the sum 0x100000010 and high 1. A late duplicate gives a negative difference and
        // falls back to high 0. This holds while offsets stay within 2 GiB of recvNext_.
        const uint16_t high = static_cast<uint16_t>((recvNext_ + static_cast<int32_t>(value - static_cast<uint32_t>(recvNext_))) >> 32);
        Bytes payload;
        if (!keys_.open(data, n, high, payload))
            return;
        // Counted before the epoch check, so datagrams from another epoch are included if they
        // open.
        ++datagrams_;
        if (epoch != epoch_)
            return;
        // The datagram is authenticated and current, so replies follow the client to whatever
        // address it now sends from.
        client_ = from;
        if (data[4] == 2) {
            onAck(value);
        } else if (data[4] == 1) {
            const uint64_t offset = (static_cast<uint64_t>(high) << 32) | value;
            onData(offset, payload);
        }
    }

    void onAck(uint32_t value)
    {
        // Releases segments from the front whose end is at or below value. The signed 32-bit
        // difference keeps this right when the low half wraps. For a segment covering 0 to 1184,
        // value 1184 gives 0 and frees it, while 1000 gives -184 and keeps it whole.
        while (!unacked_.empty()) {
            const Out& o = unacked_.front();
            const uint32_t end = static_cast<uint32_t>(o.offset + o.data.size());
            if (static_cast<int32_t>(value - end) < 0)
                break;
            unacked_.pop_front();
        }
    }

    void onData(uint64_t offset, const Bytes& payload)
    {
        // Data joins the stream only when it starts exactly at recvNext_; later segments wait in
        // ahead_, up to 8192 of them. A segment starting lower adds nothing but is still
        // acknowledged below, which makes up for a lost acknowledgement.
        if (offset == recvNext_) {
            stream_.insert(stream_.end(), payload.begin(), payload.end());
            recvNext_ += payload.size();
            // Delivers held segments that have become contiguous. If 100 to 200 is held and 0 to
            // 100 arrives, recvNext_ goes to 100, finds the held one and ends at 200.
            for (auto it = ahead_.find(recvNext_); it != ahead_.end(); it = ahead_.find(recvNext_)) {
                stream_.insert(stream_.end(), it->second.begin(), it->second.end());
                recvNext_ += it->second.size();
                ahead_.erase(it);
            }
            decodeFrames();
        } else if (offset > recvNext_ && ahead_.size() < 8192) {
            ahead_.emplace(offset, payload);
        }
        // Cumulative acknowledgement with a full window and up to four ranges held ahead.
        Bytes body(6, 0);
        // The body has a fixed byte, the window in four bytes and the range count at byte 5, then
        // 8 bytes per range.
        body[0] = 1;
        put32(&body[1], 1048576);
        // An end of 0 means no range is open. A held segment cannot end at 0, because it starts
        // above recvNext_.
        uint64_t start = 0, end = 0;
        int ranges = 0;
        auto flush = [&] {
            body.resize(body.size() + 8);
            put32(&body[body.size() - 8], static_cast<uint32_t>(start));
            put32(&body[body.size() - 4], static_cast<uint32_t>(end));
            ++ranges;
        };
        // The map is sorted by offset, so touching segments follow each other and merge. Held
        // segments 2000 to 3000, 3000 to 4000 and 6000 to 6500 become the two ranges 2000 to 4000
        // and 6000 to 6500.
        for (const auto& entry : ahead_) {
            if (ranges == 4)
                break;
            if (end != 0 && entry.first == end) {
                end += entry.second.size();
                continue;
            }
            if (end != 0)
                flush();
            if (ranges == 4)
                break;
            start = entry.first;
            end = entry.first + entry.second.size();
        }
        // The loop writes a range only when the next one begins, so the last is still open here.
        if (end != 0 && ranges < 4)
            flush();
        body[5] = static_cast<uint8_t>(ranges);
        // Acknowledgements draw from the same counter as data, since both use one key and letter
        // and their nonces must differ.
        sendLocked(keys_.seal(2, static_cast<uint32_t>(recvNext_), epoch_, seq_++, body));
    }

    void decodeFrames()
    {
        while (stream_.size() >= 9) {
            const size_t length = stream_[7] | (stream_[8] << 8);
            // An incomplete frame stays in stream_ until more bytes arrive; a segment may end in
            // the middle of a frame.
            if (stream_.size() < 9 + length)
                return;
            PhoneFrame f;
            f.type = stream_[2];
            f.sid = get32(&stream_[3]);
            f.payload.assign(stream_.begin() + 9, stream_.begin() + 9 + static_cast<std::ptrdiff_t>(length));
            stream_.erase(stream_.begin(), stream_.begin() + 9 + static_cast<std::ptrdiff_t>(length));
            if (f.type == 2)
                streamBytes_[f.sid] += f.payload.size();
            if (f.type == 3)
                streamEnded_[f.sid] = true;
            // The bytes were counted above; skipping here also skips the wake-up, so waitFrame
            // never sees these frames.
            if (f.type == 2 && !options_.keepPayloads)
                continue;
            if (f.type == 6 && options_.answerPings) {
                const std::string pong = frameBytes(7, 0);
                // Appended directly because mutex_ is already held; sendFrame would try to lock it
                // again. The pump at the end of this loop pass can send it.
                outgoing_.insert(outgoing_.end(), pong.begin(), pong.end());
            }
            frames_.push_back(std::move(f));
            cond_.notify_all();
        }
    }

    // Sends new data in 1184-byte segments and resends what waits too long.
    void pump()
    {
        const auto now = Clock::now();
        for (Out& o : unacked_) {
            if (now - o.sent > std::chrono::milliseconds(300)) {
                // A resend keeps the offset and length but takes a fresh sequence number, so no
                // nonce is used twice.
                sendLocked(keys_.seal(1, static_cast<uint32_t>(o.offset), epoch_, seq_++, o.data,
                                      static_cast<uint16_t>(o.offset >> 32)));
                o.sent = now;
                ++o.sends;
            }
        }
        // At most 256 segments are in flight, or 303104 bytes when all are full. Nothing is taken
        // from the queue before a client address is known, so early frames are not lost.
        while (!outgoing_.empty() && unacked_.size() < 256 && haveClient_) {
            const size_t n = std::min<size_t>(outgoing_.size(), 1184);
            // With 3000 bytes queued and sendNext_ at 0, the segments start at 0, 1184 and 2368,
            // and the last holds 632 bytes.
            Out o{sendNext_, Bytes(outgoing_.begin(), outgoing_.begin() + static_cast<std::ptrdiff_t>(n)), now, 1};
            outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<std::ptrdiff_t>(n));
            sendNext_ += n;
            sendLocked(keys_.seal(1, static_cast<uint32_t>(o.offset), epoch_, seq_++, o.data,
                                  static_cast<uint16_t>(o.offset >> 32)));
            unacked_.push_back(std::move(o));
        }
    }

    PhoneKeys keys_;
    Options options_;
    int fd_ = -1;
    int fd6_ = -1;
    int port6_ = 0;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    // Atomic because epoch() reads it without the mutex.
    std::atomic<uint32_t> epoch_{1};
    std::atomic<int> holes_{0};
    std::atomic<int> probes_{0};
    std::atomic<int> datagrams_{0};
    std::mutex mutex_;
    std::condition_variable cond_;
    sockaddr_storage client_{};
    bool v6_ = false;
    bool haveClient_ = false;
    // Number of the next sealed datagram of either kind; it only goes up for the life of the
    // object.
    uint64_t seq_ = 77;
    uint64_t recvNext_ = 0;
    uint64_t sendNext_ = 0;
    std::map<uint64_t, Bytes> ahead_;
    std::vector<uint8_t> stream_;
    std::deque<uint8_t> outgoing_;
    // In offset order, which lets onAck stop at the first segment not fully acknowledged.
    std::deque<Out> unacked_;
    std::vector<PhoneFrame> frames_;
    std::map<uint32_t, uint64_t> streamBytes_;
    std::map<uint32_t, bool> streamEnded_;
    std::vector<std::string> texts_;
    std::thread thread_;
};

} // namespace directtest
