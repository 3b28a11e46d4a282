// The system's firewall rules on the simulated machine: which existing rules count, how stale
// ones are replaced, what each failing step reports, and the discovery rule groups.
#include "common/firewall_rules.h"

#include "platform/machine_state.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/log_capture.h"
#include "support/temp_system_drive.h"

using platform::Firewall;
using platform::FirewallRule;

namespace {

// The other fields keep the type's defaults, so a test sets only what it wants to differ.
FirewallRule tcpRule(const std::string& name, const std::string& localPorts)
{
    FirewallRule rule;
    rule.name = name;
    rule.localPorts = localPorts;
    return rule;
}

// Stores a code that the simulated machine reports for the named operation. A name may end in a
// colon and an object, as in "firewall.add:LUMO Server TCP 7001", which fails for that rule alone;
// "firewall.remove" names no rule.
void injectFailure(const std::string& operation, unsigned code)
{
    ASSERT_TRUE(platform::MachineState::update([&](nlohmann::json& state) {
        state["failures"][operation] = code;
        return true;
    }));
}

// Replaces the whole value under the key, so entries that are not in the new value are gone.
void seedFirewall(const char* key, const nlohmann::json& value)
{
    ASSERT_TRUE(platform::MachineState::update([&](nlohmann::json& state) {
        state["firewall"][key] = value;
        return true;
    }));
}

// The framework builds a new fixture for each test, so rules, injected failures and captured lines
// do not carry over. Within one test the log keeps growing, and a second call's lines stand beside
// the first's.
class FirewallRulesTest : public ::testing::Test {
protected:
    bool hasLine(const char* level, const QString& text) const { return log.hasLine(level, text); }

    TempSystemDrive drive;
    LogCapture log;
};

// The match is worked out from the rule and the port alone, so this test needs neither the fixture
// nor a simulated machine.
TEST(FirewallRuleMatch, WhichRulesAllowThePort)
{
    struct Case {
        const char* localPorts;
        int protocol;
        const char* direction;
        const char* action;
        bool enabled;
        bool matches;
    };
    // An empty or blank list and "*" stand for any port. Otherwise the list is split at commas,
    // blanks are trimmed, and one fitting entry is enough: "7010 - 6990" fits because 6990 <= 7000
    // <= 7010. Single ports are compared as text, so "07000" fails although its number is right.
    // Protocol must be exactly 6, which rules out 17 and 256.
    const Case cases[] = {
        {"7000", 6, "in", "allow", true, true},
        {"*", 6, "in", "allow", true, true},
        {"", 6, "in", "allow", true, true},
        {"  ", 6, "in", "allow", true, true},
        {" 80 , 7000 ", 6, "in", "allow", true, true},
        {"80,,7000,", 6, "in", "allow", true, true},
        {"6990-7010", 6, "in", "allow", true, true},
        {"7010 - 6990", 6, "in", "allow", true, true}, // either order
        {"7000-7000", 6, "in", "allow", true, true},
        {"x-y,7000", 6, "in", "allow", true, true},     // a malformed range beside the right port
        {"1-2-7001", 6, "in", "allow", true, false},     // not exactly two bounds
        {"7001-7010", 6, "in", "allow", true, false},
        {"70000", 6, "in", "allow", true, false},
        {"8080", 6, "in", "allow", true, false},
        {"07000", 6, "in", "allow", true, false},        // the text must name the port in decimal
        {"7000", 17, "in", "allow", true, false},
        {"7000", 256, "in", "allow", true, false},
        {"7000", 6, "out", "allow", true, false},
        {"7000", 6, "in", "block", true, false},
        {"7000", 6, "in", "allow", false, false},
    };
    for (const Case& c : cases) {
        // The name is the same in each case, so a rule that names the port in its title still
        // fails on its fields.
        FirewallRule rule = tcpRule("LUMO Server TCP 7000", c.localPorts);
        rule.protocol = c.protocol;
        rule.direction = c.direction;
        rule.action = c.action;
        rule.enabled = c.enabled;
        EXPECT_EQ(firewallRuleMatchesPort(rule, 7000), c.matches)
            << "'" << c.localPorts << "' " << c.protocol << ' ' << c.direction << ' ' << c.action << ' ' << c.enabled;
    }
}

TEST_F(FirewallRulesTest, NoPortsTouchNothing)
{
    // Serves as a tripwire: if an empty port list got as far as initialising COM, the call would
    // fail and its log line would appear.
    injectFailure("firewall.coinit", 0x8000FFFFu);
    QString error;
    EXPECT_TRUE(ensureFirewallRules({}, QStringLiteral("LUMO Server"), &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(hasLine("INFO", QStringLiteral("Firewall check: no listen ports to verify")));
    EXPECT_FALSE(log.text().contains(QStringLiteral("CoInitializeEx")));
}

TEST_F(FirewallRulesTest, NewRulesCarryTheSystemsPropertiesAndAreLeftAloneNextTime)
{
    QString error;
    ASSERT_TRUE(ensureFirewallRules({7000, 445}, QStringLiteral("LUMO Server"), &error)) << error.toStdString();
    // Rule names are built as the given prefix, " TCP " and the port, and later checks look rules
    // up by that exact name.
    const auto rules = Firewall::findRules("LUMO Server TCP 445");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].name, "LUMO Server TCP 445");
    // The description is fixed text and does not follow the prefix passed in.
    EXPECT_EQ(rules[0].description, "Allow inbound TCP for KOVA Server");
    EXPECT_EQ(rules[0].localPorts, "445");
    EXPECT_EQ(rules[0].protocol, 6);
    EXPECT_EQ(rules[0].direction, "in");
    EXPECT_EQ(rules[0].action, "allow");
    EXPECT_TRUE(rules[0].enabled);
    // The same value the discovery groups get below when they are enabled for every profile.
    EXPECT_EQ(rules[0].profiles, 0x7FFFFFFF);
    EXPECT_TRUE(rules[0].program.empty());
    EXPECT_TRUE(hasLine("INFO", QStringLiteral("Firewall check: start (inbound TCP allow for ports 7000,445)")));
    EXPECT_TRUE(hasLine("INFO", QStringLiteral("Firewall check: port 7000 rule \"LUMO Server TCP 7000\"")));
    EXPECT_TRUE(hasLine("INFO", QStringLiteral("Firewall check: port 445 no LUMO allow rule — creating")));
    EXPECT_TRUE(hasLine("INFO", QStringLiteral("Firewall check: port 445 allow rule added successfully")));
    EXPECT_TRUE(hasLine("INFO", QStringLiteral("Firewall check: done — alreadyOk=0 created=2 updated=0 failed=0 ports=[7000,445]")));
    // Nothing was seeded, so these lines show that the simulated machine starts with all three
    // profiles on.
    for (const char* profile : {"Domain", "Private", "Public"})
        EXPECT_TRUE(hasLine("INFO", QStringLiteral("Firewall profile %1: enabled").arg(QLatin1String(profile))));

    // A second check (as after a restart) finds them and adds nothing.
    ASSERT_TRUE(ensureFirewallRules({7000, 445}, QStringLiteral("LUMO Server")));
    EXPECT_TRUE(hasLine("INFO", QStringLiteral("Firewall check: port 7000 already allowed (rule present & enabled)")));
    // Both runs share one log, but the first ended with alreadyOk=0, so this line can only come
    // from the second.
    EXPECT_TRUE(hasLine("INFO", QStringLiteral("Firewall check: done — alreadyOk=2 created=0 updated=0 failed=0 ports=[7000,445]")));
    // Counts rules under any name, so a duplicate added by the second run would show here.
    EXPECT_EQ(Firewall::allRules().size(), 2u);
}

TEST_F(FirewallRulesTest, StaleRulesAreRecreatedAndGoodOnesKept)
{
    // One rule per port under the system's name: which of them count as correct.
    struct Seed {
        quint16 port;
        const char* localPorts;
        int protocol;
        const char* direction;
        const char* action;
        bool enabled;
        bool kept;
    };
    // The first five rows cover the port through a wildcard, an empty list, a list, a reversed
    // range (7000 <= 7004 <= 7010) and a list with a malformed entry. Each of the other five
    // differs in one field that makes the rule stale.
    const Seed seeds[] = {
        {7001, "*", 6, "in", "allow", true, true},
        {7002, "", 6, "in", "allow", true, true},
        {7003, "80, 7003 ", 6, "in", "allow", true, true},
        {7004, "7010-7000", 6, "in", "allow", true, true},
        {7005, "bad-range,7005", 6, "in", "allow", true, true},
        {7006, "7006", 6, "in", "allow", false, false}, // disabled
        {7007, "7007", 17, "in", "allow", true, false}, // UDP
        {7008, "7008", 6, "out", "allow", true, false}, // outbound
        {7009, "7009", 6, "in", "block", true, false},  // block
        {7010, "9000,9001", 6, "in", "allow", true, false}, // other ports
    };
    QList<quint16> ports;
    for (const Seed& seed : seeds) {
        FirewallRule rule = tcpRule("LUMO Server TCP " + std::to_string(seed.port), seed.localPorts);
        rule.protocol = seed.protocol;
        rule.direction = seed.direction;
        rule.action = seed.action;
        rule.enabled = seed.enabled;
        // Marks the original rule. A recreated one carries the standard description, so the text
        // tells later whether the rule was kept or replaced.
        rule.description = "seeded";
        ASSERT_EQ(Firewall::addRule(rule), 0u);
        // Collected in table order, which the ports list in the closing log line repeats.
        ports << seed.port;
    }
    // A rule of another name allowing a port is not looked at.
    ASSERT_EQ(Firewall::addRule(tcpRule("Somebody else's 7011", "7011")), 0u);
    // The port is asked for although another rule already opens it; since only the system's own
    // name counts, a new rule has to be made.
    ports << 7011;

    ASSERT_TRUE(ensureFirewallRules(ports, QStringLiteral("LUMO Server")));
    for (const Seed& seed : seeds) {
        const auto rules = Firewall::findRules("LUMO Server TCP " + std::to_string(seed.port));
        // Exactly one rule means that the stale one was removed before its replacement was added
        // under the same name.
        ASSERT_EQ(rules.size(), 1u) << seed.port;
        EXPECT_EQ(rules[0].description, seed.kept ? "seeded" : "Allow inbound TCP for KOVA Server") << seed.port;
        EXPECT_TRUE(firewallRuleMatchesPort(rules[0], seed.port)) << seed.port;
    }
    EXPECT_EQ(Firewall::findRules("LUMO Server TCP 7011").size(), 1u);
    EXPECT_EQ(Firewall::findRules("Somebody else's 7011").size(), 1u);
    EXPECT_TRUE(hasLine("INFO", QStringLiteral("Firewall check: port 7006 existing rule stale/disabled — recreating")));
    // A replacement counts twice, as created and as updated. The five good rules give alreadyOk=5,
    // the five stale ones give updated=5, and created=6 is those five plus the new rule for 7011.
    EXPECT_TRUE(hasLine("INFO", QStringLiteral(
        "Firewall check: done — alreadyOk=5 created=6 updated=5 failed=0 ports=[7001,7002,7003,7004,7005,7006,7007,7008,7009,7010,7011]")));
}

TEST_F(FirewallRulesTest, OneFailedAdditionStillHandlesTheOtherPorts)
{
    // The failing port stands in the middle of the list, so the rule for 7002 shows that the loop
    // goes on after a failure.
    injectFailure("firewall.add:LUMO Server TCP 7001", 0x80004005u);
    QString error;
    EXPECT_FALSE(ensureFirewallRules({7000, 7001, 7002}, QStringLiteral("LUMO Server"), &error));
    // The caller gets one general code; the port and the HRESULT are found only in the log.
    EXPECT_EQ(error, QStringLiteral("one_or_more_firewall_rules_failed"));
    EXPECT_EQ(Firewall::findRules("LUMO Server TCP 7000").size(), 1u);
    EXPECT_TRUE(Firewall::findRules("LUMO Server TCP 7001").empty());
    EXPECT_EQ(Firewall::findRules("LUMO Server TCP 7002").size(), 1u);
    EXPECT_TRUE(hasLine("WARN", QStringLiteral("Firewall check: add allow rule failed for port 7001 hr=0x80004005")));
    EXPECT_TRUE(hasLine("INFO", QStringLiteral("Firewall check: done — alreadyOk=0 created=2 updated=0 failed=1 ports=[7000,7001,7002]")));
    EXPECT_TRUE(hasLine("WARN", QStringLiteral("Firewall check: completed with failures")));
}

TEST_F(FirewallRulesTest, WithoutElevationEveryAdditionFailsWithTheAccessError)
{
    ::setenv("KOVA_ELEVATED", "0", 1);
    QString error;
    // The result is kept in a variable so that the environment, which belongs to the whole
    // process, is put back before any check and does not reach later tests.
    const bool ok = ensureFirewallRules({7000}, QStringLiteral("LUMO Server"), &error);
    ::unsetenv("KOVA_ELEVATED");
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, QStringLiteral("one_or_more_firewall_rules_failed"));
    // 0x80070005 is the HRESULT for access denied.
    EXPECT_TRUE(hasLine("WARN", QStringLiteral("Firewall check: add allow rule failed for port 7000 hr=0x80070005")));
}

TEST_F(FirewallRulesTest, EarlyStepFailuresEndTheCheckWithTheirOwnText)
{
    struct Case {
        const char* operation;
        unsigned code;
        const char* error;
    };
    // Plain Win32 codes are turned into HRESULTs before they are printed: 1722 is 0x6ba and
    // becomes 0x800706ba, and 5 becomes 0x80070005. Codes that already are HRESULTs pass
    // unchanged. The hex digits come out in lower case.
    const Case cases[] = {
        {"firewall.coinit", 0x8000FFFFu, "Firewall check: CoInitializeEx failed hr=0x8000ffff"},
        {"firewall.policy", 0x80040154u, "Firewall check: NetFwPolicy2 create failed hr=0x80040154"},
        {"firewall.policy", 5, "Firewall check: NetFwPolicy2 create failed hr=0x80070005"}, // a Win32 code
        {"firewall.rules", 1722, "Firewall check: get_Rules failed hr=0x800706ba"},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh machine, or the failure injected for the previous one would
        // still be in force and end the check at an earlier step.
        TempSystemDrive own;
        injectFailure(c.operation, c.code);
        QString error;
        EXPECT_FALSE(ensureFirewallRules({7000}, QStringLiteral("LUMO Server"), &error)) << c.operation;
        EXPECT_EQ(error, QLatin1String(c.error)) << c.operation;
        // The log is the fixture's and spans all cases; each case has a text of its own, so an
        // earlier line cannot satisfy a later check.
        EXPECT_TRUE(hasLine("WARN", QLatin1String(c.error))) << c.operation;
        EXPECT_TRUE(Firewall::allRules().empty()) << c.operation;
    }
}

TEST_F(FirewallRulesTest, ComInitialisedInAnotherModeIsAccepted)
{
    // RPC_E_CHANGED_MODE says that COM already runs on this thread under another threading model.
    // COM is usable then, so the check must go on instead of ending like the other coinit failure.
    injectFailure("firewall.coinit", platform::kRpcEChangedMode);
    EXPECT_TRUE(ensureFirewallRules({7000}, QStringLiteral("LUMO Server")));
    EXPECT_EQ(Firewall::findRules("LUMO Server TCP 7000").size(), 1u);
}

TEST_F(FirewallRulesTest, FailedRemovalOrLookUpIsLoggedAndTheRuleStillAdded)
{
    FirewallRule stale = tcpRule("LUMO Server TCP 7000", "7000");
    // Disabled, so the rule is found by name but does not count, and the check tries to remove it.
    stale.enabled = false;
    ASSERT_EQ(Firewall::addRule(stale), 0u);
    injectFailure("firewall.remove", 0x80004005u);
    // A failed look-up is handled like a missing rule: port 7001 takes the ordinary path of
    // creating one.
    injectFailure("firewall.item:LUMO Server TCP 7001", 0x80004005u);
    QString error;
    // Neither failure counts as a failed port, because both ports end up with a working rule.
    EXPECT_TRUE(ensureFirewallRules({7000, 7001}, QStringLiteral("LUMO Server"), &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(hasLine("WARN", QStringLiteral("Firewall check: remove stale rule for port 7000 hr=0x80004005")));
    EXPECT_EQ(Firewall::findRules("LUMO Server TCP 7000").size(), 2u); // the old one could not go
    EXPECT_TRUE(hasLine("INFO", QStringLiteral("Firewall check: port 7001 no LUMO allow rule — creating")));
    // created=2 covers the replacement for 7000 and the new rule for 7001. updated stays 0 because
    // the old rule could not be removed.
    EXPECT_TRUE(hasLine("INFO", QStringLiteral("Firewall check: done — alreadyOk=0 created=2 updated=0 failed=0 ports=[7000,7001]")));
}

TEST_F(FirewallRulesTest, CreateFailureCountsAsFailed)
{
    // Another plain Win32 code: 14 is 0x0e, printed below as 0x8007000e.
    injectFailure("firewall.create", 14);
    QString error;
    EXPECT_FALSE(ensureFirewallRules({8080}, QStringLiteral("LUMO Server"), &error));
    EXPECT_TRUE(hasLine("WARN", QStringLiteral("Firewall check: create NetFwRule failed for port 8080 hr=0x8007000e")));
    EXPECT_EQ(error, QStringLiteral("one_or_more_firewall_rules_failed"));
}

TEST_F(FirewallRulesTest, ProfilesAreLoggedAsTheMachineHasThem)
{
    // The keys are the profiles' bit values; the lines below show 1 as Domain, 2 as Private and 4
    // as Public.
    seedFirewall("profiles", {{"1", true}, {"2", false}, {"4", true}});
    // Wins over the seeded state: profile 4 is on, yet only the failed query is logged. Profiles
    // are just reported, so the call as a whole still succeeds.
    injectFailure("firewall.profile:4", 0x80004005u);
    ASSERT_TRUE(ensureFirewallRules({7000}, QStringLiteral("LUMO Server")));
    EXPECT_TRUE(hasLine("INFO", QStringLiteral("Firewall profile Domain: enabled")));
    EXPECT_TRUE(hasLine("INFO", QStringLiteral("Firewall profile Private: disabled")));
    EXPECT_TRUE(hasLine("WARN", QStringLiteral("Firewall profile Public: query failed hr=0x80004005")));
}

TEST_F(FirewallRulesTest, DiscoveryGroupsAreEnabledForEveryProfile)
{
    QString error;
    ASSERT_TRUE(enableDiscoveryRuleGroups(&error)) << error.toStdString();
    // The groups are looked up by the display names to which their resource strings resolve on the
    // simulated machine.
    EXPECT_EQ(Firewall::groupProfiles("Network Discovery"), 0x7FFFFFFF);
    EXPECT_EQ(Firewall::groupProfiles("File and Printer Sharing"), 0x7FFFFFFF);
    EXPECT_TRUE(hasLine("INFO", QStringLiteral("Firewall discovery: enabled \"Network Discovery\"")));
    EXPECT_TRUE(hasLine("INFO", QStringLiteral("Firewall discovery: enabled \"File and Printer Sharing\"")));
}

TEST_F(FirewallRulesTest, DiscoveryTriesTheSecondGroupWhenTheFirstFails)
{
    // The machine knows only the second string's name.
    seedFirewall("indirectStrings", {{"@FirewallAPI.dll,-28502", "Datei- und Druckerfreigabe"}});
    QString error;
    // One group that cannot be resolved makes the result false, but the second is still enabled,
    // under its localised name.
    EXPECT_FALSE(enableDiscoveryRuleGroups(&error));
    EXPECT_EQ(error, QStringLiteral("one_or_more_discovery_groups_failed"));
    EXPECT_TRUE(hasLine("WARN", QStringLiteral("Firewall discovery: cannot resolve @FirewallAPI.dll,-32752")));
    EXPECT_EQ(Firewall::groupProfiles("Datei- und Druckerfreigabe"), 0x7FFFFFFF);

    // A fresh machine has its default names again, so both strings resolve and this half covers
    // the other failure: the name is known, but enabling the group is refused.
    TempSystemDrive own;
    injectFailure("firewall.enableGroup:Network Discovery", 0x80070005u);
    EXPECT_FALSE(enableDiscoveryRuleGroups(&error));
    EXPECT_TRUE(hasLine("WARN", QStringLiteral("Firewall discovery: enable \"Network Discovery\" failed hr=0x80070005")));
    // 0 means the group is enabled for no profile, so the refused call changed nothing.
    EXPECT_EQ(Firewall::groupProfiles("Network Discovery"), 0);
    EXPECT_EQ(Firewall::groupProfiles("File and Printer Sharing"), 0x7FFFFFFF);
}

TEST_F(FirewallRulesTest, DiscoveryEarlyFailuresAreReportedWithoutLogging)
{
    struct Case {
        const char* operation;
        const char* error;
    };
    // Unlike the rule check above, these messages carry no HRESULT, and the caller is the only one
    // told.
    for (const Case& c : {Case{"firewall.coinit", "Firewall discovery: CoInitializeEx failed"},
                          Case{"firewall.policy", "Firewall discovery: NetFwPolicy2 create failed"}}) {
        TempSystemDrive own;
        injectFailure(c.operation, 0x80004005u);
        // Taken after the failure is injected and right before the call, so equal text afterwards
        // means that the call itself logged nothing.
        const QString before = log.text();
        QString error;
        EXPECT_FALSE(enableDiscoveryRuleGroups(&error)) << c.operation;
        EXPECT_EQ(error, QLatin1String(c.error));
        EXPECT_EQ(log.text(), before) << c.operation;
    }
}

} // namespace
