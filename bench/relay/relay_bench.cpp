// Throughput of the relay tunnel against plain loopback TCP.
//
//   relay-bench [total MiB, default 1024]
//
// 1. plain TCP: one loopback connection carries the total to a sink.
// 2. one tunnelled stream: a relay stand-in sends the total as DATA frames within the
//    credit portix-client returns; portix-client writes it to a local sink.
// 3. 64 tunnelled streams of total/64 each, at the same time.
// 4. one tunnelled stream the other way: a local source uploads the total to the relay.
// Every figure is MiB/s from the first byte sent to the last byte at its destination.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "relay/tunnel/relay_test_support.h"

using namespace relaytest;

namespace {

constexpr size_t kChunk = 16384;
constexpr uint32_t kInitialCredit = 1048576;
constexpr size_t kSinkBuffer = 262144;
constexpr int kRuns = 3;

double mibPerSecond(uint64_t bytes, double seconds) { return bytes / 1048576.0 / seconds; }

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

    bool acceptRegistration(int timeoutMs)
    {
        fd_ = acceptWithin(listener_, timeoutMs);
        if (fd_ < 0 || readLine(fd_, 10000).rfind("HELLO ", 0) != 0 || !sendBytes(fd_, "OK\n"))
            return false;
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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

    // Sends `bytes` of DATA on each sid, round-robin, within credit; then EOF each.
    void pushData(const std::vector<uint32_t>& sids, uint64_t bytes)
    {
        const std::string payload(kChunk, 'd');
        std::map<uint32_t, uint64_t> left;
        for (const uint32_t sid : sids)
            left[sid] = bytes;
        std::string batch;
        while (!left.empty()) {
            batch.clear();
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cond_.wait(lock, [&] {
                    if (closed_)
                        return true;
                    for (const auto& entry : left) {
                        if (credit_[entry.first] > 0)
                            return true;
                    }
                    return false;
                });
                if (closed_)
                    return;
                for (auto it = left.begin(); it != left.end();) {
                    uint64_t& credit = credit_[it->first];
                    // Up to 64 KiB per stream per turn, within its credit.
                    for (int i = 0; i < 4 && credit > 0 && it->second > 0; ++i) {
                        const size_t piece = static_cast<size_t>(std::min<uint64_t>({kChunk, credit, it->second}));
                        batch += frameBytes(kData, it->first, std::string(), 0xD1A5, static_cast<int>(piece));
                        batch.append(payload.data(), piece);
                        credit -= piece;
                        it->second -= piece;
                    }
                    if (it->second == 0) {
                        batch += frameBytes(kEof, it->first);
                        it = left.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            send(batch);
        }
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
    void send(const std::string& bytes)
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        sendBytes(fd_, bytes);
    }
    void readLoop()
    {
        std::vector<char> buffer(kSinkBuffer);
        std::string pending;
        std::map<uint32_t, uint64_t> unreturned;
        ssize_t n;
        while ((n = ::recv(fd_, buffer.data(), buffer.size(), 0)) > 0) {
            pending.append(buffer.data(), static_cast<size_t>(n));
            size_t at = 0;
            std::string replies;
            std::lock_guard<std::mutex> lock(mutex_);
            while (pending.size() - at >= 9) {
                const auto* h = reinterpret_cast<const uint8_t*>(pending.data() + at);
                const size_t len = h[7] | (h[8] << 8);
                if (pending.size() - at < 9 + len)
                    break;
                const uint8_t type = h[2];
                const uint32_t sid = h[3] | (h[4] << 8) | (h[5] << 16) | (static_cast<uint32_t>(h[6]) << 24);
                if (type == kWindow && len == 4)
                    credit_[sid] += windowValue(pending.substr(at + 9, 4));
                else if (type == kPing)
                    replies += frameBytes(kPong, 0);
                else if (type == kData) {
                    received_[sid] += len;
                    lastData_ = Clock::now();
                    if ((unreturned[sid] += len) >= 65536) {
                        replies += frameBytes(kWindow, sid, windowPayload(static_cast<uint32_t>(unreturned[sid])));
                        unreturned[sid] = 0;
                    }
                } else if (type == kEof)
                    eof_[sid] = true;
                at += 9 + len;
            }
            pending.erase(0, at);
            cond_.notify_all();
            if (!replies.empty())
                send(replies);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        cond_.notify_all();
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
    std::thread reader_;
};

// portix-client in console mode, looked up and registered with a BenchRelay.
struct ClientUnderTest {
    TempSystemDrive drive;
    TestCa ca{drive.path() + "/ca"};
    BenchRelay relay;
    std::unique_ptr<LookupStandIn> lookup;
    PortixProcess client{drive};

    bool start(int targetPort)
    {
        const int relayPort = relay.port();
        lookup = std::make_unique<LookupStandIn>(ca, [relayPort](const std::string&) {
            return LookupStandIn::jsonResponse(200, "{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(relayPort) + "}");
        });
        std::system(("cp '" + ca.caPem + "' '" + client.programDir() + "/cacert.pem'").c_str());
        client.setEnv("PORTIX_LOOKUP_ENDPOINT", lookup->endpoint());
        client.writeIdentity();
        return ca.ok && client.start({"--console", "--target", "127.0.0.1:" + std::to_string(targetPort)})
            && relay.acceptRegistration(15000);
    }
};

double tunnelDownload(size_t streams, uint64_t perStream)
{
    Sink sink(streams);
    ClientUnderTest rig;
    if (!rig.start(sink.port())) {
        std::fprintf(stderr, "client did not register\n%s", rig.client.log().c_str());
        return 0;
    }
    std::vector<uint32_t> sids;
    for (uint32_t sid = 1; sid <= streams; ++sid) {
        sids.push_back(sid);
        rig.relay.open(sid);
    }
    const auto start = Clock::now();
    rig.relay.pushData(sids, perStream);
    uint64_t bytes = 0;
    Clock::time_point end;
    const bool done = sink.wait(300000, &bytes, &end);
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
    if (!rig.start(source.port()))
        return 0;
    const auto start = Clock::now();
    rig.relay.open(1);
    Clock::time_point end;
    const bool done = rig.relay.waitUploaded(1, total, 300000, &end);
    rig.client.stop(5000);
    return done ? mibPerSecond(total, std::chrono::duration<double>(end - start).count()) : 0;
}

} // namespace

// The best of a few runs: the machine's other work only ever slows a run down.
template <typename Run>
double best(Run run)
{
    double top = 0;
    for (int i = 0; i < kRuns; ++i)
        top = std::max(top, run());
    return top;
}

int main(int argc, char** argv)
{
    const uint64_t totalMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t total = totalMiB * 1048576;
    const size_t streams = 64;
    std::printf("relay tunnel benchmark: %llu MiB per run, loopback, best of %d runs\n",
                static_cast<unsigned long long>(totalMiB), kRuns);
    const double plain = best([&] { return plainTcp(total); });
    std::printf("plain TCP, one connection            %8.1f MiB/s\n", plain);
    const double one = best([&] { return tunnelDownload(1, total); });
    std::printf("tunnel, one stream to a sink         %8.1f MiB/s   tunnel/plain %.2f\n", one, one / plain);
    const double many = best([&] { return tunnelDownload(streams, total / streams); });
    std::printf("tunnel, %zu streams of %3llu MiB each   %8.1f MiB/s   tunnel/plain %.2f\n", streams,
                static_cast<unsigned long long>(totalMiB / streams), many, many / plain);
    const double up = best([&] { return tunnelUpload(total); });
    std::printf("tunnel, one stream from a source     %8.1f MiB/s   tunnel/plain %.2f\n", up, up / plain);
    std::printf("target, one stream at least 0.5 of plain TCP: %s\n", one / plain >= 0.5 ? "met" : "NOT met");
    return plain > 0 && one > 0 && many > 0 && up > 0 ? 0 : 1;
}
