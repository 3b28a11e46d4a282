// A phone's request over the direct path all the way to the real kova-service: relay
// stand-in for the introduction, the real portix-client, a phone stand-in on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "direct_test_support.h"
#include "relay/tunnel/relay_test_support.h"
#include "support/free_port.h"

#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <sys/wait.h>

using namespace directtest;

namespace {

// The real kova-service in --console mode with a private data directory, plain HTTP.
class Core {
public:
    explicit Core(const std::string& drive)
        : dataDir_(drive + "/core-data")
    {
        relaytest::makeDirs(dataDir_);
    }
    ~Core() { stop(); }
    // A port outside the ephemeral range (an outgoing connection of another test could take one
    // inside it); one taken all the same between the probe and the core's bind makes the core
    // exit: try another.
    bool start()
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = testports::freeTcpPort();
            relaytest::writeFile(dataDir_ + "/lumo.json", "{\"httpPort\": " + std::to_string(port_)
                                                              + ", \"httpLanPort\": 0, \"tls\": {\"enabled\": false}}");
            spawn();
            const bool answered = waitUntil([this] { return !running() || accepts(); }, 20000, 100);
            if (answered && running())
                return true;
            stop();
        }
        return false;
    }
    int port() const { return port_; }

private:
    void spawn()
    {
        const std::string program = std::string(KOVA_BIN_DIR) + "/kova-service";
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open((dataDir_ + "/output.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl(program.c_str(), program.c_str(), "--console", "--data-root", dataDir_.c_str(), nullptr);
            ::_exit(127);
        }
    }
    bool accepts() const
    {
        const int fd = relaytest::connectTo(port_);
        if (fd >= 0)
            ::close(fd);
        return fd >= 0;
    }
    // Reaps the process once it has ended.
    bool running()
    {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_)
            pid_ = 0;
        return pid_ > 0;
    }
    void stop()
    {
        if (running()) {
            ::kill(pid_, SIGTERM);
            if (!waitUntil([this] { return !running(); }, 10000)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        pid_ = 0;
    }

    std::string dataDir_;
    int port_ = 0;
    pid_t pid_ = 0;
};

// A sign-in as the administrator on a new stream, the way a refused one leaves it (the core
// closes each refused connection); the answer's status, 0 without one.
std::string signInRequest(const std::string& password)
{
    const std::string body = "{\"username\":\"admin\",\"password\":\"" + password + "\"}";
    return "POST /api/auth/login HTTP/1.1\r\nHost: kova.example\r\nContent-Type: application/json\r\n"
           "Connection: close\r\nContent-Length: "
           + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int statusOf(const std::string& answer) { return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0; }

int signInByPhone(PhoneStandIn& phone, uint32_t sid, const std::string& password)
{
    phone.sendFrame(1, sid);
    phone.sendFrame(2, sid, signInRequest(password));
    phone.waitFrame([sid](const PhoneFrame& f) { return f.type == 3 && f.sid == sid; }, 15000);
    return statusOf(phone.streamData(sid));
}

int signInByRelay(relaytest::RelayLink& link, uint32_t sid, const std::string& password)
{
    link.send(relaytest::kOpen, sid);
    link.send(relaytest::kData, sid, signInRequest(password));
    return statusOf(link.collect(sid, 15000).data);
}

} // namespace

// Each phone on a direct tunnel reaches the core as a caller of its own: one guessing the
// administrator's password, on the direct path or through the relay server, holds back only
// itself, and the household's phone still signs in.
TEST(DirectPathToCore, APhoneGuessingThePasswordLocksNoOtherPhoneOut)
{
    relaytest::RelayRig rig;
    ASSERT_TRUE(rig.ca.ok);
    Core core(rig.drive.path());
    ASSERT_TRUE(core.start());
    const std::string guesserKey = "guessing-phone-key-01";
    const std::string householdKey = "household-phone-key-1";
    PhoneStandIn guesser(guesserKey);
    PhoneStandIn household(householdKey);
    ASSERT_TRUE(rig.startClient(core.port()));
    auto link = rig.relay->nextLink(15000);
    ASSERT_TRUE(link) << rig.client->log();
    for (const auto& [phone, key] : {std::make_pair(&guesser, guesserKey), std::make_pair(&household, householdKey)}) {
        link->send(relaytest::kPeer, 0, "127.0.0.1 " + std::to_string(phone->port()) + " " + key);
        ASSERT_TRUE(rig.client->waitLog("INFO  [p2p] direct path up 127.0.0.1:" + std::to_string(phone->port()), 10000))
            << rig.client->log();
    }

    struct Guesser {
        const char* label;
        std::function<int(uint32_t, const std::string&)> signIn;
    };
    const Guesser guessers[] = {
        {"on its direct tunnel", [&](uint32_t sid, const std::string& password) { return signInByPhone(guesser, sid, password); }},
        {"through the relay server", [&](uint32_t sid, const std::string& password) { return signInByRelay(*link, sid, password); }},
    };
    uint32_t sid = 101;
    for (const Guesser& g : guessers) {
        SCOPED_TRACE(g.label);
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(g.signIn(sid += 2, "guess"), 401) << i << "\n" << rig.client->log();
        EXPECT_EQ(g.signIn(sid += 2, "guess"), 429);
        EXPECT_EQ(g.signIn(sid += 2, "maple735"), 429) << "the guesser stays held back";
        EXPECT_EQ(signInByPhone(household, sid += 2, "maple735"), 200);
    }
    EXPECT_TRUE(rig.client->stop(10000));
}

TEST(DirectPathToCore, PhoneAsksTheCoreForItsHealthOverTheDirectPath)
{
    relaytest::RelayRig rig;
    ASSERT_TRUE(rig.ca.ok);
    Core core(rig.drive.path());
    ASSERT_TRUE(core.start());
    PhoneStandIn phone("core-phone-key-01");
    ASSERT_TRUE(rig.startClient(core.port()));
    auto link = rig.relay->nextLink(15000);
    ASSERT_TRUE(link) << rig.client->log();
    link->send(relaytest::kPeer, 0, "127.0.0.1 " + std::to_string(phone.port()) + " core-phone-key-01");
    ASSERT_TRUE(rig.client->waitLog("INFO  [p2p] direct path up 127.0.0.1:" + std::to_string(phone.port()), 10000))
        << rig.client->log();

    phone.sendFrame(1, 11);
    phone.sendFrame(2, 11, "GET /api/health HTTP/1.1\r\nHost: kova.example\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(phone.waitFrame([](const PhoneFrame& f) { return f.type == 3 && f.sid == 11; }, 15000))
        << rig.client->log();
    const std::string answer = phone.streamData(11);
    const size_t headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
    const nlohmann::json health = nlohmann::json::parse(answer.substr(headEnd + 4), nullptr, false);
    ASSERT_TRUE(health.is_object()) << answer;
    EXPECT_EQ(health.value("ok", false), true);
    EXPECT_EQ(health.value("port", 0), core.port());
    // The relay link carried none of it.
    EXPECT_EQ(link->waitType(relaytest::kData, 11, 200), -1);
    EXPECT_TRUE(rig.client->stop(10000));
}
