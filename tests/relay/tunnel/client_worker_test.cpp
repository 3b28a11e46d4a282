// The service worker around the session: identity changes, the configuration files,
// the firewall rule, and the crash report that survives the restart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/firewall.h"
#include "relay_test_support.h"

using namespace relaytest;

TEST(PortixClientWorker, IdentityChangesEndTheSession)
{
    RelayRig rig;
    LocalTarget target(answerHttp);
    ASSERT_TRUE(rig.startClient(target.port()));
    auto first = rig.relay->nextLink(15000);
    ASSERT_TRUE(first) << rig.client->log();

    // The same identity written again keeps the session.
    rig.client->writeIdentity();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_FALSE(first->isClosed());

    const auto changedAt = Clock::now();
    rig.client->writeIdentity("ZYXWVUTSRQPNMLKJHGFEDCBA", "abc123");
    // A change ends the session within about 5 s (at once when the notification fires).
    EXPECT_TRUE(rig.client->waitLog("INFO  [client] ending relay session: authorization changed", 6000));
    EXPECT_LT(msSince(changedAt), 5500);
    EXPECT_TRUE(first->waitClosed(2000));
    auto second = rig.relay->nextLink(5000);
    ASSERT_TRUE(second);
    EXPECT_EQ(rig.relay->hellos().back(), "HELLO role=client auth-sn=ZYXWVUTSRQPNMLKJHGFEDCBA kova-id=abc123");

    ::unlink((rig.client->dataDir() + "/auth-sn.json").c_str());
    EXPECT_TRUE(rig.client->waitLog("INFO  [client] ending relay session: authorization removed", 6000));
    EXPECT_TRUE(second->waitClosed(2000));
    EXPECT_TRUE(rig.client->waitLog("[client] no authorization in data\\auth-sn.json, relay idle", 3000));
    EXPECT_EQ(rig.client->countLog("[client] tunnel lost"), 0);
    EXPECT_TRUE(rig.client->stop(3000));
}

TEST(PortixClientWorker, ConfigurationFilesAndFirewallRule)
{
    RelayRig rig;
    LocalTarget target(answerHttp);
    // The shipped default becomes the runtime file; its target and verbose flag stay
    // through the rewrite after the lookup, and reach the session.
    makeDirs(rig.client->programDir() + "/config");
    writeFile(rig.client->programDir() + "/config/portix.default.json",
              "{\"target\": \"127.0.0.1:" + std::to_string(target.port()) + "\", \"verbose\": true, \"server\": \"x\"}");
    rig.client->writeIdentity();
    ASSERT_TRUE(rig.client->start({"--console"}));
    auto link = rig.relay->nextLink(15000);
    ASSERT_TRUE(link) << rig.client->log();
    EXPECT_TRUE(rig.client->waitLog("verbose=1", 1000));
    EXPECT_TRUE(rig.client->waitLog("DEBUG [client] connecting to 127.0.0.1:" + std::to_string(rig.relay->port()), 1000));
    const nlohmann::json runtime = nlohmann::json::parse(readFile(rig.client->dataDir() + "/portix.json"), nullptr, false);
    ASSERT_TRUE(runtime.is_object());
    EXPECT_EQ(runtime["target"], "127.0.0.1:" + std::to_string(target.port()));
    EXPECT_EQ(runtime["verbose"], true);
    EXPECT_EQ(runtime["server"], "127.0.0.1");
    link->send(kOpen, 2);
    link->send(kData, 2, "GET / HTTP/1.1\r\nHost: nas\r\n\r\n");
    EXPECT_TRUE(link->collect(2, 5000).eof);

    const auto rules = platform::Firewall::findRules("LUMO portix_client UDP");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].protocol, platform::kFirewallProtocolUdp);
    EXPECT_EQ(rules[0].direction, "in");
    EXPECT_EQ(rules[0].action, "allow");
    EXPECT_EQ(rules[0].profiles, platform::kFirewallProfilesAll);
    EXPECT_EQ(rules[0].program, rig.client->program());
    EXPECT_TRUE(rules[0].enabled);
    EXPECT_TRUE(rig.client->waitLog("INFO  [p2p] firewall allows inbound UDP", 1000));
    EXPECT_TRUE(rig.client->stop(3000));

    // A second start replaces the rule rather than adding one; a refused change is logged.
    ::setenv("KOVA_ELEVATED", "0", 1);
    rig.client->setEnv("KOVA_ELEVATED", "0");
    ASSERT_TRUE(rig.client->start({"--console"}));
    EXPECT_TRUE(rig.client->waitLog(
        "ERROR [p2p] firewall rule not added (5), inbound hole punch will be dropped", 5000));
    ::unsetenv("KOVA_ELEVATED");
    EXPECT_EQ(platform::Firewall::findRules("LUMO portix_client UDP").size(), 1u);
    EXPECT_TRUE(rig.relay->nextLink(15000)); // the relay still runs
    EXPECT_TRUE(rig.client->stop(3000));
}

// A crash writes its report and the recent lines to the log; the restart that follows
// keeps that log instead of truncating it.
TEST(PortixClientWorker, CrashReportSurvivesTheRestart)
{
    RelayRig rig;
    ASSERT_TRUE(rig.startClient(7000));
    ASSERT_TRUE(rig.relay->nextLink(15000)) << rig.client->log();
    rig.client->signal(SIGSEGV);
    int status = 0;
    ASSERT_TRUE(rig.client->waitExit(5000, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
    const std::string crashed = rig.client->log();
    EXPECT_NE(crashed.find("ERROR [crash] ACCESS_VIOLATION (0xC0000005) read at 0x0, ip=0x0, thread "), std::string::npos)
        << crashed;
    EXPECT_NE(crashed.find("ERROR [crash] recent: INFO  portix client 1.0.0 || INFO  [crash] handlers on"),
              std::string::npos);
    EXPECT_NE(crashed.find("ERROR [crash] minidump written to " + rig.client->dataDir() + "/logs/portix-client-"),
              std::string::npos);
    const std::string logs = rig.client->dataDir() + "/logs";
    EXPECT_EQ(rig.drive.countFilesStartingWith("ProgramData/KOVA/logs", "portix-client-"), 1);

    ASSERT_TRUE(rig.client->start({"--console", "--target", "127.0.0.1:7000"}));
    ASSERT_TRUE(rig.client->waitLog("[crash] previous log holds a crash report, kept as portix-client.crash-", 5000));
    EXPECT_EQ(rig.drive.countFilesStartingWith("ProgramData/KOVA/logs", "portix-client.crash-"), 1);
    const std::string now = rig.client->log();
    const size_t at = now.find("kept as ") + 8;
    const std::string kept = readFile(logs + "/" + now.substr(at, now.find('\n', at) - at));
    EXPECT_EQ(kept, crashed);
    EXPECT_TRUE(rig.client->stop(3000));

    // A clean stop leaves nothing to keep: the next start truncates as usual.
    ASSERT_TRUE(rig.client->start({"--console", "--target", "127.0.0.1:7000"}));
    ASSERT_TRUE(rig.client->waitLog(std::to_string(rig.client->pid()) + " INFO  [p2p] firewall", 5000));
    EXPECT_EQ(rig.client->countLog("previous log holds a crash report"), 0);
    EXPECT_EQ(rig.drive.countFilesStartingWith("ProgramData/KOVA/logs", "portix-client.crash-"), 1);
    EXPECT_TRUE(rig.client->stop(3000));
}

// A log file that cannot be opened leaves logging on the console.
TEST(PortixClientWorker, UnopenableLogFileLeavesConsoleLogging)
{
    TempSystemDrive drive;
    PortixProcess client(drive);
    makeDirs(client.logPath()); // a folder where the log file should be
    ASSERT_TRUE(client.start({"--console"}));
    EXPECT_TRUE(waitUntil([&] { return client.stdoutText().find("[client] no authorization in data\\auth-sn.json, relay idle")
                                    != std::string::npos; },
                          5000))
        << client.stdoutText();
    EXPECT_EQ(client.stderrText().rfind("cannot open log file, logging to console only\n", 0), 0u) << client.stderrText();
    EXPECT_NE(client.stdoutText().find(" INFO  portix client 1.0.0\n"), std::string::npos);
    EXPECT_TRUE(client.stop(3000));
}
