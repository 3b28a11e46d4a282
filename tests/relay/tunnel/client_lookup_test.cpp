// The relay lookup over HTTPS, as the real program does it, against a lookup server
// with a certificate from a test CA that only cacert.pem beside the program trusts.
#include <gtest/gtest.h>

#include "relay_test_support.h"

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
