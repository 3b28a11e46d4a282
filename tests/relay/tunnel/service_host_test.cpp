// portix-client's command line and its service KOVARelay under the simulated Service
// Control Manager: install, start (the manager spawns the program), serve, stop, remove.
#include <gtest/gtest.h>

#include "platform/service_control.h"
#include "relay_test_support.h"

using namespace relaytest;

namespace {

const char kService[] = "KOVARelay";

// Both platform calls report success as 0, and the service is opened only once the manager has
// been. The result is false if either step fails, which is how the tests below check that the
// service is not installed. The rights asked for cover queries only, so a handle from here cannot
// change the entry.
bool openRelayService(platform::ScHandle* service)
{
    platform::ScHandle manager;
    return platform::openScManager(platform::kScManagerConnect, &manager) == 0
        && platform::openService(manager, kService, platform::kServiceQueryStatus | platform::kServiceQueryConfig,
                                 service) == 0;
}

// Returns 0 in place of a state when the service cannot be opened or queried. Each call opens its
// own handle, so the answer does not depend on one a test already holds.
unsigned serviceState()
{
    platform::ScHandle service;
    platform::ServiceStatus status;
    if (!openRelayService(&service) || platform::queryServiceStatus(service, &status) != 0)
        return 0;
    return status.currentState;
}

// Never leave a spawned service behind, whatever the test did.
struct PortixService : ::testing::Test {
    RelayRig rig;
    void TearDown() override
    {
        platform::ScHandle service;
        platform::ServiceStatus status;
        // A test that uninstalled its service fails the open, and one that never started it has no
        // process id, so both skip the cleanup. The id must be positive because kill with 0 would
        // signal the test's own process group.
        if (openRelayService(&service) && platform::queryServiceStatus(service, &status) == 0 && status.processId > 0) {
            rig.client->run({"--stop"}, 15000);
            // The status is read again after the orderly stop. The process may be gone by now, and
            // its old id must not be signalled.
            if (platform::queryServiceStatus(service, &status) == 0 && status.processId > 0)
                ::kill(static_cast<pid_t>(status.processId), SIGKILL);
        }
    }
};

} // namespace

TEST_F(PortixService, InstallStartServeStopRemove)
{
    PortixProcess& client = *rig.client;
    ASSERT_EQ(client.run({"--install"}), 0) << client.stderrText();
    EXPECT_EQ(client.stdoutText(), "Installed service KOVARelay\n");

    platform::ScHandle service;
    ASSERT_TRUE(openRelayService(&service));
    platform::ServiceConfig config;
    ASSERT_EQ(platform::queryServiceConfig(service, &config), 0u);
    // Program and data directory are quoted separately, so a space in either path does not split
    // the command line.
    EXPECT_EQ(config.binaryPathName, "\"" + client.program() + "\" --data-root \"" + client.dataDir() + "\"");
    EXPECT_EQ(config.startType, platform::kServiceAutoStart);
    EXPECT_EQ(config.errorControl, platform::kServiceErrorNormal);
    EXPECT_EQ(config.dependencies, std::vector<std::string>{"KOVA"});
    EXPECT_EQ(config.displayName, "KOVA Relay Client");
    // Installing only registers the service; the automatic start type does not launch it at once.
    EXPECT_EQ(serviceState(), platform::kServiceStopped);
    // The description and the access entry are looked up as plain text in the file kept on the
    // rig's drive.
    const std::string machine = readFile(rig.drive.path() + "/Windows/machine.json");
    EXPECT_NE(machine.find("Registers this KOVA with the public portix server so phones can reach it remotely."),
              std::string::npos);
    EXPECT_NE(machine.find("(A;;CCLCSWLOCRRC;;;SU)"), std::string::npos);
    for (const char* delay : {"3000", "10000", "30000"})
        EXPECT_NE(machine.find(delay), std::string::npos) << delay;

    // Installing again over a changed entry puts the settings back.
    {
        platform::ScHandle manager;
        platform::ScHandle writable;
        ASSERT_EQ(platform::openScManager(platform::kScManagerAllAccess, &manager), 0u);
        ASSERT_EQ(platform::openService(manager, kService, platform::kServiceAllAccess, &writable), 0u);
        const std::string otherPath = "/bin/false";
        const std::vector<std::string> none;
        // Path, start type and dependencies are altered, the same three settings checked after the
        // second install. kServiceNoChange and the null pointers leave their fields alone, while
        // the pointer to an empty list clears the dependencies.
        ASSERT_EQ(platform::changeServiceConfig(writable, platform::kServiceNoChange, platform::kServiceDemandStart,
                                                platform::kServiceNoChange, &otherPath, nullptr, &none, nullptr,
                                                nullptr),
                  0u);
    }
    ASSERT_EQ(client.run({"--INSTALL", "--console"}), 0); // any case; installs and exits
    ASSERT_EQ(platform::queryServiceConfig(service, &config), 0u);
    EXPECT_EQ(config.binaryPathName, "\"" + client.program() + "\" --data-root \"" + client.dataDir() + "\"");
    EXPECT_EQ(config.startType, platform::kServiceAutoStart);
    EXPECT_EQ(config.dependencies, std::vector<std::string>{"KOVA"});

    // The service reads its target from portix.json.
    LocalTarget target(answerHttp);
    client.writeIdentity();
    // The registered command line carries only --data-root, so identity and target have to be in
    // that directory before --start. The port is known only once the local target is listening.
    writeFile(client.dataDir() + "/portix.json", "{\"target\": \"127.0.0.1:" + std::to_string(target.port()) + "\"}");
    ASSERT_EQ(client.run({"--start"}), 0) << client.stderrText();
    EXPECT_EQ(client.stdoutText(), "Started service KOVARelay\n");
    // The state is read once without polling, so --start may not return before the service reports
    // that it is running.
    EXPECT_EQ(serviceState(), platform::kServiceRunning);
    auto link = rig.relay->nextLink(15000);
    ASSERT_TRUE(link) << client.log();
    // Stream 3 is opened before data is sent on it, and the answer is collected under the same
    // number. The text "served GET /api/health" shows that the request reached the local target
    // and came back through the relay.
    link->send(kOpen, 3);
    link->send(kData, 3, "GET /api/health HTTP/1.1\r\nHost: nas\r\n\r\n");
    const RelayLink::StreamResult answer = link->collect(3, 5000);
    EXPECT_NE(answer.data.find("served GET /api/health"), std::string::npos);
    EXPECT_TRUE(client.waitLog("INFO  [p2p] firewall allows inbound UDP", 1000));

    // Starting a running service counts as success, so scripts can repeat the switch.
    ASSERT_EQ(client.run({"--start"}), 0); // running already
    ASSERT_EQ(client.run({"--stop"}), 0) << client.stderrText();
    EXPECT_EQ(client.stdoutText(), "Stopped service KOVARelay\n");
    EXPECT_EQ(serviceState(), platform::kServiceStopped);
    EXPECT_TRUE(link->waitClosed(3000));
    // A killed process would drop the link as well; this log line shows that the client closed the
    // tunnel itself.
    EXPECT_NE(client.log().find("[mux] tunnel closing locally"), std::string::npos);

    ASSERT_EQ(client.run({"--uninstall"}), 0);
    EXPECT_EQ(client.stdoutText(), "Removed service KOVARelay\n");
    EXPECT_FALSE(openRelayService(&service));
    // Removing or stopping a service that is not there succeeds; starting it does not.
    EXPECT_EQ(client.run({"--uninstall"}), 0);
    EXPECT_EQ(client.stdoutText(), "Removed service KOVARelay\n");
    EXPECT_EQ(client.run({"--stop"}), 0);
    EXPECT_EQ(client.stdoutText(), "Stopped service KOVARelay\n");
    // The failure gives exit code 1, an empty standard output and the reason on standard error.
    EXPECT_EQ(client.run({"--start"}), 1);
    EXPECT_EQ(client.stdoutText(), "");
    EXPECT_EQ(client.stderrText(), "The specified service does not exist as an installed service.\n");
}

// The data directory comes first from the environment and then from the switch, and each must end
// up in the registered command line. The space in "household data" also puts the quoting to the
// test.
TEST_F(PortixService, TheServiceIsRegisteredWithTheDataDirectoryInUse)
{
    PortixProcess& client = *rig.client;
    const std::string household = rig.drive.path() + "/household data";
    client.setEnv("KOVA_DATA_ROOT", household);
    ASSERT_EQ(client.run({"--install"}), 0) << client.stderrText();
    platform::ScHandle service;
    ASSERT_TRUE(openRelayService(&service));
    platform::ServiceConfig config;
    ASSERT_EQ(platform::queryServiceConfig(service, &config), 0u);
    EXPECT_EQ(config.binaryPathName, "\"" + client.program() + "\" --data-root \"" + household + "\"");

    client.setEnv("KOVA_DATA_ROOT", "");
    // There is no uninstall in between, so this install has to rewrite the existing entry. The
    // handle opened earlier then reads the new path.
    ASSERT_EQ(client.run({"--install", "--data-root", household + "/given"}), 0) << client.stderrText();
    ASSERT_EQ(platform::queryServiceConfig(service, &config), 0u);
    EXPECT_EQ(config.binaryPathName, "\"" + client.program() + "\" --data-root \"" + household + "/given\"");
    ASSERT_EQ(client.run({"--uninstall"}), 0);
}

// No --stop is sent: --uninstall alone has to end the running process and remove the entry. The
// closed link proves the first, the failed open the second.
TEST_F(PortixService, UninstallStopsARunningService)
{
    PortixProcess& client = *rig.client;
    ASSERT_EQ(client.run({"--install"}), 0);
    client.writeIdentity();
    ASSERT_EQ(client.run({"--start"}), 0) << client.stderrText();
    auto link = rig.relay->nextLink(15000);
    ASSERT_TRUE(link) << client.log();
    ASSERT_EQ(client.run({"--uninstall"}), 0) << client.stderrText();
    EXPECT_TRUE(link->waitClosed(3000));
    platform::ScHandle service;
    EXPECT_FALSE(openRelayService(&service));
}

// Nothing is started here, so the test does without the fixture and its cleanup and needs only a
// drive and a client.
TEST(PortixProgramSwitches, VersionHelpAndRefusals)
{
    TempSystemDrive drive;
    PortixProcess client(drive);
    EXPECT_EQ(client.run({"--install", "--Version"}), 0); // --version wins
    EXPECT_EQ(client.stdoutText(), "portix client 1.0.0\n");
    platform::ScHandle service;
    // --install stood first on the command line, yet no service may exist: --version suppresses it
    // instead of merely printing as well.
    EXPECT_FALSE(openRelayService(&service));

    EXPECT_EQ(client.run({"-H"}), 0);
    // Searching backwards from position 0 can match only at the start, so this checks how the text
    // begins.
    EXPECT_EQ(client.stderrText().rfind("usage: portix-client --server <host> --auth-sn <sn> --target <ip:port>\n", 0),
              0u);
    EXPECT_NE(client.stderrText().find("  --version             print the version and exit\n"), std::string::npos);

    // Started by hand without a switch: not a service.
    EXPECT_EQ(client.run({}), 1);
    const std::string err = client.stderrText();
    EXPECT_EQ(err.substr(0, 6), "usage:");
    // The last line is 55 characters long, counting its newline; the number has to change along
    // with the message.
    EXPECT_EQ(err.substr(err.size() - 55), "This is a Windows service. Use --console or --install.\n");

    client.setEnv("KOVA_ELEVATED", "0");
    EXPECT_EQ(client.run({"--install"}), 1);
    EXPECT_EQ(client.stdoutText(), "");
    EXPECT_EQ(client.stderrText(), "Access is denied.\n");
}
