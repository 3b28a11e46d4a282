// The direct path's benchmark, one run:
//  1. sealing and opening 1184-byte payloads, SHA-256 and HOLE MACs, with our own code
//     and with OpenSSL EVP;
//  2. 64 MiB from a service behind the real portix-client to a phone stand-in over the
//     direct path, and 64 MiB over TCP (iperf3, CUBIC) across the same emulated link
//     (20 ms round trip, 100 Mbit/s), at 1 % and at 0 % loss.
// Run as root (namespaces): bench/direct/run.sh
#include "phone_standin.h"
#include "relay/direct/crypto.h"
#include "relay/direct/wire.h"
#include "relay/tunnel/relay_test_support.h"
#include "relay_standin.h"
#include "netlab.h"

#include <cstdio>
#include <vector>
#include <openssl/evp.h>
#include <openssl/hmac.h>

using namespace directtest;

namespace {

// Times the crypto code in memory, then moves a bulk body across an emulated link twice per loss
// rate and turns the seconds into goodput. cryptoFigures feeds closures to rate and prints the
// ratios. For each loss rate main builds a fresh Lab for directTransfer, destroys it, and builds
// another for tcpTransfer. Both functions hand back seconds, with negative values for failure, and
// both move transferBytes, so main can divide one time by the other. The mode must be applied
// before the first transfer, because the serving side and both measurements read that shared
// count.
double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Returns millions of bytes per second. With bytesPerCall 1 the result is millions of calls per
// second, which the MAC figures multiply by 1e6 to get calls per second.
template <typename F> double rate(size_t bytesPerCall, F call)
{
    // Warm up, then time enough calls to take about half a second.
    for (int i = 0; i < 1000; ++i)
        call();
    size_t calls = 0;
    const auto start = Clock::now();
    while (seconds(start) < 0.5) {
        // The clock is read once per 1000 calls, so its cost hardly weighs on short calls. The
        // last batch may run past half a second; the division uses the real elapsed time, so the
        // overrun does not distort the rate.
        for (int i = 0; i < 1000; ++i)
            call();
        calls += 1000;
    }
    return static_cast<double>(calls * bytesPerCall) / seconds(start) / 1e6;
}

void cryptoFigures()
{
    const Bytes key(32, 7);
    const uint8_t nonce[12] = {'S', 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes aad(32, 9);
    Bytes payload(1184, 0x5a);
    uint8_t tag[16];
    const portix::ChaCha20Key k = portix::chacha20KeyLoad(key.data());

    // The open works on what the seal left in payload and tag, so a round is a matched pair and
    // the next one starts from the plaintext again. A round counts as 1184 bytes although they are
    // processed twice; the OpenSSL figure counts the same way.
    const double oursAead = rate(1184, [&] {
        portix::aeadSeal(k, nonce, aad.data(), aad.size(), payload.data(), payload.size(), tag);
        portix::aeadOpen(k, nonce, aad.data(), aad.size(), payload.data(), payload.size(), tag);
    });
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(1184 + 16);
    // One context serves all rounds, so its allocation is not timed. The init calls set key and
    // nonce anew each round, as our own calls are given the nonce each time.
    const double sslAead = rate(1184, [&] {
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce);
        // A null output pointer marks the input as additional data: it is authenticated but yields
        // no ciphertext.
        EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
        EVP_EncryptUpdate(ctx, out.data(), &n, payload.data(), static_cast<int>(payload.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + 1184, &n);
        // The tag can be read only after EncryptFinal. On the way back it has to be set before
        // DecryptFinal, which does the comparison.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce);
        EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
        EVP_DecryptUpdate(ctx, payload.data(), &n, out.data(), 1184);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
        EVP_DecryptFinal_ex(ctx, payload.data() + 1184, &n);
    });
    EVP_CIPHER_CTX_free(ctx);

    const Bytes block(16384, 0x33);
    const double oursSha = rate(block.size(), [&] { portix::sha256(block.data(), block.size()); });
    uint32_t state[8] = {};
    // Runs only the block function, 16384 / 64 = 256 blocks a call, without padding or a fresh
    // start state. The state carries over from call to call, which does not matter for timing.
    const double portableSha = rate(block.size(), [&] { portix::sha256BlocksPortable(state, block.data(), block.size() / 64); });
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    uint8_t digest[32];
    const double sslSha = rate(block.size(), [&] {
        unsigned n = 0;
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        EVP_DigestUpdate(md, block.data(), block.size());
        EVP_DigestFinal_ex(md, digest, &n);
    });
    EVP_MD_CTX_free(md);

    uint64_t id = 1;
    // The id changes with each call, so no two MACs are over the same input. The OpenSSL loop does
    // the same by counting up the first message byte.
    const double oursMac = rate(1, [&] { portix::holeMac(key.data(), id++, 1, 'S'); }) * 1e6;
    uint8_t message[13] = {};
    const double sslMac = rate(1, [&] {
        unsigned n = 32;
        ++message[0];
        HMAC(EVP_sha256(), key.data(), 32, message, sizeof message, digest, &n);
    }) * 1e6;

    std::printf("crypto: AEAD seal+open 1184 B: ours %.0f MB/s, OpenSSL %.0f MB/s, ratio %.2f (target >= 0.3)\n",
                oursAead, sslAead, oursAead / sslAead);
    std::printf("crypto: SHA-256 16 KiB: ours %.0f MB/s (%s), portable %.0f MB/s, OpenSSL %.0f MB/s, ratio %.2f "
                "(target >= 0.8 on the SHA-extension path)\n",
                oursSha, portix::shaNiInUse() ? "SHA extensions" : "portable", portableSha, sslSha, oursSha / sslSha);
    std::printf("crypto: HOLE MAC: ours %.0f /s, OpenSSL HMAC %.0f /s, ratio %.2f\n", oursMac, sslMac, oursMac / sslMac);
}

// serveBulk sends this many bytes, directTransfer requires at least as many to arrive, and iperf3
// gets the same number through -n.
uint64_t transferBytes = 64ull << 20; // 4 MiB in the short run
const std::string kPhoneKey = "bench-phone-key-01";

// Serves one GET with transferBytes of body.
void serveBulk(int fd)
{
    std::string request;
    char buffer[4096];
    // The request may arrive in pieces, so the search covers everything received so far. A peer
    // that closes or fails before the blank line gets no answer.
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        request.append(buffer, static_cast<size_t>(n));
    }
    relaytest::sendBytes(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(transferBytes)
                                 + "\r\nConnection: close\r\n\r\n");
    // The body goes out in whole 1 MiB chunks, so transferBytes must be a multiple of 1 MiB to
    // match Content-Length: 4 MiB is exactly four chunks. A smaller remainder would be rounded up.
    std::string chunk(1 << 20, 'x');
    for (uint64_t sent = 0; sent < transferBytes; sent += chunk.size())
        if (!relaytest::sendBytes(fd, chunk))
            return;
    ::shutdown(fd, SHUT_WR);
    // Only the sending side is shut down before this read. Closing a socket with unread input can
    // reset the connection and lose the end of the body.
    relaytest::readAll(fd, 5000);
}

// Owns the emulated network for one transfer: the constructor runs lab.sh up, the destructor
// lab.sh down with the same prefix. A failed set-up only prints a message, and the object still
// exists. The prefix comes from the process id, so two Labs of one process must not be alive at
// once.
struct Lab {
    std::string prefix;
    explicit Lab(int lossPercent)
        : prefix("b" + std::to_string(::getpid() % 100000))
    {
        const std::string dir = std::string(KOVA_SOURCE_DIR) + "/bench/direct";
        // The 10 is the emulator's delay in ms. It holds back frames in both directions, which
        // makes the 20 ms round trip.
        const std::string command = dir + "/lab.sh up " + prefix + " " + KOVA_BIN_DIR + "/link_emulator 10 "
            + std::to_string(lossPercent) + " 100mbit";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "lab set-up failed (network namespaces need root)\n");
    }
    ~Lab() { std::system((std::string(KOVA_SOURCE_DIR) + "/bench/direct/lab.sh down " + prefix).c_str()); }
    // The sending side of both measurements: the service with its client here, and the iperf3
    // client. The phone and the iperf3 server sit on side b, so the bulk data flows the same way
    // in both.
    std::string a() const { return prefix + "-a"; }
    std::string b() const { return prefix + "-b"; }
};

// Seconds for the transfer over the direct path, or a negative value on failure.
double directTransfer(const Lab& lab)
{
    // Locals are destroyed in reverse order: the client goes before the phone, source, lookup and
    // relay it talks to, and the drive it was built on goes last.
    TempSystemDrive drive;
    relaytest::TestCa ca(drive.path() + "/ca");
    std::unique_ptr<WanRelay> relay;
    std::unique_ptr<relaytest::LookupStandIn> lookup;
    std::unique_ptr<relaytest::LocalTarget> source;
    std::unique_ptr<PhoneStandIn> phone;
    relaytest::PortixProcess client(drive);
    {
        // A socket stays in the network namespace it was created in, so the phone is built inside
        // this scope and can be used after it ends.
        NetnsScope b(lab.b());
        PhoneOptions options;
        // Only the number of bytes on the stream is read later, so the 64 MiB need not be kept.
        options.keepPayloads = false;
        phone = std::make_unique<PhoneStandIn>(kPhoneKey, "10.99.0.2", options);
    }
    {
        NetnsScope a(lab.a());
        relay = std::make_unique<WanRelay>("10.99.0.1");
        const int relayPort = relay->port();
        lookup = std::make_unique<relaytest::LookupStandIn>(ca, [relayPort](const std::string&) {
            return relaytest::LookupStandIn::jsonResponse(200, "{\"ip\":\"10.99.0.1\",\"port\":" + std::to_string(relayPort) + "}");
        });
        source = std::make_unique<relaytest::LocalTarget>(serveBulk);
        // The CA file, the environment and the identity all have to be in place before start,
        // because the client is launched with them.
        std::system(("cp '" + ca.caPem + "' '" + client.programDir() + "/cacert.pem'").c_str());
        client.setEnv("PORTIX_LOOKUP_ENDPOINT", lookup->endpoint());
        client.writeIdentity();
        client.start({"--console", "--target", "127.0.0.1:" + std::to_string(source->port())});
    }
    // The failure values tell the stages apart in main's message: -1 no link to the relay, -2 no
    // direct path, -3 too few bytes received.
    auto link = relay->nextLink(20000);
    if (!link)
        return -1;
    // Tells the client where the phone listens and which key it uses, as three fields separated by
    // spaces.
    link->send(relaytest::kPeer, 0, "10.99.0.2 " + std::to_string(phone->port()) + " " + kPhoneKey);
    if (!client.waitLog("[p2p] direct path up", 10000))
        return -2;
    phone->waitFrame([](const PhoneFrame& f) { return f.type == 6; }, 5000);
    // The clock starts once the path is up, so connecting is not counted; sending the request is.
    const auto start = Clock::now();
    phone->sendFrame(1, 3);
    phone->sendFrame(2, 3, "GET /bulk HTTP/1.1\r\nHost: nas\r\n\r\n");
    uint64_t credited = 0;
    // Ends when stream 3 ends or after 300 s. A stream that stalls therefore cannot hang the run;
    // it comes out as -3.
    while (!phone->streamEnded(3) && seconds(start) < 300) {
        const uint64_t got = phone->streamBytes(3);
        // Credit goes back only once more than 256 KiB have arrived since the last grant, as four
        // bytes, lowest first. With 300000 bytes received and none credited, 300000 is 0x000493E0
        // and the window bytes are E0 93 04 00.
        if (got > credited + 262144) {
            const uint32_t credit = static_cast<uint32_t>(got - credited);
            std::string window(4, '\0');
            for (int i = 0; i < 4; ++i)
                window[i] = static_cast<char>(credit >> (8 * i));
            phone->sendFrame(5, 3, window);
            credited = got;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Taken before the client is stopped, so its shutdown is not part of the figure. The 2 ms
    // polling can add about that much.
    const double elapsed = seconds(start);
    const uint64_t got = phone->streamBytes(3);
    std::printf("direct: %llu bytes in %.2f s\n", static_cast<unsigned long long>(got), elapsed);
    client.stop(10000);
    return got >= transferBytes ? elapsed : -3;
}

// Seconds for the same bytes over TCP with CUBIC (iperf3), or a negative value.
double tcpTransfer(const Lab& lab)
{
    const std::string out = "/tmp/" + lab.prefix + "-iperf.json";
    // With -1 the server exits after one test, so none is left behind. With -D the command returns
    // at once, hence the pause before the client connects.
    std::system(("ip netns exec " + lab.b() + " iperf3 -s -1 -D -B 10.99.0.2 -p 5301 >/dev/null 2>&1").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::system(("ip netns exec " + lab.a() + " iperf3 -c 10.99.0.2 -p 5301 -C cubic -n " + std::to_string(transferBytes) + " -J >" + out + " 2>/dev/null").c_str());
    const std::string json = relaytest::readFile(out);
    const size_t end = json.find("\"sum_received\"");
    if (end == std::string::npos)
        return -1;
    // The report holds a "seconds" for each interval too, so the search starts at the received
    // total. The label with quotes and colon is 10 characters, and atof skips the space after it.
    const size_t at = json.find("\"seconds\":", end);
    return at == std::string::npos ? -1 : std::atof(json.c_str() + at + 10);
}

} // namespace

// "crypto" runs only the first part; "short" moves 4 MiB at 1 % loss only.
int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    cryptoFigures();
    // Flushed here so these figures appear before anything the commands started later print.
    std::fflush(stdout);
    if (mode == "crypto")
        return 0;
    std::vector<int> losses{1, 0};
    if (mode == "short") {
        transferBytes = 4ull << 20;
        losses = {1};
    }
    bool failed = false;
    for (int loss : losses) {
        double direct = -1, tcp = -1;
        {
            // Each transfer gets a new network. The inner braces take this one down before the
            // next is set up under the same prefix.
            Lab lab(loss);
            direct = directTransfer(lab);
        }
        {
            Lab lab(loss);
            tcp = tcpTransfer(lab);
        }
        const double mib = static_cast<double>(transferBytes) / (1 << 20);
        // 1 MiB is 8.388608 Mbit, so 64 MiB in 10 s is 53.7 Mbit/s. Both sides move the same
        // bytes, so the goodput ratio is the inverse of the times: TCP 8 s against direct 4 s
        // gives 2.00.
        std::printf("transfer at %d%% loss, 20 ms RTT, 100 Mbit/s: direct %.2f s (%.1f Mbit/s), TCP CUBIC %.2f s "
                    "(%.1f Mbit/s), direct/TCP goodput %.2f (target >= 1.0 at 1%%)\n",
                    loss, direct, direct > 0 ? mib * 8.388608 / direct : 0.0, tcp, tcp > 0 ? mib * 8.388608 / tcp : 0.0,
                    direct > 0 && tcp > 0 ? tcp / direct : 0.0);
        std::fflush(stdout);
        // A failed loss rate is reported and remembered for the exit code, but the remaining ones
        // still run.
        if (direct <= 0 || tcp <= 0) {
            std::fprintf(stderr, "transfer at %d%% loss failed: direct %.2f, TCP %.2f\n", loss, direct, tcp);
            failed = true;
        }
    }
    return failed ? 1 : 0;
}
