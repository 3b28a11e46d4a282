// The relay lookup over HTTPS, as the real program does it, against a lookup server
// with a certificate from a test CA that only cacert.pem beside the program trusts.
#include <gtest/gtest.h>

#include "relay_test_support.h"

#include <dirent.h>
#include <nlohmann/json.hpp>

using namespace relaytest;

namespace {

struct LookupCase {
    const char* name;
    std::string response;
    std::string logLine;
};

// A client whose lookup server answers every request with `response`.
struct LookupRig {
    TempSystemDrive drive;
    TestCa ca{drive.path() + "/ca"};
    LookupStandIn lookup;
    PortixProcess client{drive};

    explicit LookupRig(const std::string& response, bool trustCa = true)
        : lookup(ca, [response](const std::string&) { return response; })
    {
        if (trustCa)
            std::system(("cp '" + ca.caPem + "' '" + client.programDir() + "/cacert.pem'").c_str());
        client.setEnv("PORTIX_LOOKUP_ENDPOINT", lookup.endpoint());
    }
};

} // namespace

TEST(PortixClientLookup, FailuresAreLoggedWithTheirReason)
{
    const LookupCase cases[] = {
        {"status with error", LookupStandIn::jsonResponse(403, R"({"error":"serial revoked"})"),
         "ERROR [client] relay lookup failed: HTTP 403 serial revoked"},
        {"status without error", LookupStandIn::jsonResponse(403, R"({"error":""})"),
         "ERROR [client] relay lookup failed: HTTP 403\n"},
        {"no ip", LookupStandIn::jsonResponse(200, R"({"port":6190})"),
         "ERROR [client] relay lookup failed: missing ip or port"},
        {"port zero", LookupStandIn::jsonResponse(200, R"({"ip":"relay.example","port":0})"),
         "ERROR [client] relay lookup failed: missing ip or port"},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
         "ERROR [client] relay lookup failed: empty response"},
        {"not http", "SSH-2.0-OpenSSH\r\n\r\n{}", "ERROR [client] relay lookup failed: HTTP 0\n"},
    };
    for (const LookupCase& c : cases) {
        LookupRig rig(c.response);
        rig.client.writeIdentity();
        ASSERT_TRUE(rig.client.start({"--console"}));
        EXPECT_TRUE(rig.client.waitLog(c.logLine, 10000)) << c.name << "\n" << rig.client.log();
        EXPECT_TRUE(rig.client.stop(3000)) << c.name;
    }
}

TEST(PortixClientLookup, UntrustedCertificateFailsTheHandshake)
{
    // No cacert.pem, an empty one, and one too large to be read: the test CA stays unknown.
    enum CaFile { kAbsent, kEmpty, kOversize };
    for (const CaFile caFile : {kAbsent, kEmpty, kOversize}) {
        LookupRig rig(LookupStandIn::jsonResponse(200, R"({"ip":"127.0.0.1","port":6190})"), false);
        if (caFile == kEmpty)
            writeFile(rig.client.programDir() + "/cacert.pem", "");
        if (caFile == kOversize) {
            std::string pem = readFile(rig.ca.caPem);
            pem += std::string(8388609 - pem.size(), '\n');
            writeFile(rig.client.programDir() + "/cacert.pem", pem);
        }
        rig.client.writeIdentity();
        ASSERT_TRUE(rig.client.start({"--console"}));
        EXPECT_TRUE(rig.client.waitLog("ERROR [client] relay lookup failed: ", 10000)) << rig.client.log();
        EXPECT_TRUE(rig.client.waitLog("certificate verify failed (cacert.pem not loaded)\n", 1000)) << rig.client.log();
        EXPECT_EQ(rig.lookup.requests().size(), 0u);
        EXPECT_TRUE(rig.client.stop(3000));
    }
}

TEST(PortixClientLookup, IdleWithoutIdentityThenLooksUpWhenItAppears)
{
    LookupRig rig(LookupStandIn::jsonResponse(403, R"({"error":"unknown serial"})"));
    ASSERT_TRUE(rig.client.start({"--console"}));
    EXPECT_TRUE(rig.client.waitLog("INFO  [client] no authorization in data\\auth-sn.json, relay idle", 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(5500)); // one full idle wait
    EXPECT_EQ(rig.client.countLog("relay idle"), 1);
    EXPECT_EQ(rig.lookup.requests().size(), 0u);

    // The folder's change notification ends the wait: the lookup follows at once.
    const auto writtenAt = Clock::now();
    rig.client.writeIdentity();
    EXPECT_TRUE(rig.client.waitLog("relay lookup failed: HTTP 403 unknown serial", 3000));
    EXPECT_LT(msSince(writtenAt), 2000);

    // After a failed lookup a new identity is looked up without waiting out the 30 s.
    rig.client.writeIdentity("ZYXWVUTSRQPNMLKJHGFEDCBA", "");
    ASSERT_TRUE(waitUntil([&] { return rig.lookup.requests().size() == 2; }, 8000));
    EXPECT_NE(rig.lookup.requests()[1].find("{\"auth_sn\":\"ZYXWVUTSRQPNMLKJHGFEDCBA\"}"), std::string::npos);
    EXPECT_TRUE(rig.client.stop(3000));
}

// Run from a source tree (an ancestor holds "server" and "web"), the program keeps its
// data in <program folder>/data, as the core service does, and finds auth-sn.json there.
TEST(PortixClientLookup, ProgramInASourceTreeUsesTheDataFolderBesideIt)
{
    TempSystemDrive drive;
    TestCa ca(drive.path() + "/ca");
    LookupStandIn lookup(ca, [](const std::string&) {
        return LookupStandIn::jsonResponse(403, R"({"error":"unknown serial"})");
    });
    const std::string tree = drive.path() + "/src";
    makeDirs(tree + "/server");
    makeDirs(tree + "/web");
    PortixProcess client(drive, "src/build/bin", tree + "/build/bin/data");
    std::system(("cp '" + ca.caPem + "' '" + client.programDir() + "/cacert.pem'").c_str());
    client.setEnv("PORTIX_LOOKUP_ENDPOINT", lookup.endpoint());
    client.writeIdentity();
    ASSERT_TRUE(client.start({"--console"}));
    EXPECT_TRUE(client.waitLog("relay lookup failed: HTTP 403 unknown serial", 10000)) << client.stderrText();
    ASSERT_EQ(lookup.requests().size(), 1u);
    EXPECT_NE(lookup.requests()[0].find(std::string("{\"auth_sn\":\"") + kSerial + "\"}"), std::string::npos);
    struct stat info {};
    EXPECT_NE(::stat((drive.path() + "/ProgramData/KOVA").c_str(), &info), 0);
    EXPECT_TRUE(client.stop(3000));
}

namespace {

// A lookup endpoint that is no HTTPS server: each connection is handed to `serve` on the
// acceptor's thread, which closes it afterwards.
class RawLookupServer {
public:
    using Serve = std::function<void(int fd, const std::atomic<bool>& stop)>;

    explicit RawLookupServer(Serve serve) : serve_(std::move(serve))
    {
        listener_ = listenOn("127.0.0.1", &port_);
        acceptor_ = std::thread([this] {
            while (!stop_) {
                const int fd = acceptWithin(listener_, 100);
                if (fd < 0)
                    continue;
                ++connections_;
                serve_(fd, stop_);
                ::close(fd);
            }
        });
    }
    ~RawLookupServer()
    {
        stop_ = true;
        acceptor_.join();
        ::close(listener_);
    }
    std::string endpoint() const { return "localhost:" + std::to_string(port_); }
    int connections() const { return connections_.load(); }

private:
    Serve serve_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
};

// The start of a TLS handshake record announcing 16 KiB, then one byte every 300 ms: every
// read gets something long before its own limit, and the handshake never ends.
void trickle(int fd, const std::atomic<bool>& stop)
{
    sendBytes(fd, std::string("\x16\x03\x03\x40\x00", 5));
    while (!stop && sendBytes(fd, "x"))
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

} // namespace

TEST(PortixClientLookup, AServerThatClosesMidHandshakeFailsTheLookupNotTheProcess)
{
    // While the client waits for the server's hello, the connection ends and is reset at once:
    // the client reads the end, and OpenSSL's alert then goes to a socket that is gone.
    RawLookupServer server([](int fd, const std::atomic<bool>&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::shutdown(fd, SHUT_WR);
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    });
    TempSystemDrive drive;
    PortixProcess client(drive);
    client.setEnv("PORTIX_LOOKUP_ENDPOINT", server.endpoint());
    client.writeIdentity();
    ASSERT_TRUE(client.start({"--console"}));
    EXPECT_TRUE(client.waitLog("ERROR [client] relay lookup failed: ", 10000)) << client.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    ASSERT_EQ(::waitpid(client.pid(), &status, WNOHANG), 0) << "the client died, signal " << WTERMSIG(status);
    int exitCode = -1;
    EXPECT_TRUE(client.stop(5000, &exitCode));
    EXPECT_EQ(exitCode, 0);
}

TEST(PortixClientLookup, ATricklingServerIsCutAtTheDeadlineAndByAStop)
{
    {
        RawLookupServer server(trickle);
        TempSystemDrive drive;
        PortixProcess client(drive);
        client.setEnv("PORTIX_LOOKUP_ENDPOINT", server.endpoint());
        client.setEnv("PORTIX_LOOKUP_DEADLINE_MS", "1500");
        client.writeIdentity();
        ASSERT_TRUE(client.start({"--console"}));
        EXPECT_TRUE(client.waitLog("ERROR [client] relay lookup failed: timed out\n", 15000)) << client.log();
        EXPECT_TRUE(client.stop(5000));
    }
    // With the full deadline, a stop during the exchange still ends the process at once.
    RawLookupServer server(trickle);
    TempSystemDrive drive;
    PortixProcess client(drive);
    client.setEnv("PORTIX_LOOKUP_ENDPOINT", server.endpoint());
    client.writeIdentity();
    ASSERT_TRUE(client.start({"--console"}));
    ASSERT_TRUE(waitUntil([&] { return server.connections() == 1; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto stoppedAt = Clock::now();
    int exitCode = -1;
    ASSERT_TRUE(client.stop(20000, &exitCode)) << client.log();
    // A second is what the stop itself may take; a loaded machine gets a wide margin on top.
    EXPECT_LT(msSince(stoppedAt), 5000);
    EXPECT_EQ(exitCode, 0);
}

TEST(PortixClientLookup, RepliesCannotForgeLogLines)
{
    const LookupCase cases[] = {
        {"ip with a line break", LookupStandIn::jsonResponse(200, R"({"ip":"10.0.0.1\n12:00:00.000 1 INFO  FORGED","port":6190})"),
         "ERROR [client] relay lookup failed: invalid ip 10.0.0.1?12:00:00.000 1 INFO  FORGED\n"},
        {"error with a line break", LookupStandIn::jsonResponse(403, R"({"error":"denied\r\nINFO  FORGED"})"),
         "ERROR [client] relay lookup failed: HTTP 403 denied??INFO  FORGED\n"},
    };
    for (const LookupCase& c : cases) {
        LookupRig rig(c.response);
        rig.client.writeIdentity();
        ASSERT_TRUE(rig.client.start({"--console"}));
        EXPECT_TRUE(rig.client.waitLog(c.logLine, 10000)) << c.name << "\n" << rig.client.log();
        EXPECT_EQ(rig.client.log().find("\n12:00:00.000"), std::string::npos) << c.name;
        EXPECT_EQ(rig.client.log().find("\nINFO  FORGED"), std::string::npos) << c.name;
        EXPECT_EQ(rig.client.countLog("relay lookup ok"), 0) << c.name;
        EXPECT_TRUE(rig.client.stop(3000)) << c.name;
    }
}

TEST(PortixClientLookup, AnUnparseablePortixJsonIsKeptAsideBeforeTheRewrite)
{
    LookupRig rig(LookupStandIn::jsonResponse(200, R"({"ip":"127.0.0.1","port":9})"));
    const std::string damaged = "{\"target\": \"127.0.0.1:7000\", \"verbose\": tr";
    makeDirs(rig.client.dataDir());
    writeFile(rig.client.dataDir() + "/portix.json", damaged);
    rig.client.writeIdentity();
    ASSERT_TRUE(rig.client.start({"--console"}));
    ASSERT_TRUE(rig.client.waitLog("INFO  [client] updated data\\portix.json server=127.0.0.1:9", 10000)) << rig.client.log();
    EXPECT_TRUE(rig.client.stop(5000));
    std::vector<std::string> aside;
    if (DIR* dir = ::opendir(rig.client.dataDir().c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (std::string(entry->d_name).rfind("portix.json.bad-", 0) == 0)
                aside.push_back(entry->d_name);
        ::closedir(dir);
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(rig.client.dataDir() + "/" + aside[0]), damaged);
    EXPECT_NE(rig.client.log().find("ERROR [client] cannot parse data\\portix.json, kept as " + aside[0]), std::string::npos);
    EXPECT_TRUE(nlohmann::json::accept(readFile(rig.client.dataDir() + "/portix.json")));
}
