/*
 * These tests add, find and remove firewall rules on a simulated machine whose state lives in
 * MachineState. Every test makes its own TempSystemDrive first, so rules and planted failures do
 * not carry over. Failures show up as Win32 error codes, with 0 for success.
 */
#include "platform/firewall.h"
#include "platform/machine_state.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_system_drive.h"

using platform::Firewall;
using platform::FirewallRule;

// The UDP rule sets few members and leaves the rest at their defaults. The HTTP rule moves its
// members away from the defaults, so a member lost in storage would show.
TEST(FirewallRules, RulesAreAddedFoundAndRemovedByName)
{
    TempSystemDrive drive;
    FirewallRule udp;
    udp.name = "LUMO portix_client UDP";
    udp.protocol = platform::kFirewallProtocolUdp;
    udp.program = "/opt/kova/portix-client";
    FirewallRule http;
    http.name = "KOVA HTTP 7000";
    http.localPorts = "7000";
    http.description = "web";
    http.direction = "out";
    http.profiles = platform::kFirewallProfilePrivate;
    http.action = "block";
    http.enabled = false;
    ASSERT_EQ(Firewall::addRule(udp), 0u);
    ASSERT_EQ(Firewall::addRule(http), 0u);
    ASSERT_EQ(Firewall::addRule(udp), 0u); // names may repeat, as on Windows

    // Names match without regard to case, and both copies of the UDP rule are found.
    const auto found = Firewall::findRules("lumo PORTIX_client udp");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].protocol, platform::kFirewallProtocolUdp);
    EXPECT_EQ(found[0].program, "/opt/kova/portix-client");
    EXPECT_TRUE(found[0].enabled);
    const auto web = Firewall::findRules("KOVA HTTP 7000");
    ASSERT_EQ(web.size(), 1u);
    EXPECT_EQ(web[0].localPorts, "7000");
    EXPECT_EQ(web[0].description, "web");
    EXPECT_EQ(web[0].direction, "out");
    EXPECT_EQ(web[0].profiles, platform::kFirewallProfilePrivate);
    EXPECT_EQ(web[0].action, "block");
    EXPECT_FALSE(web[0].enabled);

    int removed = 0;
    // One call removes every rule of that name, hence 2.
    EXPECT_EQ(Firewall::removeRules("LUMO portix_client UDP", &removed), 0u);
    EXPECT_EQ(removed, 2);
    EXPECT_EQ(Firewall::removeRules("LUMO portix_client UDP", &removed), platform::kErrorFileNotFound);
    // The counter still held 2, so this shows that a failing call resets it.
    EXPECT_EQ(removed, 0);
    ASSERT_EQ(Firewall::allRules().size(), 1u);
    EXPECT_EQ(Firewall::addRule(FirewallRule()), platform::kErrorInvalidParameter); // no name
}

TEST(FirewallRules, ChangesNeedElevationAndHonourInjectedFailures)
{
    TempSystemDrive drive;
    FirewallRule rule;
    rule.name = "KOVA test";
    ::setenv("KOVA_ELEVATED", "0", 1);
    EXPECT_EQ(Firewall::addRule(rule), platform::kErrorAccessDenied);
    // No such rule exists, yet the answer is access denied and not file not found: elevation is
    // checked before the lookup.
    EXPECT_EQ(Firewall::removeRules("KOVA test"), platform::kErrorAccessDenied);
    ::unsetenv("KOVA_ELEVATED");
    ASSERT_TRUE(platform::MachineState::update([](nlohmann::json& state) {
        state["failures"]["firewall.add"] = 1722;
        return true;
    }));
    // The planted code comes back unchanged and, as the next line shows, no rule is stored.
    EXPECT_EQ(Firewall::addRule(rule), 1722u);
    EXPECT_TRUE(Firewall::allRules().empty());
}

// Seeded by hand, a rule may lack members or hold the wrong types: it reads with defaults.
TEST(FirewallRules, HandSeededRulesReadWithDefaults)
{
    TempSystemDrive drive;
    ASSERT_TRUE(platform::MachineState::update([](nlohmann::json& state) {
        // The second rule has a string for the protocol, a number for the ports and a string for
        // the enabled flag, so those read as TCP, "*" and true. The bare 42 is not an object but
        // still takes a place in the list, as a rule without a name.
        state["firewall"]["rules"] = nlohmann::json::array(
            {{{"name", "bare"}}, {{"name", "odd"}, {"protocol", "TCP"}, {"localPorts", 7000}, {"enabled", "yes"}}, 42});
        return true;
    }));
    const auto rules = Firewall::allRules();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].localPorts, "*");
    EXPECT_EQ(rules[0].protocol, platform::kFirewallProtocolTcp);
    EXPECT_EQ(rules[0].direction, "in");
    EXPECT_EQ(rules[0].profiles, platform::kFirewallProfilesAll);
    EXPECT_EQ(rules[1].protocol, platform::kFirewallProtocolTcp);
    EXPECT_EQ(rules[1].localPorts, "*");
    EXPECT_TRUE(rules[1].enabled);
    EXPECT_TRUE(rules[2].name.empty());
}
