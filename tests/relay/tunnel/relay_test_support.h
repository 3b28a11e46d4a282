#pragma once
// Stand-ins for what portix-client talks to, written from the protocol it speaks:
// a relay server (HELLO line, then frames), a local target service, an HTTPS relay
// lookup server with a certificate from a throw-away CA, and a runner for the real
// portix-client program in a private program folder.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/temp_system_drive.h"

// The stand-ins write to peers that may be gone (a client that crashed on purpose, TLS alerts
// through OpenSSL): that must fail the write, never end the test program.
inline const bool kTestProgramIgnoresSigpipe = [] {
    ::signal(SIGPIPE, SIG_IGN);
    // The value only gives the lambda something to initialise. As an inline variable it is set up
    // once for the whole program, however many test files include this header.
    return true;
}();

namespace relaytest {

using Clock = std::chrono::steady_clock;

// A file that does not exist reads as an empty string, so a log can be polled before the program
// has created it.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole content. The stream is closed on return, so a program started afterwards can
// read the text.
inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline void makeDirs(const std::string& dir)
{
    // Creates each parent in turn. For "/a/b" the first slash found is at 2, which makes "/a"; the
    // next search finds none, and substr(0, npos) makes "/a/b" itself. Starting at 1 skips the
    // leading slash. Results of mkdir are ignored because directories that already exist are
    // expected.
    for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        ::mkdir(dir.substr(0, pos).c_str(), 0755);
        if (pos == std::string::npos)
            break;
    }
}

// The condition is tested before the clock, so it runs at least once even with a limit of 0, and a
// change during the last sleep still counts. It runs on the calling thread, and the wait can
// overrun the limit by one step plus the time the condition takes.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs, int stepMs = 20)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
}

inline long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// --- sockets --------------------------------------------------------------------------

inline int listenOn(const char* address, int* port)
{
    // Close-on-exec keeps child programs from inheriting the socket. An inherited copy would hold
    // a connection open after the test has closed its own.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port stays zero, which lets the kernel choose a free one; getsockname below reads the
    // choice back into *port. On failure *port is left as it was.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    *port = ntohs(local.sin_port);
    return fd;
}

// Returns -1 for a time-out as well as for a failed accept, so the accept loops simply go round
// and look at their stop flag again. The peer address is written only when a connection was
// accepted, and the caller owns the descriptor.
inline int acceptWithin(int listener, int timeoutMs, std::string* peerAddress = nullptr)
{
    pollfd entry{listener, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) <= 0)
        return -1;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0 && peerAddress) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        *peerAddress = text;
    }
    return fd;
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
inline int connectTo(int port, const char* address = "127.0.0.1")
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &remote.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One send may take only part of the bytes, so it goes on from where the last one stopped. After
// false, some of the bytes may already have been sent.
inline bool sendBytes(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until a line feed (kept out of the result) or the time limit.
inline std::string readLine(int fd, int timeoutMs, bool* complete = nullptr)
{
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The text gathered so far is returned even when no line feed came. Only this flag tells a
    // finished empty line from a time-out or a closed connection.
    if (complete)
        *complete = false;
    for (;;) {
        // The time left is worked out anew for each byte, so a slow sender cannot stretch the
        // limit: with 10000 ms allowed and 4000 ms used, the next poll waits at most 6000 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0)
            return line;
        char c = 0;
        // One byte at a time, so nothing behind the line feed is taken from the socket. After the
        // HELLO line the same connection carries binary frames, which RelayLink must read from
        // their first byte.
        if (::recv(fd, &c, 1, 0) != 1)
            return line;
        if (c == '\n') {
            if (complete)
                *complete = true;
            return line;
        }
        line += c;
    }
}

// Everything until the peer closes, within the time limit.
inline std::string readAll(int fd, int timeoutMs)
{
    std::string data;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0)
            return data;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A close, an error and the time limit all return what has arrived, and the caller cannot
        // tell them apart.
        if (n <= 0)
            return data;
        data.append(buffer, static_cast<size_t>(n));
    }
}

// --- frames ---------------------------------------------------------------------------

enum FrameCode : uint8_t { kOpen = 1, kData, kEof, kReset, kWindow, kPing, kPong, kPeer, kKey, kVia };

// A frame taken apart. The magic and the length field are not kept, since the payload knows its
// own size.
struct Frame {
    uint8_t type = 0;
    uint32_t sid = 0;
    std::string payload;
};

// The header is nine bytes, low byte first: magic (2), type (1), sid (4), length (2). A kData
// frame on sid 31 with payload "hi" becomes A5 D1 02 1F 00 00 00 02 00 68 69. Other values for
// magic and lenOverride produce malformed frames for tests of the client's checks.
inline std::string frameBytes(uint8_t type, uint32_t sid, const std::string& payload = std::string(),
                              uint16_t magic = 0xD1A5, int lenOverride = -1)
{
    // An override of 0 or more is written in place of the real size, while the payload is still
    // appended whole, so the two can disagree on purpose.
    const unsigned len = lenOverride >= 0 ? static_cast<unsigned>(lenOverride) : static_cast<unsigned>(payload.size());
    std::string bytes(9, '\0');
    bytes[0] = static_cast<char>(magic & 0xFF);
    bytes[1] = static_cast<char>(magic >> 8);
    bytes[2] = static_cast<char>(type);
    for (int i = 0; i < 4; ++i)
        bytes[3 + i] = static_cast<char>((sid >> (8 * i)) & 0xFF);
    // Only 16 bits of the length fit, so a payload may have at most 65535 bytes.
    bytes[7] = static_cast<char>(len & 0xFF);
    bytes[8] = static_cast<char>((len >> 8) & 0xFF);
    return bytes + payload;
}

// Credit as four bytes, low byte first: 65536 becomes 00 00 01 00.
inline std::string windowPayload(uint32_t credit)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((credit >> (8 * i)) & 0xFF);
    return bytes;
}

inline uint32_t windowValue(const std::string& payload)
{
    uint32_t value = 0;
    // Bytes missing from a short payload count as zero. Each char goes through uint8_t first,
    // because a byte of 0x80 or more could otherwise be sign-extended and spoil the higher bits.
    for (size_t i = 0; i < 4 && i < payload.size(); ++i)
        value |= static_cast<uint32_t>(static_cast<uint8_t>(payload[i])) << (8 * i);
    return value;
}

// The relay's side of one registered connection. A reader thread collects every frame
// (answering PING with PONG when asked to); stream data can be sent within the credit
// the client returns.
class RelayLink {
public:
    // The credit a stream has before any WINDOW frame for it arrives; creditLeft adds the returned
    // credit to it.
    static constexpr uint32_t kInitialWindow = 1048576;

    // With returnCredit the link acts like a reading peer and gives back credit for the
    // data it takes in, in 64 KiB batches.
    explicit RelayLink(int fd, bool returnCredit = true, bool answerPings = true)
        : fd_(fd)
        , returnCredit_(returnCredit)
        , answerPings_(answerPings)
    {
        // Started in the constructor body, when every member the reader uses has been initialised.
        reader_ = std::thread([this] { readLoop(); });
    }
    ~RelayLink()
    {
        // The order matters: the shutdown ends a recv the reader is blocked in, the join waits for
        // the thread, and only then is the descriptor closed. Closing it earlier could let its
        // number be reused while the reader still reads from it.
        close();
        reader_.join();
        ::close(fd_);
    }
    RelayLink(const RelayLink&) = delete;
    RelayLink& operator=(const RelayLink&) = delete;

    bool send(uint8_t type, uint32_t sid, const std::string& payload = std::string())
    {
        return sendRaw(frameBytes(type, sid, payload));
    }
    // The test thread and the reader thread (PONG, WINDOW) both write to the socket, and the lock
    // keeps one frame's bytes from landing inside another's. It is not mutex_, so a send that
    // blocks on a full socket does not stop frames from being recorded.
    bool sendRaw(const std::string& bytes)
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        return sendBytes(fd_, bytes);
    }

    // Sends bytes as DATA frames of at most maxFrame bytes, never beyond the credit.
    bool sendWithCredit(uint32_t sid, const std::string& bytes, int timeoutMs, size_t maxFrame = 16384)
    {
        size_t offset = 0;
        while (offset < bytes.size()) {
            size_t piece = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The time limit applies to each wait for credit, not to the whole call. A closed
                // link ends the wait at once and returns false.
                if (!cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return closed_ || creditLeft(sid) > 0; }) || closed_)
                    return false;
                // With enough credit and the default maxFrame, 40000 bytes go out as 16384, 16384
                // and 7232.
                piece = std::min<size_t>({bytes.size() - offset, maxFrame, creditLeft(sid)});
                // Booked before the send and under the lock, so the credit check and the count
                // agree. The send itself runs without mutex_, which lets the reader go on taking
                // in WINDOW frames while it blocks.
                sent_[sid] += piece;
            }
            if (!send(kData, sid, bytes.substr(offset, piece)))
                return false;
            offset += piece;
        }
        return true;
    }

    // Waits for a frame that matches, looking at frames from `from` on; returns its index.
    int waitFrame(const std::function<bool(const Frame&)>& match, int timeoutMs, size_t from = 0, Frame* out = nullptr)
    {
        // The match function runs with mutex_ held, so it must not call methods of this link that
        // take the same lock.
        std::unique_lock<std::mutex> lock(mutex_);
        int found = -1;
        // Frames are never removed, so one that arrived before the call is found as well. To wait
        // for a further one, pass the last index plus one as `from`. The wait lasts until a match
        // or the time limit, even if the link closes meanwhile, and then gives -1.
        cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (size_t i = from; i < frames_.size(); ++i) {
                if (match(frames_[i])) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        });
        if (found >= 0 && out)
            *out = frames_[static_cast<size_t>(found)];
        return found;
    }
    int waitType(uint8_t type, uint32_t sid, int timeoutMs, size_t from = 0, Frame* out = nullptr)
    {
        return waitFrame([&](const Frame& f) { return f.type == type && f.sid == sid; }, timeoutMs, from, out);
    }

    // Returns a copy, so the caller can walk through it while the reader adds more.
    std::vector<Frame> frames() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    size_t frameCount() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_.size();
    }

    // DATA of one stream gathered until EOF or RESET for it, or the time limit.
    struct StreamResult {
        std::string data;
        bool eof = false;
        bool reset = false;
    };
    // Goes through all frames since the link began, so calling it late or twice loses nothing.
    // After a time-out or a closed link the data so far is returned, and both flags are false if
    // neither EOF nor RESET came.
    StreamResult collect(uint32_t sid, int timeoutMs)
    {
        StreamResult result;
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ended(sid); });
        for (const Frame& f : frames_) {
            if (f.sid != sid)
                continue;
            if (f.type == kData)
                result.data += f.payload;
            result.eof = result.eof || f.type == kEof;
            result.reset = result.reset || f.type == kReset;
        }
        return result;
    }

    // DATA bytes sent on sid through sendWithCredit.
    uint64_t sentWithCredit(uint32_t sid) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = sent_.find(sid);
        return it == sent_.end() ? 0 : it->second;
    }

    // Only the credit from WINDOW frames the client sent; the initial window is not included.
    uint64_t creditReturned(uint32_t sid) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = credit_.find(sid);
        return it == credit_.end() ? 0 : it->second;
    }

    // The reader sets the flag when its loop ends, whether the client closed the connection, a
    // read failed or close() was called here.
    bool waitClosed(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return closed_; });
    }
    bool isClosed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

    // Stops reading for a while, so the client's sends back up.
    void pauseReading(bool paused)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Looked at before each recv. A recv already waiting when the pause begins can still take
        // in one more piece.
        paused_ = paused;
        cond_.notify_all();
    }

    // Only shuts the connection down; the descriptor stays valid until the destructor. The reader
    // then sees the end of the stream and sets closed_.
    void close() { ::shutdown(fd_, SHUT_RDWR); }
    // For looking at the socket or setting options on it; the link still owns it.
    int fd() const { return fd_; }

private:
    // The caller must hold mutex_. With 65536 returned and 1100000 sent, 1048576 + 65536 - 1100000
    // leaves 14112. The comparison keeps the unsigned subtraction from wrapping, and operator[]
    // gives a stream not seen before a count of zero.
    size_t creditLeft(uint32_t sid)
    {
        const uint64_t granted = kInitialWindow + credit_[sid];
        return granted > sent_[sid] ? static_cast<size_t>(granted - sent_[sid]) : 0;
    }
    // The caller must hold mutex_. A closed link counts as ended because no further frame can
    // come.
    bool ended(uint32_t sid) const
    {
        for (const Frame& f : frames_) {
            if (f.sid == sid && (f.type == kEof || f.type == kReset))
                return true;
        }
        return closed_;
    }
    bool readExact(char* into, size_t n)
    {
        while (n > 0) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The lock covers only this wait and is released before recv, so tests can read
                // the frames while the reader blocks on the socket. Once paused, the reader stays
                // here until pauseReading(false).
                cond_.wait(lock, [&] { return !paused_; });
            }
            const ssize_t got = ::recv(fd_, into, n, 0);
            if (got <= 0)
                return false;
            into += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    void readLoop()
    {
        char header[9];
        std::string payload;
        while (readExact(header, 9)) {
            Frame frame;
            frame.type = static_cast<uint8_t>(header[2]);
            for (int i = 0; i < 4; ++i)
                frame.sid |= static_cast<uint32_t>(static_cast<uint8_t>(header[3 + i])) << (8 * i);
            // The casts keep length bytes of 0x80 and above positive; the result lies between 0
            // and 65535.
            const size_t len = static_cast<uint8_t>(header[7]) | (static_cast<uint8_t>(header[8]) << 8);
            frame.payload.resize(len);
            if (len > 0 && !readExact(&frame.payload[0], len))
                break;
            // Answered before the frame is stored and without mutex_, so once a test sees the PING
            // the reader has already tried to send the PONG, and a blocked send holds up no one
            // who waits for that lock.
            if (frame.type == kPing && answerPings_)
                send(kPong, 0);
            if (frame.type == kData && returnCredit_) {
                uint64_t& pending = unreturned_[frame.sid];
                pending += frame.payload.size();
                // Four DATA frames of 16384 bytes reach 65536 and are given back in one WINDOW
                // frame, after which the count starts at zero. Less than that stays pending.
                // Credit is returned when data arrives, whether or not the test has looked at it.
                if (pending >= 65536) {
                    send(kWindow, frame.sid, windowPayload(static_cast<uint32_t>(pending)));
                    pending = 0;
                }
            }
            std::lock_guard<std::mutex> lock(mutex_);
            // Credit and frame are recorded under one lock, so a test that finds the WINDOW frame
            // also finds its credit counted.
            if (frame.type == kWindow && frame.payload.size() == 4)
                credit_[frame.sid] += windowValue(frame.payload);
            frames_.push_back(std::move(frame));
            // Waits for frames, for credit and for the close share this one condition, so all of
            // them are woken and each checks its own.
            cond_.notify_all();
        }
        // Reached however the loop ends, so that waiters which watch closed_ do not sit out their
        // full time limit.
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        cond_.notify_all();
    }

    int fd_;
    bool returnCredit_;
    bool answerPings_;
    std::map<uint32_t, uint64_t> unreturned_; // reader thread only
    std::mutex sendMutex_;
    // Guards frames_, credit_, sent_, closed_ and paused_.
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Frame> frames_;
    // Credit the client has granted per stream through WINDOW frames.
    std::map<uint32_t, uint64_t> credit_;
    // DATA bytes charged against that credit by sendWithCredit; frames sent with send() are not
    // counted.
    std::map<uint32_t, uint64_t> sent_;
    bool closed_ = false;
    bool paused_ = false;
    std::thread reader_;
};

// The relay server: accepts connections, reads the HELLO line and answers it with what
// the reply function returns for that connection (kSilent: nothing, connection kept).
// Connections answered "OK\n" or "OK\r\n" become RelayLinks.
class RelayStandIn {
public:
    // A marker that handle() compares by content; it is never sent to the client.
    static constexpr const char* kSilent = "\x01silent";
    using HelloReply = std::function<std::string(const std::string& hello, int index)>;

    // The reply function runs on the thread of its connection, possibly several at once, so any
    // state it shares needs its own protection. The index counts connections from 0 in the order
    // they were accepted.
    explicit RelayStandIn(HelloReply reply = [](const std::string&, int) { return std::string("OK\n"); })
        : reply_(std::move(reply))
    {
        listener_ = listenOn("127.0.0.1", &port_);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~RelayStandIn()
    {
        // The accept thread ends first, so no handler can be added while the list is walked. The
        // handlers end next, so held_ no longer changes when its descriptors are closed. A handler
        // still waiting for a HELLO line can delay this by up to its 10 s limit.
        stop_ = true;
        acceptor_.join();
        for (auto& handler : handlers_)
            handler.join();
        for (const int fd : held_)
            ::close(fd);
        ::close(listener_);
    }

    int port() const { return port_; }

    // A relay that goes silent after the OK: its links answer no PING.
    void setAnswerPings(bool answer) { answerPings_ = answer; }

    // Hands out each link once, oldest first, or null after the time limit. The link lives as long
    // as the last shared pointer to it, so dropping that pointer ends the connection.
    std::shared_ptr<RelayLink> nextLink(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !links_.empty(); }))
            return nullptr;
        auto link = links_.front();
        links_.pop_front();
        return link;
    }
    std::vector<std::string> hellos() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return hellos_;
    }
    bool waitHellos(size_t count, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return hellos_.size() >= count; });
    }
    std::vector<long long> helloTimesMs() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return helloTimes_;
    }
    // Counts a connection as soon as it is accepted, before any HELLO line has been read.
    int connections() const { return connections_.load(); }

private:
    void acceptLoop()
    {
        int index = 0;
        while (!stop_) {
            const int fd = acceptWithin(listener_, 100);
            if (fd < 0)
                continue;
            ++connections_;
            std::lock_guard<std::mutex> lock(mutex_);
            // The number is fixed here on the accept thread, so it follows the order of
            // connections even when their HELLO lines arrive in another order.
            handlers_.emplace_back([this, fd, i = index++] { handle(fd, i); });
        }
    }
    void handle(int fd, int index)
    {
        // If no full line comes within 10 s, whatever did arrive is recorded and passed to the
        // reply function.
        const std::string hello = readLine(fd, 10000);
        // Called without the lock, so the function may block or call hellos() itself.
        const std::string reply = reply_(hello, index);
        {
            // Recorded before the answer goes out, so a test that gets a link also finds its HELLO
            // line.
            std::lock_guard<std::mutex> lock(mutex_);
            hellos_.push_back(hello);
            helloTimes_.push_back(msSince(started_));
            cond_.notify_all();
        }
        if (reply == kSilent) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The descriptor stays open until the destructor, so the client sees a live connection
            // that never answers.
            held_.push_back(fd);
            return;
        }
        sendBytes(fd, reply);
        // Any other answer, such as "ERR name_in_use\n", is sent and the connection is then closed
        // below.
        if (reply == "OK\n" || reply == "OK\r\n") {
            // The link takes over the descriptor, hence the return without a close. The ping
            // setting is read at this moment, so a later setAnswerPings affects only later links.
            auto link = std::make_shared<RelayLink>(fd, true, answerPings_.load());
            std::lock_guard<std::mutex> lock(mutex_);
            links_.push_back(link);
            cond_.notify_all();
            return;
        }
        ::close(fd);
    }

    HelloReply reply_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answerPings_{true};
    std::atomic<int> connections_{0};
    const Clock::time_point started_ = Clock::now();
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<std::shared_ptr<RelayLink>> links_;
    std::vector<std::string> hellos_;
    std::vector<long long> helloTimes_;
    std::vector<int> held_;
    std::vector<std::thread> handlers_;
    std::thread acceptor_;
};

// A local service that remote streams reach: every accepted connection runs handler.
class LocalTarget {
public:
    using Handler = std::function<void(int fd)>;

    // The handler runs on a separate thread for each connection. The descriptor is closed after it
    // returns, so the handler must not close it itself.
    explicit LocalTarget(Handler handler)
        : handler_(std::move(handler))
    {
        listener_ = listenOn("127.0.0.1", &port_);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~LocalTarget()
    {
        stop_ = true;
        acceptor_.join();
        // The threads are moved out and joined without the lock, because a handler that calls
        // peers() needs it. Handlers must end by themselves, since the join has no time limit.
        std::vector<std::thread> handlers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handlers.swap(handlers_);
        }
        for (auto& handler : handlers)
            handler.join();
        ::close(listener_);
    }

    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    // Source addresses as IPv4 text in the order of acceptance, which shows a test where the
    // client's connections come from.
    std::vector<std::string> peers() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return peers_;
    }

private:
    void acceptLoop()
    {
        while (!stop_) {
            std::string peer;
            const int fd = acceptWithin(listener_, 100, &peer);
            if (fd < 0)
                continue;
            ++accepted_;
            std::lock_guard<std::mutex> lock(mutex_);
            peers_.push_back(peer);
            handlers_.emplace_back([this, fd] {
                handler_(fd);
                ::close(fd);
            });
        }
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> peers_;
    std::vector<std::thread> handlers_;
    std::thread acceptor_;
};

// A small HTTP service: answers one request with a body naming the request line.
inline void answerHttp(int fd)
{
    std::string request;
    char buffer[4096];
    // Reads up to the blank line after the headers; a request that stalls for 5 s or ends early
    // gets no answer.
    while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 5000) <= 0)
            return;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        request.append(buffer, static_cast<size_t>(n));
    }
    // For "GET /x HTTP/1.1" the body is "served GET /x HTTP/1.1", so a test can tell which request
    // reached the service.
    const std::string body = "served " + request.substr(0, request.find("\r\n"));
    sendBytes(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size())
                      + "\r\nConnection: close\r\n\r\n" + body);
    ::shutdown(fd, SHUT_WR);
    // Waits for the peer's close and takes in what it still sends. Closing a socket with unread
    // bytes would reset the connection and could cut off the response.
    readAll(fd, 2000);
}

// --- TLS ------------------------------------------------------------------------------

// A throw-away certificate authority and a server certificate for "localhost", made
// with the openssl program.
struct TestCa {
    std::string dir;
    std::string caPem;
    std::string serverPem;
    std::string serverKey;
    // True only when all three openssl commands succeeded. Their output is discarded, so this flag
    // is the only sign of a failure.
    bool ok = false;

    // The folder is placed in single quotes in shell commands, so its path must not contain one.
    explicit TestCa(const std::string& folder)
        : dir(folder)
    {
        makeDirs(dir);
        caPem = dir + "/ca.pem";
        serverPem = dir + "/server.pem";
        serverKey = dir + "/server.key";
        // Names both the host and the address, so the certificate fits a connection made to
        // either.
        writeFile(dir + "/ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                    "extendedKeyUsage=serverAuth\n");
        const std::string quiet = " >/dev/null 2>&1";
        // With -nodes the key has no passphrase, so openssl never stops to ask for one.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // Three steps that build on each other: a self-signed CA, then a server key with its
        // request, then the certificate the CA signs for it. The chain stops at the first command
        // that fails.
        ok = std::system(("cd '" + dir + "' && openssl req -x509" + ec
                          + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Kova Relay Test CA'"
                            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                          + quiet)
                             .c_str())
                == 0
            && std::system(("cd '" + dir + "' && openssl req" + ec
                            + " -keyout server.key -out server.csr -subj '/CN=localhost'" + quiet)
                               .c_str())
                == 0
            && std::system(("cd '" + dir + "' && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key"
                              " -CAcreateserial -out server.pem -days 2 -extfile ext.cnf"
                            + quiet)
                               .c_str())
                == 0;
    }
};

// The relay lookup endpoint: HTTPS on 127.0.0.1 with the test CA's certificate. The
// respond function turns the whole request into the whole response.
class LookupStandIn {
public:
    using Respond = std::function<std::string(const std::string& request)>;

    // Reads the certificate files here, so ca.ok should be checked first. The respond function
    // runs on the accept thread, one request at a time.
    LookupStandIn(const TestCa& ca, Respond respond)
        : respond_(std::move(respond))
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, ca.serverPem.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, ca.serverKey.c_str(), SSL_FILETYPE_PEM);
        listener_ = listenOn("127.0.0.1", &port_);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~LookupStandIn()
    {
        // The context is freed only after the accept thread has ended, because serve() creates its
        // sessions from it.
        stop_ = true;
        acceptor_.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }

    int port() const { return port_; }
    // Uses the host name rather than the address; the certificate is issued for that name.
    std::string endpoint() const { return "localhost:" + std::to_string(port_); }
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Connections whose TLS handshake did not finish, for example because the client refused the
    // certificate. They leave no entry in requests().
    int handshakeFailures() const { return handshakeFailures_.load(); }

    static std::string jsonResponse(int status, const std::string& body)
    {
        return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error")
            + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
            + "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    void acceptLoop()
    {
        while (!stop_) {
            const int fd = acceptWithin(listener_, 100);
            if (fd < 0)
                continue;
            serve(fd);
            ::close(fd);
        }
    }
    void serve(int fd)
    {
        // A client that connects and sends nothing would otherwise block this thread, and with it
        // the destructor's join.
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            ++handshakeFailures_;
            SSL_free(ssl);
            return;
        }
        std::string request;
        char buffer[4096];
        for (;;) {
            const size_t head = request.find("\r\n\r\n");
            if (head != std::string::npos) {
                const size_t lengthAt = request.find("Content-Length: ");
                // The offset 16 is the length of "Content-Length: ". Without that header the
                // length is 0 and the request ends with its blank line. With the blank line's
                // "\r\n\r\n" at 100 and a length of 20, the request is complete at 124 bytes.
                const size_t length = lengthAt == std::string::npos ? 0 : std::strtoul(request.c_str() + lengthAt + 16, nullptr, 10);
                if (request.size() >= head + 4 + length)
                    break;
            }
            // When the client closes or the 5 s limit passes, the part received so far is still
            // recorded and handed to respond.
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        const std::string response = respond_(request);
        SSL_write(ssl, response.data(), static_cast<int>(response.size()));
        // Sends the TLS closing alert, so the client can tell a finished response from a cut
        // connection.
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }

    Respond respond_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> handshakeFailures_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread acceptor_;
};

// --- the program ----------------------------------------------------------------------

inline const char* kSerial = "ABCDEFGHJKLMNPQRSTUVWX23";

// Runs the real portix-client from a private program folder inside the test's system
// drive, so cacert.pem and config/portix.default.json can sit beside it. dataDir is where
// the program is expected to keep its data (ProgramData/KOVA unless given).
class PortixProcess {
public:
    // Prepares the folder and the environment only; nothing runs until start() or run(). Files the
    // program needs beside it can be added in between.
    explicit PortixProcess(const TempSystemDrive& drive, const std::string& programSubdir = "Program Files/KOVA",
                           const std::string& dataDir = std::string())
        : drive_(drive.path())
        , dataDir_(dataDir.empty() ? drive.path() + "/ProgramData/KOVA" : dataDir)
    {
        programDir_ = drive_ + "/" + programSubdir;
        makeDirs(programDir_);
        program_ = programDir_ + "/portix-client";
        const std::string built = std::string(KOVA_BIN_DIR) + "/portix-client";
        // A hard link is quick but works only within one file system, so a copy is made when it
        // fails.
        if (::link(built.c_str(), program_.c_str()) != 0)
            std::system(("cp '" + built + "' '" + program_ + "'").c_str());
        env_["ProgramData"] = drive_ + "/ProgramData";
        env_["KOVA_SYSTEM_DRIVE"] = drive_;
        env_["KOVA_DATA_ROOT"] = ""; // empty counts as unset: the default rule applies
    }
    ~PortixProcess()
    {
        // A program still running is killed and reaped, so it cannot outlive its test.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PortixProcess(const PortixProcess&) = delete;
    PortixProcess& operator=(const PortixProcess&) = delete;

    const std::string& program() const { return program_; }
    const std::string& programDir() const { return programDir_; }
    const std::string& dataDir() const { return dataDir_; }
    std::string logPath() const { return dataDir() + "/logs/portix-client.log"; }
    std::string log() const { return readFile(logPath()); }
    // Both output files are emptied at each start, so they show the latest run only.
    std::string stdoutText() const { return readFile(drive_ + "/stdout.txt"); }
    std::string stderrText() const { return readFile(drive_ + "/stderr.txt"); }
    // Takes effect at the next start() or run(), not in a program already running.
    void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }

    void writeIdentity(const std::string& serial = kSerial, const std::string& deviceId = "00ff00ff")
    {
        makeDirs(dataDir());
        std::string text = "{\n  \"authSn\": \"" + serial + "\"";
        if (!deviceId.empty())
            text += ",\n  \"kovaId\": \"" + deviceId + "\"";
        text += "\n}\n";
        // Written under another name and then renamed, so a running client finds either the old
        // file or the complete new one. An empty deviceId leaves the "kovaId" entry out.
        const std::string temp = dataDir() + "/auth-sn.json.tmp";
        writeFile(temp, text);
        std::rename(temp.c_str(), (dataDir() + "/auth-sn.json").c_str());
    }

    // True means only that the fork worked. A program that cannot be executed shows up later as
    // exit code 127.
    bool start(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> all{program_};
        all.insert(all.end(), arguments.begin(), arguments.end());
        pid_ = spawn(all, drive_ + "/stdout.txt", drive_ + "/stderr.txt");
        return pid_ > 0;
    }

    // Runs the program to its end; returns the exit code (-1 on a time-out).
    int run(const std::vector<std::string>& arguments, int timeoutMs = 20000)
    {
        std::vector<std::string> all{program_};
        all.insert(all.end(), arguments.begin(), arguments.end());
        // The process id is kept local, so a program launched with start() stays under the control
        // of pid_.
        const pid_t pid = spawn(all, drive_ + "/stdout.txt", drive_ + "/stderr.txt");
        int status = 0;
        if (!waitFor(pid, timeoutMs, &status)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
        // An end by signal is given as 128 plus its number, as a shell does: SIGTERM (15) gives
        // 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Searches the whole log, so a line written before the call counts too. To wait for a new one,
    // use waitLogCount with one more than countLog gave before.
    bool waitLog(const std::string& needle, int timeoutMs) const
    {
        return waitUntil([&] { return log().find(needle) != std::string::npos; }, timeoutMs, 25);
    }
    int countLog(const std::string& needle) const
    {
        const std::string text = log();
        int count = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++count;
        return count;
    }
    bool waitLogCount(const std::string& needle, int count, int timeoutMs) const
    {
        return waitUntil([&] { return countLog(needle) >= count; }, timeoutMs, 25);
    }

    void signal(int sig) const
    {
        // Without this check, kill with process id 0 would signal the test's whole process group,
        // including the test program itself.
        if (pid_ > 0)
            ::kill(pid_, sig);
    }
    // Waits for the process to end; the exit status in *status.
    bool waitExit(int timeoutMs, int* status = nullptr)
    {
        int local = 0;
        if (pid_ <= 0 || !waitFor(pid_, timeoutMs, &local))
            return false;
        // Once the process is reaped its id may be given to another one; clearing it keeps
        // signal() and the destructor away from that process. After a time-out the id is kept, so
        // the process can still be stopped.
        pid_ = 0;
        if (status)
            *status = local;
        return true;
    }
    // Asks for an orderly end with SIGTERM. On false the program may still be running, and the
    // destructor then kills it.
    bool stop(int timeoutMs, int* exitCode = nullptr)
    {
        signal(SIGTERM);
        int status = 0;
        if (!waitExit(timeoutMs, &status))
            return false;
        if (exitCode)
            *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t spawn(const std::vector<std::string>& arguments, const std::string& out, const std::string& err)
    {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            // Inherited variables that env_ replaces are dropped here, so each of those names
            // reaches the program once, with the value from env_.
            if (env_.count(text.substr(0, text.find('='))) == 0)
                environment.push_back(text);
        }
        for (const auto& entry : env_)
            environment.push_back(entry.first + "=" + entry.second);
        // Everything the child needs is built before fork: only async-signal-safe calls after.
        std::vector<char*> argv;
        // The pointers refer to the strings in arguments and environment, which must stay
        // unchanged until the child has called execve.
        for (const auto& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : environment)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(outFd, 1);
            ::dup2(errFd, 2);
            // The signal mask survives execve, so a signal blocked in the test thread would stay
            // blocked in the program; an empty mask prevents that.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // Started as a service manager starts it: no signal ignored on its behalf.
            ::signal(SIGPIPE, SIG_DFL);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }
    // Polls without blocking. Once it returns true the process has been reaped, and its id must
    // not be used again.
    static bool waitFor(pid_t pid, int timeoutMs, int* status)
    {
        return waitUntil([&] { return ::waitpid(pid, status, WNOHANG) == pid; }, timeoutMs, 10);
    }

    std::string drive_;
    std::string dataDir_;
    std::string programDir_;
    std::string program_;
    std::map<std::string, std::string> env_;
    pid_t pid_ = 0;
};

// A lookup server that sends every serial to the relay stand-in, and a running client
// registered with it: the usual start of an end-to-end test.
struct RelayRig {
    // The member order matters: ca and client keep their files on the drive, so it is built first
    // and removed last. On destruction the client goes first, while the servers it talks to still
    // exist.
    TempSystemDrive drive;
    TestCa ca{drive.path() + "/ca"};
    std::unique_ptr<RelayStandIn> relay;
    std::unique_ptr<LookupStandIn> lookup;
    std::unique_ptr<PortixProcess> client;

    explicit RelayRig(RelayStandIn::HelloReply reply = [](const std::string&, int) { return std::string("OK\n"); })
    {
        // The relay comes before the lookup server, whose answer has to contain the relay's port.
        relay = std::make_unique<RelayStandIn>(std::move(reply));
        const int relayPort = relay->port();
        lookup = std::make_unique<LookupStandIn>(ca, [relayPort](const std::string&) {
            return LookupStandIn::jsonResponse(200, "{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(relayPort) + "}");
        });
        client = std::make_unique<PortixProcess>(drive);
        // Done before the client starts, so the test CA's certificate is in the program folder
        // when the client first contacts the lookup server.
        std::system(("cp '" + ca.caPem + "' '" + client->programDir() + "/cacert.pem'").c_str());
        client->setEnv("PORTIX_LOOKUP_ENDPOINT", lookup->endpoint());
    }

    // The identity file is written before the launch. Returning true does not mean the client has
    // registered yet; relay->nextLink shows that.
    bool startClient(int targetPort, const std::vector<std::string>& extra = {})
    {
        client->writeIdentity();
        std::vector<std::string> arguments{"--console", "--target", "127.0.0.1:" + std::to_string(targetPort)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return client->start(arguments);
    }
};

} // namespace relaytest
