// A remote HTTP request carried all the way: relay stand-in -> the real portix-client ->
// the real kova-service, and the answer back through the tunnel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "relay_test_support.h"
#include "support/free_port.h"

using namespace relaytest;

namespace {

constexpr int kCoreStartWaitMs = 20000;

// A plain GET straight to the core; the status code, or 0 without an answer.
int directStatus(int port, const std::string& path)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return 0;
    sendBytes(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string answer = readAll(fd, 2000);
    ::close(fd);
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// The real kova-service in --console mode with a private data directory on the test's
// system drive, serving plain HTTP on a free port.
class CoreService {
public:
    explicit CoreService(const std::string& drive)
        : dataDir_(drive + "/core-data")
        , output_(drive + "/core-output.txt")
    {
        makeDirs(dataDir_);
    }
    ~CoreService() { stop(); }
    CoreService(const CoreService&) = delete;
    CoreService& operator=(const CoreService&) = delete;

    // A port taken between the probe and the core's bind makes it exit: try another.
    bool start()
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = testports::freeTcpPort();
            writeFile(dataDir_ + "/lumo.json", "{\"httpPort\": " + std::to_string(port_)
                                                   + ", \"httpLanPort\": 0, \"tls\": {\"enabled\": false}}");
            if (!spawn())
                return false;
            const bool answered = waitUntil(
                [this] { return !running() || directStatus(port_, "/api/health") != 0; }, kCoreStartWaitMs, 100);
            if (answered && running())
                return true;
            stop();
        }
        return false;
    }
    void stop()
    {
        if (running()) {
            ::kill(pid_, SIGTERM);
            if (!waitUntil([this] { return !running(); }, 10000, 10)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        pid_ = 0;
    }
    // Reaps the process once it has ended.
    bool running()
    {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_)
            pid_ = 0;
        return pid_ > 0;
    }
    int port() const { return port_; }
    std::string output() const { return readFile(output_); }

private:
    bool spawn()
    {
        const std::string program = std::string(KOVA_BIN_DIR) + "/kova-service";
        std::vector<std::string> arguments{program, "--console", "--data-root", dataDir_};
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid_ > 0;
    }

    std::string dataDir_;
    std::string output_;
    int port_ = 0;
    pid_t pid_ = 0;
};

// True when the kernel lists an established connection to 127.0.0.1:port coming from
// 127.0.0.2: the core's own end of a relayed connection (IPv4, or IPv4-mapped when the
// core listens on both families). *readable tells whether the tables could be read.
bool coreSeesRelaySource(int port, bool* readable)
{
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    const auto endsWith = [](const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    *readable = false;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        *readable = *readable || table.good();
        std::string line;
        std::getline(table, line); // header
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, localAddress, remoteAddress, state;
            fields >> slot >> localAddress >> remoteAddress >> state;
            const std::string remoteHost = remoteAddress.substr(0, remoteAddress.find(':'));
            if (endsWith(localAddress, local) && endsWith(remoteHost, "0200007F") && state == "01")
                return true;
        }
    }
    return false;
}

// The DATA of one stream so far.
std::string streamData(const RelayLink& link, uint32_t sid)
{
    std::string data;
    for (const Frame& frame : link.frames()) {
        if (frame.sid == sid && frame.type == kData)
            data += frame.payload;
    }
    return data;
}

// A whole HTTP response (head and Content-Length body) at the start of data.
bool wholeResponse(const std::string& data, std::string* head, std::string* body)
{
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    *head = data.substr(0, end);
    const size_t at = head->find("\r\nContent-Length: ");
    if (at == std::string::npos)
        return false;
    const size_t length = std::strtoul(head->c_str() + at + 18, nullptr, 10);
    if (data.size() < end + 4 + length)
        return false;
    *body = data.substr(end + 4, length);
    return true;
}

} // namespace

TEST(PortixCoreService, HealthRequestTravelsThroughTheTunnelToTheCore)
{
    RelayRig rig;
    ASSERT_TRUE(rig.ca.ok);
    CoreService core(rig.drive.path());
    ASSERT_TRUE(core.start()) << core.output();
    ASSERT_TRUE(rig.startClient(core.port()));
    std::shared_ptr<RelayLink> link = rig.relay->nextLink(15000);
    ASSERT_TRUE(link) << rig.client->log();

    // A phone's request on a kept-alive connection, so it is still open for a look at it.
    const uint32_t sid = 31;
    link->send(kOpen, sid);
    link->send(kData, sid, "GET /api/health HTTP/1.1\r\nHost: kova.example\r\nConnection: keep-alive\r\n\r\n");
    std::string head;
    std::string body;
    ASSERT_TRUE(waitUntil([&] { return wholeResponse(streamData(*link, sid), &head, &body); }, 10000))
        << streamData(*link, sid) << "\n" << rig.client->log();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos) << head;
    const nlohmann::json health = nlohmann::json::parse(body, nullptr, false);
    ASSERT_TRUE(health.is_object()) << body;
    EXPECT_EQ(health.value("ok", false), true) << body;
    EXPECT_EQ(health.value("port", 0), core.port()) << body;

    // The core's end of the connection, still open when it keeps it alive, comes from the
    // relay source address.
    bool readable = false;
    const bool fromRelaySource = coreSeesRelaySource(core.port(), &readable);
    if (readable && head.find("\r\nConnection: keep-alive") != std::string::npos) {
        EXPECT_TRUE(fromRelaySource);
    }

    // The phone is done: the core closes its end, and the stream ends cleanly.
    link->send(kEof, sid);
    const RelayLink::StreamResult result = link->collect(sid, 10000);
    EXPECT_TRUE(result.eof) << rig.client->log();
    EXPECT_FALSE(result.reset) << rig.client->log();
    EXPECT_TRUE(core.running());
    EXPECT_TRUE(rig.client->stop(5000));
}
