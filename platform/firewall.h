#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Protocol numbers, directions and profile masks as the Windows firewall has them.
constexpr int kFirewallProtocolTcp = 6;
constexpr int kFirewallProtocolUdp = 17;
constexpr int kFirewallProtocolAny = 256;
constexpr long kFirewallProfileDomain = 1;
constexpr long kFirewallProfilePrivate = 2;
constexpr long kFirewallProfilePublic = 4;
constexpr long kFirewallProfilesAll = 0x7FFFFFFF;

// One rule of the simulated Windows firewall (machine.json, section "firewall").
struct FirewallRule {
    std::string name;
    std::string description;
    std::string localPorts = "*";  // "*", "80,7000", "7000-7010", ...
    int protocol = kFirewallProtocolTcp;
    std::string direction = "in";  // "in" or "out"
    long profiles = kFirewallProfilesAll;
    bool enabled = true;
    std::string action = "allow";  // "allow" or "block"
    std::string program;           // full path of the program the rule is bound to, or empty
};

// The command-line face of the firewall, as a program adding its own rule sees it. Every call
// returns a Windows error code (0 on success); changes need elevation (error 5 otherwise), and
// the failure map can inject a code for "firewall.add" or "firewall.remove", optionally for
// one rule as "firewall.add:<name>".
class Firewall {
public:
    // Adds the rule; rules may share a name, as with the real firewall.
    static unsigned addRule(const FirewallRule& rule);

    // Removes every rule with this name (case-insensitive); 2 when none matched.
    static unsigned removeRules(const std::string& name, int* removed = nullptr);

    // Rules with this name (case-insensitive), in the order they were added.
    static std::vector<FirewallRule> findRules(const std::string& name);

    static std::vector<FirewallRule> allRules();

    // The mask of profiles a rule group is enabled for; 0 when it never was.
    static long groupProfiles(const std::string& group);
};

// The object face of the firewall, as the system's own rules use it. Calls return an HRESULT.
// Each step can be made to fail through the failure map with "firewall.<step>", optionally
// "firewall.<step>:<rule or group name>": coinit, policy, rules, item, remove, create, add,
// profile, resolve, enableGroup. An injected value below 0x80000000 is a Win32 code and comes
// back as 0x8007xxxx.
using HResult = std::uint32_t;
constexpr HResult kSOk = 0;
constexpr HResult kSFalse = 1;
constexpr HResult kRpcEChangedMode = 0x80010106u;
constexpr HResult kHResultFileNotFound = 0x80070002u;
constexpr HResult kEAccessDenied = 0x80070005u;

HResult hresultFromWin32(unsigned code);
inline bool failedHResult(HResult result) { return (result & 0x80000000u) != 0; }

// The calling thread joins COM (apartment-threaded); S_OK, S_FALSE or a failure such as
// RPC_E_CHANGED_MODE. Pair a success with comUninitialize.
HResult comInitialize();
void comUninitialize();

// The shell's indirect-string loader: "@FirewallAPI.dll,-32752" and "@FirewallAPI.dll,-28502"
// resolve to the discovery group names, or as the section's "indirectStrings" says.
HResult loadIndirectString(const std::string& source, std::string* text);

// A rule object to fill in before it is added; "firewall.create" fails it.
HResult createFirewallRule(const std::string& name, FirewallRule* rule);

class FirewallRules {
public:
    // The rule of that name (case-insensitive, the first when several share it);
    // 0x80070002 when there is none.
    HResult item(const std::string& name, FirewallRule* rule) const;
    // Removes the rules of that name; 0x80070002 when there is none.
    HResult remove(const std::string& name);
    HResult add(const FirewallRule& rule);
};

class FirewallPolicy {
public:
    static HResult create(std::unique_ptr<FirewallPolicy>* policy);

    // Whether the firewall is on for one profile (1, 2 or 4).
    HResult profileEnabled(long profile, bool* enabled) const;
    HResult rules(std::unique_ptr<FirewallRules>* rules) const;
    HResult enableRuleGroup(long profileMask, const std::string& group, bool enable);
};

} // namespace platform
