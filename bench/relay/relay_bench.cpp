// Throughput of the relay tunnel against plain loopback TCP.
//
//   relay-bench [total MiB, default 1024] [runs, default 5] [one: only the one-stream download]
//
// 1. plain TCP: one loopback connection carries the total to a sink.
// 2. one tunnelled stream: a relay stand-in sends the total as DATA frames within the
//    credit portix-client returns; portix-client writes it to a local sink.
// 3. 64 tunnelled streams of total/64 each, at the same time.
// 4. one tunnelled stream the other way: a local source uploads the total to the relay.
// Every figure is MiB/s from the first byte sent to the last byte at its destination. The
// one-stream download also reports portix-client's CPU seconds per GiB: on a shared machine
// the throughput swings with thread placement, the CPU cost much less.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "relay/tunnel/relay_test_support.h"

using namespace relaytest;

namespace {

constexpr size_t kChunk = 16384;
constexpr uint32_t kInitialCredit = 1048576;
constexpr size_t kSinkBuffer = 262144;
constexpr int kRuns = 5;

double mibPerSecond(uint64_t bytes, double seconds) { return bytes / 1048576.0 / seconds; }

// CPU seconds (user and system) a process has used so far; 0 when it cannot be read.
double cpuSecondsOf(pid_t pid)
{
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!file)
        return 0;
    char text[1024] = {0};
    const size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    const char* after = std::strrchr(text, ')'); // the name may hold spaces
    if (!after || n == 0)
        return 0;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    if (std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Accepts connections and counts what each delivers until its end.
class Sink {
public:
    explicit Sink(size_t expectedConnections)
        : expected_(expectedConnections)
    {
        listener_ = listenOn("127.0.0.1", &port_);
        acceptor_ = std::thread([this] {
            for (size_t i = 0; i < expected_; ++i) {
                const int fd = acceptWithin(listener_, 30000);
                if (fd < 0)
                    return;
                readers_.emplace_back([this, fd] {
                    std::vector<char> buffer(kSinkBuffer);
                    uint64_t total = 0;
                    ssize_t n;
                    while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0)
                        total += static_cast<uint64_t>(n);
                    ::close(fd);
                    std::lock_guard<std::mutex> lock(mutex_);
                    bytes_ += total;
                    ++finished_;
                    lastEnd_ = Clock::now();
                    cond_.notify_all();
                });
            }
        });
    }
    ~Sink()
    {
        acceptor_.join();
        for (auto& reader : readers_)
            reader.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    // Waits for every connection to end; the bytes received and the time of the last end.
    bool wait(int timeoutMs, uint64_t* bytes, Clock::time_point* end)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool done = cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return finished_ == expected_; });
        *bytes = bytes_;
        *end = lastEnd_;
        return done;
    }

private:
    size_t expected_;
    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable cond_;
    uint64_t bytes_ = 0;
    size_t finished_ = 0;
    Clock::time_point lastEnd_;
    std::vector<std::thread> readers_;
    std::thread acceptor_;
};

double plainTcp(uint64_t total)
{
    Sink sink(1);
    const int fd = connectTo(sink.port());
    const std::string chunk(kChunk, 'p');
    const auto start = Clock::now();
    for (uint64_t sent = 0; sent < total; sent += kChunk)
        sendBytes(fd, chunk);
    ::shutdown(fd, SHUT_WR);
    uint64_t bytes = 0;
    Clock::time_point end;
    sink.wait(120000, &bytes, &end);
    ::close(fd);
    return bytes == total ? mibPerSecond(total, std::chrono::duration<double>(end - start).count()) : 0;
}

// The relay's end of a registered connection, built for speed: a reader that takes
// credit and data, and writers that send DATA within the credit.
class BenchRelay {
public:
    BenchRelay()
    {
        listener_ = listenOn("127.0.0.1", &port_);
    }
    ~BenchRelay()
    {
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            ::close(fd_);
        ::close(listener_);
    }
    int port() const { return port_; }

    // With a background reader, frames from the client are taken on a thread of their own;
    // without, the thread that pushes data takes them in turn, as one event loop (one thread
    // less between a WINDOW and the data it lets go).
    bool acceptRegistration(int timeoutMs, bool backgroundReader)
    {
        fd_ = acceptWithin(listener_, timeoutMs);
        if (fd_ < 0 || readLine(fd_, 10000).rfind("HELLO ", 0) != 0 || !sendBytes(fd_, "OK\n"))
            return false;
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        backgroundReader_ = backgroundReader;
        if (backgroundReader)
            reader_ = std::thread([this] { readLoop(); });
        return true;
    }

    void open(uint32_t sid)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            credit_[sid] = kInitialCredit;
        }
        send(frameBytes(kOpen, sid));
    }

    // Sends `bytes` of DATA on each sid, round-robin, within credit; then EOF each. Frames leave
    // in gathered writes straight from one payload buffer, as a relay forwarding from its own
    // buffers would: the stand-in copies nothing, so it is not what limits the figure.
    void pushData(const std::vector<uint32_t>& sids, uint64_t bytes)
    {
        const std::string payload(kChunk, 'd');
        std::map<uint32_t, uint64_t> left;
        for (const uint32_t sid : sids)
            left[sid] = bytes;
        std::vector<std::array<char, 9>> headers;
        std::vector<iovec> pieces;
        while (!left.empty()) {
            headers.clear();
            pieces.clear();
            const auto hasCredit = [&] {
                if (closed_)
                    return true;
                for (const auto& entry : left) {
                    if (credit_[entry.first] > 0)
                        return true;
                }
                return false;
            };
            if (!backgroundReader_) {
                takeIncoming(0); // credit that came back meanwhile
                std::unique_lock<std::mutex> lock(mutex_);
                if (!hasCredit()) {
                    const auto waitStart = Clock::now();
                    ++creditStalls_;
                    while (!hasCredit()) {
                        lock.unlock();
                        takeIncoming(1000);
                        lock.lock();
                    }
                    creditWaitSeconds_ += std::chrono::duration<double>(Clock::now() - waitStart).count();
                }
            }
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!hasCredit()) {
                    const auto waitStart = Clock::now();
                    ++creditStalls_;
                    cond_.wait(lock, hasCredit);
                    creditWaitSeconds_ += std::chrono::duration<double>(Clock::now() - waitStart).count();
                }
                if (closed_)
                    return;
                headers.reserve(left.size() * 5);
                for (auto it = left.begin(); it != left.end();) {
                    uint64_t& credit = credit_[it->first];
                    // Up to 64 KiB per stream per turn, within its credit.
                    for (int i = 0; i < 4 && credit > 0 && it->second > 0; ++i) {
                        const size_t piece = static_cast<size_t>(std::min<uint64_t>({kChunk, credit, it->second}));
                        headers.push_back(header(kData, it->first, piece));
                        pieces.push_back({headers.back().data(), 9});
                        pieces.push_back({const_cast<char*>(payload.data()), piece});
                        credit -= piece;
                        it->second -= piece;
                    }
                    if (it->second == 0) {
                        headers.push_back(header(kEof, it->first, 0));
                        pieces.push_back({headers.back().data(), 9});
                        it = left.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            if (!sendGathered(pieces))
                return;
        }
    }

    // Times the sender found no credit on any of its streams and had to wait for a WINDOW,
    // and the time it spent waiting so.
    uint64_t creditStalls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return creditStalls_;
    }
    double creditWaitSeconds()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return creditWaitSeconds_;
    }

    // Bytes of DATA received on a sid, and whether its EOF came.
    bool waitUploaded(uint32_t sid, uint64_t bytes, int timeoutMs, Clock::time_point* end)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool done = cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                         [&] { return closed_ || (received_[sid] >= bytes && eof_[sid]); });
        *end = lastData_;
        return done && received_[sid] >= bytes;
    }

private:
    static std::array<char, 9> header(uint8_t type, uint32_t sid, size_t len)
    {
        std::array<char, 9> bytes;
        const std::string encoded = frameBytes(type, sid, std::string(), 0xD1A5, static_cast<int>(len));
        std::copy(encoded.begin(), encoded.end(), bytes.begin());
        return bytes;
    }
    void send(const std::string& bytes)
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        sendBytes(fd_, bytes);
    }
    bool sendGathered(std::vector<iovec>& pieces)
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        size_t first = 0;
        while (first < pieces.size()) {
            msghdr message{};
            message.msg_iov = pieces.data() + first;
            message.msg_iovlen = std::min<size_t>(pieces.size() - first, IOV_MAX);
            ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            while (sent > 0) {
                iovec& piece = pieces[first];
                const size_t taken = std::min<size_t>(piece.iov_len, static_cast<size_t>(sent));
                piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
                piece.iov_len -= taken;
                sent -= static_cast<ssize_t>(taken);
                if (piece.iov_len == 0)
                    ++first;
            }
        }
        return true;
    }
    void readLoop()
    {
        while (takeIncoming(-1)) {
        }
    }

    // Reads what has arrived, waiting at most timeoutMs (-1: no limit) for the first bytes, and
    // handles the frames; false once the connection ended.
    bool takeIncoming(int timeoutMs)
    {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) == 0)
            return true;
        incoming_.resize(kSinkBuffer);
        const ssize_t n = ::recv(fd_, &incoming_[0], incoming_.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        if (n <= 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            cond_.notify_all();
            return false;
        }
        pending_.append(incoming_.data(), static_cast<size_t>(n));
        size_t at = 0;
        std::string replies;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (pending_.size() - at >= 9) {
                const auto* h = reinterpret_cast<const uint8_t*>(pending_.data() + at);
                const size_t len = h[7] | (h[8] << 8);
                if (pending_.size() - at < 9 + len)
                    break;
                const uint8_t type = h[2];
                const uint32_t sid = h[3] | (h[4] << 8) | (h[5] << 16) | (static_cast<uint32_t>(h[6]) << 24);
                if (type == kWindow && len == 4)
                    credit_[sid] += windowValue(pending_.substr(at + 9, 4));
                else if (type == kPing)
                    replies += frameBytes(kPong, 0);
                else if (type == kData) {
                    received_[sid] += len;
                    lastData_ = Clock::now();
                    if ((unreturned_[sid] += len) >= 65536) {
                        replies += frameBytes(kWindow, sid, windowPayload(static_cast<uint32_t>(unreturned_[sid])));
                        unreturned_[sid] = 0;
                    }
                } else if (type == kEof)
                    eof_[sid] = true;
                at += 9 + len;
            }
            cond_.notify_all();
        }
        pending_.erase(0, at);
        if (!replies.empty())
            send(replies);
        return true;
    }

    int listener_ = -1;
    int port_ = 0;
    int fd_ = -1;
    std::mutex sendMutex_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::map<uint32_t, uint64_t> credit_;
    std::map<uint32_t, uint64_t> received_;
    std::map<uint32_t, bool> eof_;
    Clock::time_point lastData_;
    bool closed_ = false;
    bool backgroundReader_ = true;
    // Frames from the client: taken by one thread at a time (the reader, or the event loop).
    std::string incoming_;
    std::string pending_;
    std::map<uint32_t, uint64_t> unreturned_;
    uint64_t creditStalls_ = 0;
    double creditWaitSeconds_ = 0;
    std::thread reader_;
};

// portix-client in console mode, looked up and registered with a BenchRelay.
struct ClientUnderTest {
    TempSystemDrive drive;
    TestCa ca{drive.path() + "/ca"};
    BenchRelay relay;
    std::unique_ptr<LookupStandIn> lookup;
    PortixProcess client{drive};

    bool start(int targetPort, bool backgroundReader)
    {
        const int relayPort = relay.port();
        lookup = std::make_unique<LookupStandIn>(ca, [relayPort](const std::string&) {
            return LookupStandIn::jsonResponse(200, "{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(relayPort) + "}");
        });
        std::system(("cp '" + ca.caPem + "' '" + client.programDir() + "/cacert.pem'").c_str());
        client.setEnv("PORTIX_LOOKUP_ENDPOINT", lookup->endpoint());
        client.writeIdentity();
        return ca.ok && client.start({"--console", "--target", "127.0.0.1:" + std::to_string(targetPort)})
            && relay.acceptRegistration(15000, backgroundReader);
    }
};

// Credit waits of the relay stand-in in each one-stream download, and their share of the
// run: the stand-in waits while the client (or the window) sets the pace.
std::vector<double> oneStreamCreditStalls;
std::vector<double> oneStreamCreditWaitShare;
// CPU seconds portix-client spent per GiB carried, in each one-stream download: the figure
// the machine's other load disturbs least.
std::vector<double> oneStreamClientCpuPerGiB;

double tunnelDownload(size_t streams, uint64_t perStream)
{
    Sink sink(streams);
    ClientUnderTest rig;
    if (!rig.start(sink.port(), false)) {
        std::fprintf(stderr, "client did not register\n%s", rig.client.log().c_str());
        return 0;
    }
    std::vector<uint32_t> sids;
    for (uint32_t sid = 1; sid <= streams; ++sid) {
        sids.push_back(sid);
        rig.relay.open(sid);
    }
    const double cpuBefore = cpuSecondsOf(rig.client.pid());
    const auto start = Clock::now();
    rig.relay.pushData(sids, perStream);
    uint64_t bytes = 0;
    Clock::time_point end;
    const bool done = sink.wait(300000, &bytes, &end);
    if (streams == 1) {
        oneStreamClientCpuPerGiB.push_back((cpuSecondsOf(rig.client.pid()) - cpuBefore) * 1073741824.0
                                           / static_cast<double>(perStream));
        oneStreamCreditStalls.push_back(static_cast<double>(rig.relay.creditStalls()));
        oneStreamCreditWaitShare.push_back(rig.relay.creditWaitSeconds()
                                           / std::chrono::duration<double>(end - start).count());
    }
    rig.client.stop(5000);
    if (!done || bytes != perStream * streams) {
        std::fprintf(stderr, "sink got %llu of %llu bytes\n", static_cast<unsigned long long>(bytes),
                     static_cast<unsigned long long>(perStream * streams));
        return 0;
    }
    return mibPerSecond(bytes, std::chrono::duration<double>(end - start).count());
}

double tunnelUpload(uint64_t total)
{
    const std::string chunk(kSinkBuffer, 'u');
    std::atomic<bool> sourceDone{false};
    LocalTarget source([&](int fd) {
        for (uint64_t sent = 0; sent < total; sent += chunk.size())
            sendBytes(fd, chunk.substr(0, static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - sent))));
        ::shutdown(fd, SHUT_WR);
        readAll(fd, 300000);
        sourceDone = true;
    });
    ClientUnderTest rig;
    if (!rig.start(source.port(), true))
        return 0;
    const auto start = Clock::now();
    rig.relay.open(1);
    Clock::time_point end;
    const bool done = rig.relay.waitUploaded(1, total, 300000, &end);
    rig.client.stop(5000);
    return done ? mibPerSecond(total, std::chrono::duration<double>(end - start).count()) : 0;
}


struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};

Spread spreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    Spread spread;
    spread.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    spread.low = values.front();
    spread.high = values.back();
    return spread;
}

// Runs `ours` and `peer` in turns (peer, ours, peer, ours, ...), so a busy moment of the machine
// falls on both alike.
template <typename Ours, typename Peer>
void alternate(int runs, Ours ours, Peer peer, std::vector<double>* oursRates, std::vector<double>* peerRates)
{
    for (int i = 0; i < runs; ++i) {
        peerRates->push_back(peer());
        oursRates->push_back(ours());
    }
}

void printLine(const char* label, const Spread& s, double plain)
{
    std::printf("%-36s %8.1f MiB/s  (%.1f..%.1f)", label, s.median, s.low, s.high);
    if (plain > 0)
        std::printf("   tunnel/plain %.2f", s.median / plain);
    std::printf("\n");
}

// Each tunnel run over the plain run just before it: the spread of the ratio itself.
Spread pairRatios(const std::vector<double>& ours, const std::vector<double>& plain)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < plain.size(); ++i)
        ratios.push_back(plain[i] > 0 ? ours[i] / plain[i] : 0);
    return spreadOf(ratios);
}

} // namespace

int main(int argc, char** argv)
{
    const uint64_t totalMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : kRuns;
    const bool oneStreamOnly = argc > 3 && std::string(argv[3]) == "one";
    const uint64_t total = totalMiB * 1048576;
    const size_t streams = 64;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("relay tunnel benchmark: %llu MiB per run, loopback, medians of %d runs taken in turns with plain TCP "
                "(load average %.1f %.1f %.1f)\n"
                "  plain TCP: sender -> sink, one loopback connection (the peer the target names)\n"
                "  tunnel: relay stand-in -> portix-client -> sink, two loopback connections, DATA frames within credit\n",
                static_cast<unsigned long long>(totalMiB), runs, load[0], load[1], load[2]);
    std::vector<double> plainRates, oneRates, plainRates2, manyRates, plainRates3, upRates;
    alternate(runs, [&] { return tunnelDownload(1, total); }, [&] { return plainTcp(total); }, &oneRates, &plainRates);
    const Spread plain = spreadOf(plainRates);
    const Spread one = spreadOf(oneRates);
    printLine("plain TCP, one connection", plain, 0);
    printLine("tunnel, one stream to a sink", one, plain.median);
    const Spread pairs = pairRatios(oneRates, plainRates);
    std::printf("%-36s %8.2f        (%.2f..%.2f)\n", "  tunnel/plain run by run", pairs.median, pairs.low, pairs.high);
    const Spread stalls = spreadOf(oneStreamCreditStalls);
    const Spread waitShare = spreadOf(oneStreamCreditWaitShare);
    std::printf("%-36s %8.0f waits  (%.0f..%.0f), %.0f%% of the time (%.0f..%.0f)\n", "  relay out of credit",
                stalls.median, stalls.low, stalls.high, 100 * waitShare.median, 100 * waitShare.low, 100 * waitShare.high);
    const Spread cpu = spreadOf(oneStreamClientCpuPerGiB);
    std::printf("%-36s %8.2f s/GiB (%.2f..%.2f)\n", "  portix-client CPU", cpu.median, cpu.low, cpu.high);
    if (!oneStreamOnly) {
        alternate(runs, [&] { return tunnelDownload(streams, total / streams); }, [&] { return plainTcp(total); },
                  &manyRates, &plainRates2);
        printLine("tunnel, 64 streams to sinks", spreadOf(manyRates), spreadOf(plainRates2).median);
        alternate(runs, [&] { return tunnelUpload(total); }, [&] { return plainTcp(total); }, &upRates, &plainRates3);
        printLine("tunnel, one stream from a source", spreadOf(upRates), spreadOf(plainRates3).median);
    }
    const double ratio = one.median / plain.median;
    std::printf("target, one stream at least 0.8 of plain TCP (medians): %.2f %s\n", ratio, ratio >= 0.8 ? "met" : "MISSED");
    // Every run must have moved its bytes; a run that failed counts 0.
    bool allRan = plain.low > 0 && one.low > 0;
    for (const std::vector<double>* rates : {&plainRates2, &manyRates, &plainRates3, &upRates})
        allRan = allRan && (rates->empty() || spreadOf(*rates).low > 0);
    if (!allRan)
        std::fprintf(stderr, "relay-bench: a run moved nothing\n");
    return allRan ? 0 : 1;
}
